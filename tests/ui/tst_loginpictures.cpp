/*
 * Checks, pixel by pixel, what the login dialog paints into its QR label. For the QR code a local
 * server answers with a link to an image, the dialog fetches it, and the label's pixmap is
 * compared with the pattern the image was made from. The wait animation is held on screen by a
 * reply that stalls, and the stale picture is brought up by calling the dialog's callback
 * directly. Replies have to be set before startLogin(); init() restores the common ones before
 * each test and data row.
 */
#include "endpoints.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "testimages.h"
#include "tumoufrmlogin.h"
#include "tumouser.h"
#include "ui/highdpiimagepath.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMovie>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The pictures of the login dialog's QR area. Runs twice: at device pixel ratio 1 and with
// QT_SCALE_FACTOR=2; each check holds on either screen.
namespace {

// TUMO_UI_TEST_DATA must be a string literal, as it is joined with the file name at compile time.
const QString kWaitGif = QStringLiteral(TUMO_UI_TEST_DATA "/wait.gif");

// 29 modules plus a margin of 4 on each side.
constexpr int kModules = 37; // a code of version 3 with its quiet zone

// A QR-like pattern of kModules x kModules modules, each a square of pixelsPerModule pixels; the
// same pattern for every size. Module (x, y) is dark when modules()[y * kModules + x].
const QVector<bool>& modules()
{
    static const QVector<bool> pattern = [] {
        // The fixed seed gives the same pattern on each run, so a failure can be repeated.
        QRandomGenerator random(20);
        QVector<bool> dark(kModules * kModules);
        for (bool& module : dark)
            module = random.bounded(2) == 1;
        return dark;
    }();
    return pattern;
}

QByteArray modulePng(int pixelsPerModule)
{
    // At 3 pixels per module the image is 111 pixels wide; integer division maps x = 0 to 2 to
    // module 0 and x = 3 to module 1.
    QImage image(kModules * pixelsPerModule, kModules * pixelsPerModule, QImage::Format_Grayscale8);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixelColor(x, y,
                                modules()[y / pixelsPerModule * kModules + x / pixelsPerModule] ? Qt::black
                                                                                                : Qt::white);
    return pngOf(image);
}

QLabel* qrArea(TumoUFrmLogin& dialog)
{
    return dialog.findChild<QLabel*>(QStringLiteral("lblQRCode"));
}

// A null pixmap means that the label shows no picture at the moment.
QPixmap shown(QLabel* label)
{
    return label->pixmap(Qt::ReturnByValue);
}

// Size in the units of widget geometry: 128 pixels at ratio 2 are 64. Floating point keeps an odd
// pixel count from being rounded.
QSizeF logicalSize(const QPixmap& pixmap)
{
    return QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
}

bool fitsInto(const QSizeF& size, const QSize& box)
{
    return size.width() <= box.width() && size.height() <= box.height();
}

} // namespace

class tst_LoginPictures : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void qrCodeKeepsWholeModules_data();
    void qrCodeKeepsWholeModules();
    void waitAnimationHasTheLabelsSize_data();
    void waitAnimationHasTheLabelsSize();
    void stalePictureTakesItsVariant();

private:
    qreal m_ratio = 1;
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
    // Shared by all tests, so each writes files under names of its own.
    QTemporaryDir m_dir;
};

void tst_LoginPictures::initTestCase()
{
    const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
    QVERIFY2(factor.isEmpty() || factor == "1" || factor == "2", "run with QT_SCALE_FACTOR unset, 1 or 2");
    m_ratio = factor == "2" ? 2.0 : 1.0;
    QCOMPARE(qApp->devicePixelRatio(), m_ratio);
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    QVERIFY(m_dir.isValid());
}

void tst_LoginPictures::init()
{
    m_server->setResponse(
        kQrCode,
        TestHttpsServer::json(
            QStringLiteral(R"({"error":0,"key":"K","link":"%1"})").arg(m_server->url(kImage)).toUtf8()));
    m_server->setResponse(kPoll, TestHttpsServer::json(R"({"error":1})"));
}

void tst_LoginPictures::cleanup()
{
    // Called after a failed test too, so a stalled request does not linger into the next one.
    m_server->releaseStalls();
}

// The images are 37, 111, 185, 296 and 444 pixels wide, to cover scaling up as well as down.
void tst_LoginPictures::qrCodeKeepsWholeModules_data()
{
    QTest::addColumn<int>("pixelsPerModule");
    QTest::newRow("1 pixel per module, scaled up") << 1;
    QTest::newRow("3 pixels per module") << 3;
    QTest::newRow("5 pixels per module") << 5;
    QTest::newRow("8 pixels per module, wider than the label") << 8;
    QTest::newRow("12 pixels per module") << 12;
}

