// The console host's QR drawing and its words for the library's codes.

#include "qrterminal.h"
#include "qrtext.h"
#include "resultwords.h"
#include "testimages.h"

#include <QImage>
#include <QSet>
#include <QtTest>

#include <memory>
#include <qrencode.h>
#include <tumouser.h>

namespace {

using Matrix = QVector<QVector<bool>>;

// The reference: libqrencode's own modules for text, in byte mode.
Matrix encode(const QByteArray& text, QRecLevel level)
{
    // Version 0 lets libqrencode pick the smallest symbol that fits. The text is read up to its
    // first zero byte. The result belongs to the caller and is released with QRcode_free; a null
    // result, as for empty or too long text, becomes an empty matrix that the tests check for.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(text.constData(), 0, level), &QRcode_free);
    Matrix matrix;
    if (!code)
        return matrix;
    for (int y = 0; y < code->width; ++y) {
        QVector<bool> row;
        // data holds one byte per module, row after row. Only the lowest bit says dark or light;
        // the others describe the module's role and must be masked off.
        for (int x = 0; x < code->width; ++x)
            row << bool(code->data[y * code->width + x] & 1);
        matrix << row;
    }
    return matrix;
}

// The matrix drawn as an image: scale pixels per module, border light modules around it.
QImage draw(const Matrix& matrix, int scale, int border, QColor dark, QColor light)
{
    // The border counts on both sides and in modules, not pixels: 21 modules with border 2 at
    // scale 4 give (21 + 4) * 4 = 100 pixels.
    const int side = (matrix.size() + 2 * border) * scale;
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(light);
    for (int y = 0; y < matrix.size(); ++y) {
        for (int x = 0; x < matrix.size(); ++x) {
            if (!matrix[y][x])
                continue;
            // Fills the module's whole square: at scale 4 and border 2, module 0,0 covers pixels 8
            // to 11 in both directions. Light modules keep the colour of the fill.
            for (int dy = 0; dy < scale; ++dy) {
                for (int dx = 0; dx < scale; ++dx)
                    image.setPixelColor((x + border) * scale + dx, (y + border) * scale + dy, dark);
            }
        }
    }
    return image;
}

// The image through a PNG file, as the server sends it.
QImage throughPng(const QImage& image)
{
    // PNG is lossless and keeps the alpha channel, so transparent light modules arrive
    // transparent. The pixel format of the decoded image may differ from the drawn one.
    return QImage::fromData(pngOf(image));
}

// The terminal lines read back: one row of "drawn" flags per half-block row.
Matrix unrender(const QStringList& lines)
{
    Matrix rows;
    for (const QString& line : lines) {
        QVector<bool> top, bottom;
        for (const QChar c : line) {
            // A full block sets both halves, an upper or lower half block just its own, and other
            // characters, such as a space, neither. One line therefore yields two rows, and the
            // result has an even number of rows even for an odd symbol.
            top << (c == QChar(0x2588) || c == QChar(0x2580));
            bottom << (c == QChar(0x2588) || c == QChar(0x2584));
        }
        rows << top << bottom;
    }
    return rows;
}

} // namespace

// Reading is checked against libqrencode's own modules: text is encoded, drawn, and read back as
// modules or as text. Rendering is checked by turning the lines back into flags, and the phrases
// against lists written out here. The tests share no state and can run in any order.
class tst_ConsoleView : public QObject
{
    Q_OBJECT

private slots:
    void readsModulesOfAnyScaleAndBorder_data();
    void readsModulesOfAnyScaleAndBorder();
    void rejectsImagesWithoutQrCode_data();
    void rejectsImagesWithoutQrCode();
    void rendersHalfBlocksWithQuietZone_data();
    void rendersHalfBlocksWithQuietZone();
    void readsTextBack_data();
    void readsTextBack();
    void readsNoTextWithoutQrCode_data();
    void readsNoTextWithoutQrCode();
    void everyCallbackCodeHasItsOwnPhrase();
    void everyResultValueHasAPhrase_data();
    void everyResultValueHasAPhrase();
};

