// The desktop demo's pictures and style sheet, as the demo gets them from its resources.
#include "tumoufrmadguide.h"
#include "tumoufrmusercenter.h"

#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QToolButton>
#include <QtTest>

namespace {

// A message handler is a plain function and can carry no state of its own, so the warnings
// gathered in one test pass to it through this list.
QStringList g_styleWarnings;
QtMessageHandler g_previousHandler = nullptr;

void catchStyleWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Case is ignored, so "Style", "style" and "styleSheet" all count. Other warnings are not
    // kept.
    if (type == QtWarningMsg && message.contains(QLatin1String("style", Qt::CaseInsensitive)))
        g_styleWarnings << message;
    g_previousHandler(type, context, message);
}

} // namespace

class tst_DesktopAssets : public QObject
{
    Q_OBJECT
private slots:
    void pictures_data();
    void pictures();
    void waitAnimation_data();
    void waitAnimation();
    void styleSheetReachesTheWidgets();
};

void tst_DesktopAssets::pictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::newRow("stale QR") << "qrcode-stale" << QSize(200, 200);
    QTest::newRow("network error") << "network-error" << QSize(120, 120);
    QTest::newRow("avatar") << "avatar" << QSize(48, 48);
    QTest::newRow("close") << "close" << QSize(24, 24);
}

void tst_DesktopAssets::pictures()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    const QImage normal(QStringLiteral(":/desktop/%1.png").arg(name));
    const QImage doubled(QStringLiteral(":/desktop/%1@2x.png").arg(name));
    // A picture that is missing or can't be read loads as a null image of size 0 x 0, so the size
    // comparison catches that as well.
    QCOMPARE(normal.size(), size);
    QCOMPARE(doubled.size(), size * 2);
}

void tst_DesktopAssets::waitAnimation_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("normal") << ":/desktop/wait.gif" << QSize(64, 64);
    QTest::newRow("@2x") << ":/desktop/wait@2x.gif" << QSize(128, 128);
}

void tst_DesktopAssets::waitAnimation()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QMovie movie(path);
    QVERIFY(movie.isValid());
    QCOMPARE(movie.frameCount(), 12);
    QCOMPARE(movie.loopCount(), -1); // for ever
    // Jumping decodes a frame without starting the movie, so no timer or event loop is needed.
    QVERIFY(movie.jumpToFrame(0));
    const QImage first = movie.currentImage();
    QCOMPARE(first.size(), size);
    // The background matches the demo's white pages.
    QCOMPARE(first.pixelColor(0, 0), QColor(Qt::white));
    // The frame's delay as the file gives it: QMovie's own takes off the time the frame took to read.
    QImageReader reader(path);
    // The delay belongs to the frame last read, so one has to be read first. At 80 ms each, the 12
    // frames take 960 ms.
    QVERIFY(!reader.read().isNull());
    QCOMPARE(reader.nextImageDelay(), 80);
    for (int i = 0; i < 3; ++i)
        QVERIFY(movie.jumpToNextFrame());
    QVERIFY(movie.currentImage() != first);
}

void tst_DesktopAssets::styleSheetReachesTheWidgets()
{
    QFile file(QStringLiteral(":/desktop/desktop.qss"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // In place before the sheet is parsed and before the widgets take it on, since either step may
    // warn.
    g_previousHandler = qInstallMessageHandler(catchStyleWarnings);
    qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
    TumoUFrmUserCenter panel;
    TumoUFrmADGuide guide;
    // The widgets are never shown, so the style has to be applied to them by hand.
    panel.ensurePolished();
    guide.ensurePolished();
    // Taken off before the checks: a failed check returns from the function at once and would
    // leave the handler and the sheet in place.
    qInstallMessageHandler(g_previousHandler);
    qApp->setStyleSheet(QString());

    QVERIFY2(g_styleWarnings.isEmpty(), qPrintable(g_styleWarnings.join('\n')));
    // Set through qproperty- declarations.
    QCOMPARE(panel.clrTitleText(), QColor(0x1f, 0x6f, 0xb2));
    // The same colour as text, alpha first: ff, then 1f, 6f and b2.
    QVERIFY(
        panel.findChild<QLabel*>(QStringLiteral("lblRefresh"))->text().contains(QLatin1String("ff1f6fb2")));
    auto* close = guide.findChild<QToolButton*>(QStringLiteral("btnClose"));
    QVERIFY(!close->icon().isNull());
    QCOMPARE(close->iconSize(), QSize(24, 24));
}

QTEST_MAIN(tst_DesktopAssets)
#include "tst_desktopassets.moc"