void tst_LoginPictures::qrCodeKeepsWholeModules()
{
    QFETCH(int, pixelsPerModule);
    m_server->setResponse(kImage, TestHttpsServer::png(modulePng(pixelsPerModule)));

    TumoUFrmLogin dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.startLogin();
    QLabel* label = qrArea(dialog);
    // The picture arrives after two requests, one for the link and one for the image, so the label
    // is polled.
    QTRY_VERIFY(!shown(label).isNull());

    // At device resolution, within the label, a whole number of device pixels per module.
    const QPixmap pixmap = shown(label);
    QCOMPARE(pixmap.devicePixelRatio(), m_ratio);
    QVERIFY(fitsInto(logicalSize(pixmap), label->size()));
    // A label of 200 at ratio 2 has 400 device pixels. 400 / 37 gives 10 whole pixels per module,
    // so the pixmap is 370 wide and the other 30 stay empty. Scaling to the full 400 would give
    // modules of uneven width or grey edges.
    const int device = qMin(label->width(), label->height()) * m_ratio;
    const int perModule = device / kModules;
    QCOMPARE(pixmap.size(), QSize(kModules * perModule, kModules * perModule));
    const QImage drawn = pixmap.toImage();
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const bool dark = modules()[y / perModule * kModules + x / perModule];
            if (drawn.pixelColor(x, y) != QColor(dark ? Qt::black : Qt::white))
                QFAIL(qPrintable(QStringLiteral("device pixel %1,%2 is %3")
                                     .arg(x)
                                     .arg(y)
                                     .arg(drawn.pixelColor(x, y).name())));
        }
    }

    // Drawn 1:1 on the screen: no pixel of the label is grey, only the modules and the background.
    const QImage screen = label->grab().toImage();
    QCOMPARE(screen.width(), qRound(label->width() * m_ratio));
    // The corner normally lies outside the code. If the code did reach it, the pixel would be
    // black or white, which the check accepts anyway.
    const QColor background = screen.pixelColor(0, 0);
    int dark = 0;
    for (int y = 0; y < screen.height(); ++y) {
        for (int x = 0; x < screen.width(); ++x) {
            const QColor colour = screen.pixelColor(x, y);
            dark += colour == Qt::black;
            if (colour != Qt::black && colour != Qt::white && colour != background)
                QFAIL(
                    qPrintable(QStringLiteral("screen pixel %1,%2 is %3").arg(x).arg(y).arg(colour.name())));
        }
    }
    // With 5 pixels per module, each dark module adds 25 black pixels. A code that is cropped,
    // covered or scaled again on the way to the screen changes the sum.
    QCOMPARE(dark, int(std::count(modules().cbegin(), modules().cend(), true)) * perModule * perModule);
}

void tst_LoginPictures::waitAnimationHasTheLabelsSize_data()
{
    QTest::addColumn<bool>("variant"); // an "@2x" file lies beside the animation
    QTest::newRow("no @2x file") << false;
    QTest::newRow("with an @2x file") << true;
}

void tst_LoginPictures::waitAnimationHasTheLabelsSize()
{
    QFETCH(bool, variant);
    const QString name = QLatin1String(variant ? "variant" : "plain");
    const QString path = m_dir.filePath(name + QStringLiteral(".gif"));
    // copy() does not overwrite, so each row needs its own file name.
    QVERIFY(QFile::copy(kWaitGif, path));
    if (variant)
        QVERIFY(QFile::copy(kWaitGif, m_dir.filePath(name + QStringLiteral("@2x.gif"))));
    TestHttpsServer::Response slow = TestHttpsServer::json(R"({"error":1})");
    // Without a reply to the QR request the dialog stays in its waiting state and the animation
    // keeps its place in the label.
    slow.stall = true;
    m_server->setResponse(kQrCode, slow);

    TumoUFrmLogin dialog;
    dialog.setQrcodeWaitGif(path);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QLabel* label = qrArea(dialog);
    // Taken before the animation starts, to compare with at the end.
    const QSize before = label->size();
    dialog.startLogin();
    QMovie* movie = label->movie();
    QVERIFY(movie);
    QTRY_VERIFY(!movie->currentPixmap().isNull());
    const QPixmap frame = movie->currentPixmap();
    // Both files are copies of the same GIF, so the size does not tell which one was loaded; the
    // pixel ratio of the frame does.
    QCOMPARE(logicalSize(frame), QSizeF(label->size()));
    // On a screen of ratio 2 the "@2x" frames are drawn at device resolution.
    QCOMPARE(frame.devicePixelRatio(), variant && m_ratio == 2 ? 2.0 : 1.0);
    // The frames do not make the label grow.
    QTest::qWait(50);
    QCOMPARE(label->size(), before);
}

void tst_LoginPictures::stalePictureTakesItsVariant()
{
    const QString path = m_dir.filePath(QStringLiteral("stale.png"));
    QFile plain(path);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write(solidPng(Qt::red, 64));
    // Writes the buffered data out before the dialog reads the file.
    plain.close();
    QFile twice(m_dir.filePath(QStringLiteral("stale@2x.png")));
    QVERIFY(twice.open(QIODevice::WriteOnly));
    twice.write(solidPng(Qt::green, 128));
    twice.close();

    TumoUFrmLogin dialog;
    dialog.setQrcodeFutility(path);
    QCOMPARE(dialog.qrcodeFutility(), path); // the property keeps what was given
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The dialog travels as the callback's user data. The label is read right after the call, so
    // the picture has to be in place when it returns.
    TumoUFrmLogin::userinfo_cb(Tumo::CB_QrCodeStale, &dialog);
    QLabel* label = qrArea(dialog);
    const QPixmap pixmap = shown(label);
    QVERIFY(!pixmap.isNull());
    QCOMPARE(pixmap.devicePixelRatio(), m_ratio);
    const int side = qMin(label->width(), label->height());
    // The picture is scaled to a square on the shorter side of the label.
    QCOMPARE(logicalSize(pixmap), QSizeF(side, side));
    const QImage image = pixmap.toImage();
    // The colour tells which file was drawn: red for the plain one, green for the "@2x" one.
    QCOMPARE(image.pixelColor(image.width() / 2, image.height() / 2),
             QColor(m_ratio == 2 ? Qt::green : Qt::red));
}

QTEST_MAIN(tst_LoginPictures)
#include "tst_loginpictures.moc"