void tst_ConsoleView::readsModulesOfAnyScaleAndBorder_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("border");
    QTest::addColumn<bool>("transparent");

    const QByteArray link = "https://127.0.0.1:8443/weixin/confirm?key=AbCdEfGhIjKlMnOpQrStUv";
    // The tightest case: one pixel per module and no light margin, so the symbol touches the
    // image's edges.
    QTest::newRow("version 1, one pixel, no border")
        << QByteArray("tumo") << int(QR_ECLEVEL_L) << 1 << 0 << false;
    QTest::newRow("server link, 8 px, 4 modules") << link << int(QR_ECLEVEL_M) << 8 << 4 << false;
    QTest::newRow("server link, 3 px, transparent") << link << int(QR_ECLEVEL_M) << 3 << 2 << true;
    // 600 bytes at the highest correction level need a far larger symbol than the links, so small
    // errors in the module pitch would add up across it.
    QTest::newRow("large symbol, 2 px") << QByteArray(600, 'x') << int(QR_ECLEVEL_H) << 2 << 4 << false;
}

void tst_ConsoleView::readsModulesOfAnyScaleAndBorder()
{
    QFETCH(QByteArray, text);
    QFETCH(int, level);
    QFETCH(int, scale);
    QFETCH(int, border);
    QFETCH(bool, transparent);
    const Matrix expected = encode(text, QRecLevel(level));
    // With an empty reference the loops below would compare nothing and the test would pass.
    QVERIFY(!expected.isEmpty());

    // Qt::transparent is black with alpha 0. A reader that ignored alpha would find the light
    // modules darker than the dark ones, which are a dark blue here.
    const QImage image = draw(expected, scale, border, transparent ? QColor(20, 20, 60) : QColor(Qt::black),
                              transparent ? QColor(Qt::transparent) : QColor(Qt::white));
    const QrTerminal::Modules modules = QrTerminal::readModules(throughPng(image));

    // Comes first because the loops index expected by the size that was read. Note the order of
    // indices: at() takes the column first, the matrix the row.
    QCOMPARE(modules.size, expected.size());
    for (int y = 0; y < modules.size; ++y) {
        for (int x = 0; x < modules.size; ++x)
            QVERIFY2(modules.at(x, y) == expected[y][x],
                     qPrintable(QStringLiteral("module %1,%2").arg(x).arg(y)));
    }
}

void tst_ConsoleView::rejectsImagesWithoutQrCode_data()
{
    QTest::addColumn<QImage>("image");

    QTest::newRow("null") << QImage();
    QImage white(64, 64, QImage::Format_RGB32);
    white.fill(Qt::white);
    QTest::newRow("all light") << white;
    // A solid square of 40 by 40 pixels has the square outline of a symbol but no finder patterns
    // inside.
    QImage square = white;
    for (int y = 10; y < 50; ++y) {
        for (int x = 10; x < 50; ++x)
            square.setPixel(x, y, qRgb(0, 0, 0));
    }
    QTest::newRow("dark square") << square;
    // A real symbol (4 px per module, 8 px border) whose top-left finder lost its light ring.
    QImage damaged = draw(encode("tumo", QR_ECLEVEL_M), 4, 2, Qt::black, Qt::white);
    // The finder is 7 modules wide, pixels 8 to 35. Its light ring and what it encloses are
    // modules 1 to 5, pixels 12 to 31; painting these dark leaves one solid block, while the rest
    // of the symbol stays intact.
    for (int y = 8 + 4; y < 8 + 24; ++y) {
        for (int x = 8 + 4; x < 8 + 24; ++x)
            damaged.setPixel(x, y, qRgb(0, 0, 0));
    }
    QTest::newRow("damaged finder") << damaged;
}

void tst_ConsoleView::rejectsImagesWithoutQrCode()
{
    QFETCH(QImage, image);
    const QrTerminal::Modules modules = QrTerminal::readModules(image);
    QVERIFY(!modules.isValid());
    // An unreadable image can be passed on to render() without a check in between: the result is
    // an empty list.
    QVERIFY(QrTerminal::render(modules, QrTerminal::Terminal::LightOnDark).isEmpty());
}

void tst_ConsoleView::rendersHalfBlocksWithQuietZone_data()
{
    QTest::addColumn<int>("terminal");
    QTest::addColumn<int>("quietZone");
    QTest::newRow("dark terminal, 2 modules") << int(QrTerminal::Terminal::LightOnDark) << 2;
    QTest::newRow("light terminal, 2 modules") << int(QrTerminal::Terminal::DarkOnLight) << 2;
    QTest::newRow("dark terminal, no quiet zone") << int(QrTerminal::Terminal::LightOnDark) << 0;
    QTest::newRow("light terminal, 3 modules") << int(QrTerminal::Terminal::DarkOnLight) << 3;
}

