// Draws the screenshots of the user-centre panel and the guide frame for docs/ (offscreen):
//
//     QT_QPA_PLATFORM=offscreen build/tests/ui/tumo-usercenter-shots docs/images
//     QT_SCALE_FACTOR=2 QT_QPA_PLATFORM=offscreen build/tests/ui/tumo-usercenter-shots docs/images
//
// At a device pixel ratio of 2 each picture is grabbed at device resolution, as "<name>@2x.png".
//
// The panel shows a user signed in against the HTTPS test server, once as the library draws it and
// once with the desktop demo's style sheet; the guide frame with that style sheet.
#include "endpoints.h"
#include "testenvironment.h"
#include "tumoufrmadguide.h"
#include "tumoufrmusercenter.h"
#include "usercentertestsupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

using namespace usercenter;

namespace {

bool save(QWidget& widget, QString path)
{
    widget.show();
    QTest::qWait(50); // let the style sheet's properties land and the layout settle
    const QPixmap shot = widget.grab();
    if (shot.devicePixelRatio() >= 2)
        path.replace(QLatin1String(".png"), QLatin1String("@2x.png"));
    if (!shot.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

bool shownTwice()
{
    return QTest::qWaitFor([] { return LogRecorder::count(kTraceEnd) >= 2; }, 10000);
}

} // namespace

int main(int argc, char** argv)
{
    // As a host does: the "@2x" files of the style sheet's pictures on a screen of ratio 2.
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);

    TestEnvironment env;
    TestHttpsServer server;
    if (!server.start())
        return 1;
    server.exportToLibraryEnvironment();
    server.setResponse(kProfile, TestHttpsServer::json(profileReply(QStringLiteral("Li Wei"), {},
                                                                    QStringLiteral("13800138000"))));
    LogRecorder::install();
    CallbackRecorder calls;
    auto user = signIn(server, "6000000001", &calls);
    if (!user || user->LoadInfoResult() != Tumo::LIR_Loaded)
        return 1;

    bool ok = true;
    {
        TumoUFrmUserCenter panel;
        panel.resize(480, 120);
        panel.setTumoUser(user.get());
        ok = shownTwice() && save(panel, out + QStringLiteral("/tumoufrmusercenter-plain.png")) && ok;
    }

    QFile sheet(QStringLiteral(":/desktop/desktop.qss"));
    if (!sheet.open(QIODevice::ReadOnly))
        return 1;
    app.setStyleSheet(QString::fromUtf8(sheet.readAll()));
    {
        LogRecorder::clear();
        TumoUFrmUserCenter panel;
        panel.resize(480, 140);
        panel.setTumoUser(user.get());
        ok = shownTwice() && save(panel, out + QStringLiteral("/tumoufrmusercenter.png")) && ok;
    }
    {
        TumoUFrmADGuide guide;
        ok = save(guide, out + QStringLiteral("/tumoufrmadguide.png")) && ok;
    }
    LogRecorder::uninstall();
    return ok ? 0 : 1;
}
