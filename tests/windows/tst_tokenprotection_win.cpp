// The Windows token protection backend (CryptProtectData in the user's scope), run under wine.

#include "platform/tokenprotection.h"

#include <QtTest>

using TumoPlatform::Bytes;

namespace {

// Checks that a secret survives protectSecret followed by unprotectSecret, and that altered,
// shortened or never-protected input is refused. The data functions fill tables of plain values or
// of places in a blob, and QtTest runs the matching test once per row. Blob places are computed
// from the blob's actual size, since each test makes a fresh blob. Refusal tests start with text
// in the output buffer, so they also prove that a failed call leaves it empty.
Bytes bytesOf(const QByteArray& data)
{
    return Bytes(data.begin(), data.end());
}

const Bytes kToken = bytesOf(QByteArrayLiteral("tok3n-Secret_value~42"));

// Gives an empty blob on failure, because QVERIFY needs a void function; callers check the size
// before relying on the result.
Bytes protectedToken()
{
    Bytes blob;
    if (!TumoPlatform::protectSecret(kToken, blob))
        return Bytes();
    return blob;
}

} // namespace

class tst_TokenProtectionWin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void sameValueGivesDifferentBlobs();
    void damagedBlobIsRefused_data();
    void damagedBlobIsRefused();
    void cutBlobIsRefused_data();
    void cutBlobIsRefused();
    void plainTokenIsRefused();
};

// Runs once before the first test, so every blob is made and opened with this folder set.
void tst_TokenProtectionWin::initTestCase()
{
    // The key folder means nothing on Windows; setting it must change nothing.
    TumoPlatform::setKeyFolder("C:\\nonexistent\\tumouser");
}

void tst_TokenProtectionWin::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QByteArray large(5000, Qt::Uninitialized);
    // The step of 7 is odd, so each run of 256 bytes holds every byte value once.
    for (int i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 + 3);
    QTest::newRow("token") << QByteArray("tok3n-Secret_value~42");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("utf-8") << QByteArray("T\xc3\xb6k\xc3\xa9n \xe2\x82\xac");
    // The explicit length keeps the bytes after the first zero; without it the value would be just
    // "a".
    QTest::newRow("zero bytes") << QByteArray("a\0b\0\0c", 6);
    QTest::newRow("5000 bytes") << large;
}

void tst_TokenProtectionWin::roundTrip()
{
    QFETCH(QByteArray, plain);
    Bytes blob;
    QVERIFY(TumoPlatform::protectSecret(bytesOf(plain), blob));
    QVERIFY(!blob.empty());
    const QByteArray blobBytes(reinterpret_cast<const char*>(blob.data()), int(blob.size()));
    // An empty value is contained in any blob, and a very short one could turn up by chance.
    if (plain.size() >= 4)
        QVERIFY(!blobBytes.contains(plain));
    Bytes opened = {'x'};
    QVERIFY(TumoPlatform::unprotectSecret(blob, opened));
    QCOMPARE(opened, bytesOf(plain));
}

void tst_TokenProtectionWin::sameValueGivesDifferentBlobs()
{
    const Bytes first = protectedToken();
    const Bytes second = protectedToken();
    QVERIFY(!first.empty());
    QVERIFY(first != second);
}

// A place in a blob of unknown length: fraction of its size plus an offset in bytes.
void tst_TokenProtectionWin::damagedBlobIsRefused_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<int>("offset");
    // Every region of the blob counts: header, salt, ciphertext and the MAC at the end.
    for (int position : {0, 4, 20, 40})
        QTest::addRow("byte %d", position) << 0.0 << position;
    QTest::newRow("middle") << 0.5 << 0;
    for (int back : {40, 20, 1})
        QTest::addRow("byte %d from the end", back) << 1.0 << -back;
}

void tst_TokenProtectionWin::damagedBlobIsRefused()
{
    QFETCH(double, fraction);
    QFETCH(int, offset);
    Bytes blob = protectedToken();
    QVERIFY(blob.size() > 80);
    // A negative offset wraps in size_t and the sum wraps back: with 200 bytes, 1.0 and -1 give
    // index 199.
    blob[size_t(fraction * double(blob.size())) + size_t(offset)] ^= 0x01;
    Bytes opened = {'l', 'e', 'f', 't'};
    QVERIFY(!TumoPlatform::unprotectSecret(blob, opened));
    QVERIFY(opened.empty());
}

void tst_TokenProtectionWin::cutBlobIsRefused_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<int>("offset");
    QTest::newRow("nothing") << 0.0 << 0;
    QTest::newRow("1 byte") << 0.0 << 1;
    QTest::newRow("16 bytes") << 0.0 << 16;
    QTest::newRow("half") << 0.5 << 0;
    QTest::newRow("all but 20") << 1.0 << -20;
    QTest::newRow("all but 1") << 1.0 << -1;
}

void tst_TokenProtectionWin::cutBlobIsRefused()
{
    QFETCH(double, fraction);
    QFETCH(int, offset);
    const Bytes blob = protectedToken();
    QVERIFY(blob.size() > 80);
    // Signed arithmetic lets the offset shorten the blob: 200 bytes with 1.0 and -20 keep 180.
    const auto length = long(fraction * double(blob.size())) + offset;
    Bytes opened = {'l', 'e', 'f', 't'};
    QVERIFY(!TumoPlatform::unprotectSecret(Bytes(blob.begin(), blob.begin() + length), opened));
    QVERIFY(opened.empty());
}

void tst_TokenProtectionWin::plainTokenIsRefused()
{
    Bytes opened = {'l', 'e', 'f', 't'};
    QVERIFY(!TumoPlatform::unprotectSecret(kToken, opened));
    QVERIFY(opened.empty());
}

QTEST_GUILESS_MAIN(tst_TokenProtectionWin)
#include "tst_tokenprotection_win.moc"