void tst_ConsoleView::rendersHalfBlocksWithQuietZone()
{
    QFETCH(int, terminal);
    QFETCH(int, quietZone);
    const Matrix expected = encode("https://example.invalid/weixin/confirm?key=k", QR_ECLEVEL_M);
    const QrTerminal::Modules modules = QrTerminal::readModules(draw(expected, 2, 4, Qt::black, Qt::white));
    QVERIFY(modules.isValid());
    // The characters take the terminal's foreground colour. On a dark terminal they must paint the
    // light modules, on a light one the dark modules.
    const bool drawDark = QrTerminal::Terminal(terminal) == QrTerminal::Terminal::DarkOnLight;

    const QStringList lines = QrTerminal::render(modules, QrTerminal::Terminal(terminal), quietZone);
    const int total = expected.size() + 2 * quietZone;
    // Two rows share a line, rounded up. The side of a QR symbol is odd and the quiet zone adds an
    // even number, so half a line is left over: 33 modules with quiet zone 2 make 37 rows and 19
    // lines.
    QCOMPARE(lines.size(), (total + 1) / 2);
    // One character per module in width. This also keeps the index x below within the rows that
    // were read back.
    for (const QString& line : lines)
        QCOMPARE(line.size(), total);

    const Matrix drawn = unrender(lines);
    // Runs over the rows read back, one more than total, so the unused lower half of the last line
    // is checked as well.
    for (int y = 0; y < drawn.size(); ++y) {
        for (int x = 0; x < total; ++x) {
            // Position within the symbol; negative or too large values lie in the quiet zone.
            const int mx = x - quietZone;
            const int my = y - quietZone;
            bool want;
            if (y >= total)
                want = false; // below the symbol's last line: the background shows
            else if (mx < 0 || my < 0 || mx >= expected.size() || my >= expected.size())
                want = !drawDark; // quiet zone: light
            else
                want = expected[my][mx] == drawDark;
            QVERIFY2(drawn[y][x] == want, qPrintable(QStringLiteral("cell %1,%2").arg(x).arg(y)));
        }
    }
}

void tst_ConsoleView::readsTextBack_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("scale");
    QTest::addColumn<bool>("transparent");

    const QString link = QStringLiteral("https://127.0.0.1:8443/weixin/confirm?key=Ab-Cd_EfGhIjKlMnOpQrSt");
    QTest::newRow("server confirm link") << link << 8 << false;
    QTest::newRow("server confirm link, transparent") << link << 3 << true;
    // Accented Latin in UTF-8 also reads as a legacy Asian encoding, which zbar would guess.
    QTest::newRow("utf-8") << QStringLiteral("Zoë, café crème") << 4 << false;
    QString longText;
    // The running number makes the pieces differ, so a lost or exchanged part of the text changes
    // the result. The last piece may carry the length slightly beyond 1500.
    for (int i = 0; longText.size() < 1500; ++i)
        longText += QStringLiteral("%1 tumo/").arg(i);
    QTest::newRow("long text") << longText << 3 << false;
}

void tst_ConsoleView::readsTextBack()
{
    QFETCH(QString, text);
    QFETCH(int, scale);
    QFETCH(bool, transparent);
    const Matrix matrix = encode(text.toUtf8(), QR_ECLEVEL_M);
    // Text too long for a symbol gives an empty matrix; it is reported here and not as a reading
    // failure.
    QVERIFY(!matrix.isEmpty());
    const QImage image = draw(matrix, scale, 4, transparent ? QColor(20, 20, 60) : QColor(Qt::black),
                              transparent ? QColor(Qt::transparent) : QColor(Qt::white));
    QCOMPARE(QrTerminal::readText(throughPng(image)), text);
}

void tst_ConsoleView::readsNoTextWithoutQrCode_data()
{
    QTest::addColumn<QImage>("image");

    QTest::newRow("null") << QImage();
    QImage white(200, 200, QImage::Format_RGB32);
    white.fill(Qt::white);
    QTest::newRow("all light") << white;
    QImage stripes = white;
    // Lines one pixel wide and six apart have the strong contrast of a code, much like a bar code,
    // but hold no QR symbol.
    for (int x = 20; x < 180; x += 6) {
        for (int y = 20; y < 180; ++y)
            stripes.setPixel(x, y, qRgb(0, 0, 0));
    }
    QTest::newRow("stripes") << stripes;
}

void tst_ConsoleView::readsNoTextWithoutQrCode()
{
    QFETCH(QImage, image);
    // An empty and a null QString compare equal, so either passes as "no text".
    QCOMPARE(QrTerminal::readText(image), QString());
}

