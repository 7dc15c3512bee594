// Grabs each page of the login dialog offscreen, styled by a sample style sheet, for docs/widgets.md:
//   QT_QPA_PLATFORM=offscreen build/tests/ui/tumo-widget-shots docs/widgets [LOCALE]
//   QT_SCALE_FACTOR=2 QT_QPA_PLATFORM=offscreen build/tests/ui/tumo-widget-shots docs/widgets [LOCALE]
// With a locale (zh_CN) the dialog speaks the library's translation for it and each picture's name
// ends in "-LOCALE". At a device pixel ratio of 2 the pictures are grabbed at device resolution, as
// "<name>@2x.png". The folder holds sample.qss and the sample images under samples/; the pictures
// are written next to them. The QR code is a real one, served by the HTTPS test server.
#include "endpoints.h"
#include "qrimage.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumotranslation.h"
#include "tumoufrmlogin.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <functional>

namespace {

bool waitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500 && !condition(); ++i)
        QTest::qWait(10);
    return condition();
}

// Appended to each picture's name: "-zh_CN" for a translated dialog.
QString& nameSuffix()
{
    static QString suffix;
    return suffix;
}

bool shoot(TumoUFrmLogin& dialog, const QString& name)
{
    // Lets the layout settle and the animation show a frame.
    QTest::qWait(150);
    const QPixmap shot = dialog.grab();
    const QString file = name + nameSuffix() +
                         (shot.devicePixelRatio() >= 2 ? QStringLiteral("@2x.png") : QStringLiteral(".png"));
    const bool saved = shot.save(file);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(file));
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    // As a host does: the "@2x" files of the style sheet's pictures on a screen of ratio 2.
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s DOCS_WIDGETS_FOLDER [LOCALE]\n", argv[0]);
        return 2;
    }
    if (argc == 3) {
        const QString locale = QString::fromLocal8Bit(argv[2]);
        if (!Tumo::installTranslation(QLocale(locale))) {
            std::fprintf(stderr, "no translation for %s\n", argv[2]);
            return 2;
        }
        nameSuffix() = QLatin1Char('-') + locale;
    }
    TestEnvironment environment;
    if (!QDir::setCurrent(QString::fromLocal8Bit(argv[1])))
        return 2;
    QFile sheet(QStringLiteral("sample.qss"));
    if (!sheet.open(QIODevice::ReadOnly))
        return 2;
    app.setStyleSheet(QString::fromUtf8(sheet.readAll()));

    TestHttpsServer server;
    if (!server.start())
        return 1;
    server.exportToLibraryEnvironment();
    TestHttpsServer::Response qr =
        TestHttpsServer::json(R"({"error":0,"key":"K1","link":")" + server.url(kImage).toUtf8() + R"("})");
    qr.stall = true;
    server.setResponse(kQrCode, qr);
    server.setResponse(kImage, TestHttpsServer::png(TumoServer::qrCodePng(
                                   server.url(QStringLiteral("/weixin/confirm?key=K1")), 6)));
    server.setResponse(kPoll, TestHttpsServer::json(R"({"error":1})"));
    server.setResponse(kAuthCode, TestHttpsServer::json(R"({"error":0})"));

    bool ok = true;
    TumoUFrmLogin dialog;
    dialog.show();
    auto* qrArea = dialog.findChild<QLabel*>(QStringLiteral("lblQRCode"));
    auto* stack = dialog.findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
    ok &= shoot(dialog, QStringLiteral("login-expired"));

    dialog.startLogin();
    ok &= shoot(dialog, QStringLiteral("login-qr-wait"));
    server.releaseStalls();
    ok &= waitFor([&] { return !qrArea->pixmap(Qt::ReturnByValue).isNull(); });
    ok &= shoot(dialog, QStringLiteral("login-qr"));
    TumoUFrmLogin::userinfo_cb(Tumo::CB_QrCodeStale, &dialog);
    ok &= shoot(dialog, QStringLiteral("login-qr-stale"));

    dialog.findChild<QToolButton*>(QStringLiteral("btnLoginPhone"))->click();
    dialog.findChild<QLineEdit*>(QStringLiteral("ledPhoneNum"))->setText(QStringLiteral("13800138000"));
    dialog.findChild<QToolButton*>(QStringLiteral("btnVerify"))->click();
    ok &= waitFor([&] { return server.requestCount(kAuthCode) > 0; });
    dialog.findChild<QLineEdit*>(QStringLiteral("ledVerifyNum"))->setText(QStringLiteral("246810"));
    ok &= shoot(dialog, QStringLiteral("login-phone"));

    TumoUFrmLogin::userinfo_cb(Tumo::CB_NetworkError, &dialog);
    ok &= shoot(dialog, QStringLiteral("login-network-error"));

    // Never chosen by the dialog itself; shown here for its look.
    stack->setCurrentWidget(dialog.findChild<QWidget*>(QStringLiteral("pageSubscribeWechat")));
    ok &= shoot(dialog, QStringLiteral("login-subscribe"));
    return ok ? 0 : 1;
}