void tst_ConsoleView::everyCallbackCodeHasItsOwnPhrase()
{
    // The codes the library documents in tumouser.h.
    const QList<int> documented = {
        Tumo::CB_AuthCodeRefused,    Tumo::CB_QrCodeReady,       Tumo::CB_QrCodeStale,
        Tumo::CB_LoggedIn,           Tumo::CB_PhoneLoginRefused, Tumo::CB_AuthCodeSent,
        Tumo::CB_UserInfoLoaded,     Tumo::CB_UpdateAccepted,    Tumo::CB_NetworkError,
        Tumo::CB_UpdateNetworkError, Tumo::CB_TestLoginFailed,   Tumo::CB_TestLoginSucceeded};
    // Compares lists, so the order counts as well as the content: a new code must go to the same
    // place in both.
    QCOMPARE(ResultWords::knownCallbackCodes(), documented);
    // A set drops duplicates, so two codes with the same phrase leave it smaller than the list of
    // codes.
    QSet<QString> phrases;
    for (int code : documented) {
        const QString phrase = ResultWords::callbackPhrase(code);
        QVERIFY2(!phrase.contains(QLatin1String("undocumented")), qPrintable(phrase));
        phrases << phrase;
    }
    QCOMPARE(phrases.size(), documented.size());
    // A code outside the list still gets a phrase, and that phrase names the number.
    QVERIFY(ResultWords::callbackPhrase(8).contains(QLatin1String("undocumented callback code 8")));
}

void tst_ConsoleView::everyResultValueHasAPhrase_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("values");
    // The values are compared as a list later, so their order here must match that of
    // knownResultValues().
    QTest::newRow("init") << int(ResultWords::Result::Init) << QStringLiteral("initResult")
                          << QList<int>{
                                 Tumo::IR_None,         Tumo::IR_Done,       Tumo::IR_NoServer,
                                 Tumo::IR_NetworkError, Tumo::IR_ReplyError, Tumo::IR_Refused,
                                 Tumo::IR_QrNoKey,      Tumo::IR_QrNoLink,   Tumo::IR_QrImageNetworkError,
                                 Tumo::IR_QrImageEmpty};
    QTest::newRow("login") << int(ResultWords::Result::Login) << QStringLiteral("LoginResult")
                           << QList<int>{Tumo::LR_None,         Tumo::LR_SignedIn,   Tumo::LR_KeptProfile,
                                         Tumo::LR_NetworkError, Tumo::LR_ReplyError, Tumo::LR_NotConfirmed,
                                         Tumo::LR_PhoneRefused, Tumo::LR_NoServer};
    QTest::newRow("load info") << int(ResultWords::Result::LoadInfo) << QStringLiteral("LoadInfoResult")
                               << QList<int>{Tumo::LIR_None,       Tumo::LIR_Loaded,  Tumo::LIR_NetworkError,
                                             Tumo::LIR_ReplyError, Tumo::LIR_Refused, Tumo::LIR_NoServer};
    QTest::newRow("update") << int(ResultWords::Result::Update) << QStringLiteral("UpdateResult")
                            << QList<int>{Tumo::UR_None,         Tumo::UR_Accepted,   Tumo::UR_NoRecord,
                                          Tumo::UR_NetworkError, Tumo::UR_ReplyError, Tumo::UR_Refused,
                                          Tumo::UR_NoServer};
}

void tst_ConsoleView::everyResultValueHasAPhrase()
{
    QFETCH(int, result);
    QFETCH(QString, name);
    QFETCH(QList<int>, values);
    const auto which = ResultWords::Result(result);
    QCOMPARE(ResultWords::knownResultValues(which), values);
    QSet<QString> phrases;
    for (int value : values) {
        const QString phrase = ResultWords::resultPhrase(which, value);
        QVERIFY2(!phrase.contains(QLatin1String("undocumented")), qPrintable(phrase));
        phrases << phrase;
        // The line joins the method's name, the number and the phrase: "initResult", 3 and "x"
        // would give "initResult = 3 (x)".
        QCOMPARE(ResultWords::describeResult(which, value),
                 QStringLiteral("%1 = %2 (%3)").arg(name).arg(value).arg(phrase));
    }
    // Phrases must differ within one kind of result; two kinds may share a phrase.
    QCOMPARE(phrases.size(), values.size());
    QVERIFY(ResultWords::resultPhrase(which, 42).contains(QLatin1String("undocumented value 42")));
}

QTEST_MAIN(tst_ConsoleView)
#include "tst_console_view.moc"
