/*
 * Checks that secrets survive protecting and opening, that damaged blobs are refused, and that the
 * key comes from the keyring or, failing that, from a private file. A blob names its key source in
 * its header, and the tests read that byte to see which key was used. The key folder, the cached
 * keys and the keyring switch belong to the whole process, so init and cleanup reset them around
 * each test. Forgetting the cached keys stands in for a restart. Cases that need a bus of their
 * own run the probe program in a child process instead.
 */
#include "platform/tokenprotection.h"
#include "platform/tokenprotection_linux_p.h"
#include "testenvironment.h"

#include <QtTest>

#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TumoPlatform;

namespace {

// Copies by range and not as a C string, so zero bytes inside the value are kept.
Bytes bytesOf(const QByteArray& data)
{
    return Bytes(data.begin(), data.end());
}

// The length is passed along for the same reason: without it the copy would end at the first zero
// byte.
QByteArray toByteArray(const Bytes& data)
{
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
}

// Only the exact text 1 counts. An unset variable reads as empty and so as no, and so do values
// like "true".
bool expected(const char* variable)
{
    return qgetenv(variable) == "1";
}

const QByteArray kToken = QByteArrayLiteral("tok3n-Secret_value~42");

// Whether a Secret Service answers. When one is expected, give it a few seconds: the keyring daemon
// may still be claiming its bus name when the first test starts.
bool keyringAnswers()
{
    // Without the variable the service is asked just once, so a machine that has no keyring does
    // not lose five seconds here.
    if (!expected("TUMO_EXPECT_SECRET_SERVICE"))
        return Testing::keyringAnswers();
    // Polls while the event loop keeps running and returns as soon as an answer comes; false only
    // once the five seconds are over.
    return QTest::qWaitFor([] { return Testing::keyringAnswers(); }, 5000);
}

} // namespace

// The Secret Service tests need a service with an unlocked default collection. The suite's test
// command provides one and sets TUMO_EXPECT_SECRET_SERVICE=1, which turns a missing one into a failure.
#define REQUIRE_KEYRING()                                                                                    \
    do {                                                                                                     \
        if (!m_keyring) {                                                                                    \
            if (expected("TUMO_EXPECT_SECRET_SERVICE"))                                                      \
                QFAIL("TUMO_EXPECT_SECRET_SERVICE=1 but no Secret Service with an unlocked default "         \
                      "collection answers");                                                                 \
            QSKIP("No Secret Service with an unlocked default collection answers (run the suite through "    \
                  "its test command, or set TUMO_EXPECT_SECRET_SERVICE=1 to make this a failure)");          \
        }                                                                                                    \
    } while (false)

// The slots share one keyring, if there is one, but not a key folder: init gives every test and
// every data row a new one. A test that switches the keyring off or changes the folder may leave
// it so, because cleanup and the next init put both back.
class tst_TokenProtection : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void sameValueGivesDifferentBlobs();
    void damagedBlobFails_data();
    void damagedBlobFails();

    void keyFileIsPrivate_data();
    void keyFileIsPrivate();
    void keyFileIsReadBackAfterRestart();
    void keyFileBelongsToItsFolder();
    void damagedKeyFileIsReplaced();
    void untrustedKeyFileIsRefused_data();
    void untrustedKeyFileIsRefused();

    void threadsShareOneKey();

    void keyringIsPreferredAndKeepsTheKey();
    void fileBlobOpensOnceKeyringAnswers();
    void keyringBlobOpensAfterFileFallback();

    void withoutSessionBusFallsBackAtOnce();
    void unownedServiceIsNotActivated();
    void silentBusDoesNotHang();

private:
    // Runs the probe program on the given bus; its output, or a note of how it failed.
    QByteArray runProbe(const QString& busAddress, qint64* elapsed);
    // A key folder that does not exist yet, below a parent that does not exist either.
    QString freshFolder();
    // Follows m_folder, not later calls of setKeyFolder. A test that moves to a second folder has
    // to spell out that folder's path itself.
    QString keyFile() const { return m_folder + QStringLiteral("/token.key"); }

    // Made in initTestCase. The paths the tests create all lie below its home(), so it has to
    // exist before the first freshFolder call.
    std::unique_ptr<TestEnvironment> m_env;
    // Asked once at the start and not updated when a test switches the keyring off. It says what
    // the machine offers, not what is enabled now.
    bool m_keyring = false;
    // The folder init set for the running test.
    QString m_folder;
    // Counts up over the whole run and is never reset, so no two tests get the same folder.
    int m_folders = 0;
};

// The keyring is asked once and the answer kept, since asking may take up to five seconds.
void tst_TokenProtection::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_keyring = keyringAnswers();
}

// Qt Test calls this before each test and each data row. A cached key or an old key file would let
// a test pass on what an earlier one left behind, so the cache is emptied and the folder is new.
void tst_TokenProtection::init()
{
    Testing::setKeyringEnabled(true);
    Testing::forgetCachedKeys();
    m_folder = freshFolder();
    setKeyFolder(QFile::encodeName(m_folder).toStdString());
}

// Also runs after a failed or skipped test. QVERIFY, QCOMPARE and QSKIP return from the slot at
// once, so a test cannot be relied on to turn the keyring back on itself.
void tst_TokenProtection::cleanup()
{
    Testing::setKeyringEnabled(true);
    Testing::forgetCachedKeys();
}

// The counter goes up before use: the first call gives data1/tumouser, the next data2/tumouser.
// Nothing is created here, so the code under test has to make both levels.
QString tst_TokenProtection::freshFolder()
{
    return m_env->home() + QStringLiteral("/data%1/tumouser").arg(++m_folders);
}

void tst_TokenProtection::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<bool>("keyring");

    // Gives the bytes 3, 10, 17 and so on, wrapping at 256. As 7 is odd, all 256 byte values come
    // up before the pattern repeats.
    QByteArray large(5000, '\0');
    for (int i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7 + 3);
    const QByteArray nonAscii = QStringLiteral("Tökén €").toUtf8();
    // The length of 6 is needed: without it the value would end at the first zero byte and be just
    // "a".
    const QByteArray withZeros("a\0b\0\0c", 6);

    for (bool keyring : {true, false}) {
        // Not called "keyring", because on a machine without one these rows use the key file as
        // well.
        const char* key = keyring ? "preferred key" : "key file";
        QTest::addRow("%s: token", key) << kToken << keyring;
        QTest::addRow("%s: empty", key) << QByteArray() << keyring;
        QTest::addRow("%s: utf-8", key) << nonAscii << keyring;
        QTest::addRow("%s: zero bytes", key) << withZeros << keyring;
        QTest::addRow("%s: 5000 bytes", key) << large << keyring;
    }
}

// Runs each value with the keyring on and off. With it on, the expected source still depends on
// whether a keyring answered at the start.
void tst_TokenProtection::roundTrip()
{
    QFETCH(QByteArray, plain);
    QFETCH(bool, keyring);
    Testing::setKeyringEnabled(keyring);

    Bytes blob;
    QVERIFY(protectSecret(bytesOf(plain), blob));
    // The ciphertext is as long as the value, with no padding: an empty value gives exactly
    // Overhead bytes, the large one 5000 more.
    QCOMPARE(blob.size(), plain.size() + LinuxBlob::Overhead);
    // An empty value is contained in any blob, and one of a few bytes could turn up there by
    // chance, so those are left out.
    if (plain.size() > 3)
        QVERIFY(!toByteArray(blob).contains(plain));
    const bool fromKeyring = keyring && m_keyring;
    QCOMPARE(int(blob[LinuxBlob::SourceOffset]),
             int(fromKeyring ? LinuxBlob::FromKeyring : LinuxBlob::FromKeyFile));

    // Starts with a byte in it, so the empty value only passes if the output is really replaced.
    Bytes opened = {'x'};
    QVERIFY(unprotectSecret(blob, opened));
    QCOMPARE(toByteArray(opened), plain);
}

void tst_TokenProtection::sameValueGivesDifferentBlobs()
{
    Bytes first;
    Bytes second;
    QVERIFY(protectSecret(bytesOf(kToken), first));
    QVERIFY(protectSecret(bytesOf(kToken), second));
    // Equal sizes come first, because the comparison below reads the same range from both blobs.
    QCOMPARE(first.size(), second.size());
    // A repeated nonce would give equal blobs and leak the key stream.
    const auto nonce = first.begin() + LinuxBlob::HeaderSize;
    QVERIFY(!std::equal(nonce, nonce + LinuxBlob::NonceSize, second.begin() + LinuxBlob::HeaderSize));
    QVERIFY(first != second);
}

void tst_TokenProtection::damagedBlobFails_data()
{
    // What is done to a good blob of kToken: flip bits at a position, cut it to a length, add a byte,
    // or put other bytes in front. Negative positions count from the end.
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("bits");

    // The positions below follow the layout of a blob: header, nonce, ciphertext, tag. They are
    // built from the sizes, so they move along if a size changes.
    const int header = int(LinuxBlob::HeaderSize);
    const int nonce = int(LinuxBlob::NonceSize);
    const int tag = int(LinuxBlob::TagSize);
    QTest::newRow("magic") << "flip" << 0 << 0x01;
    QTest::newRow("version") << "flip" << 3 << 0x02;
    QTest::newRow("key source unknown") << "flip" << int(LinuxBlob::SourceOffset) << 0x80;
    QTest::newRow("key source swapped") << "flip" << int(LinuxBlob::SourceOffset) << 0x03;
    QTest::newRow("nonce first byte") << "flip" << header << 0x01;
    QTest::newRow("nonce last byte") << "flip" << header + nonce - 1 << 0x80;
    QTest::newRow("ciphertext first byte") << "flip" << header + nonce << 0x01;
    // Counted from the end, -tag - 1 is the byte just before the tag.
    QTest::newRow("ciphertext last byte") << "flip" << -tag - 1 << 0x40;
    QTest::newRow("tag first byte") << "flip" << -tag << 0x01;
    QTest::newRow("tag last byte") << "flip" << -1 << 0x80;
    QTest::newRow("empty") << "cut" << 0 << 0;
    QTest::newRow("header only") << "cut" << header << 0;
    QTest::newRow("no ciphertext or tag") << "cut" << header + nonce << 0;
    // Cutting at -tag keeps everything up to the end of the ciphertext.
    QTest::newRow("tag missing") << "cut" << -tag << 0;
    QTest::newRow("one byte short") << "cut" << -1 << 0;
    // The last three kinds of damage do not use the position or the bits; the zeros only fill the
    // columns.
    QTest::newRow("one byte more") << "grow" << 0 << 0;
    QTest::newRow("wrong magic") << "magic" << 0 << 0;
    // A value that was never protected must be refused, not handed back as it is.
    QTest::newRow("plain token") << "plain" << 0 << 0;
}

void tst_TokenProtection::damagedBlobFails()
{
    QFETCH(QString, damage);
    QFETCH(int, position);
    QFETCH(int, bits);

    Bytes blob;
    QVERIFY(protectSecret(bytesOf(kToken), blob));
    Bytes opened;
    // The blob has to open before it is damaged. Otherwise a missing key would make every row pass
    // for the wrong reason.
    QVERIFY(unprotectSecret(blob, opened));

    // Turns -1 into the index of the last byte and leaves 0 and up alone. The size is read when it
    // is called, so this has to happen before the blob changes.
    const auto at = [&](int p) { return static_cast<size_t>(p < 0 ? int(blob.size()) + p : p); };
    if (damage == QLatin1String("flip"))
        blob[at(position)] ^= static_cast<unsigned char>(bits);
    else if (damage == QLatin1String("cut"))
        blob.resize(at(position));
    else if (damage == QLatin1String("grow"))
        blob.push_back(0);
    else if (damage == QLatin1String("magic"))
        std::copy_n("TUX", 3, blob.begin());
    else
        blob = bytesOf(kToken);

    // Filled beforehand to show that a failed open empties the output, so a caller that misses the
    // result does not go on with an old value.
    opened = {'l', 'e', 'f', 't'};
    QVERIFY(!unprotectSecret(blob, opened));
    QVERIFY(opened.empty());
}

void tst_TokenProtection::keyFileIsPrivate_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 022") << 022;
    // A mask of 0 takes no permissions away, so the modes checked later must come from the code
    // that creates the folder and the file, not from the user's umask.
    QTest::newRow("umask 000") << 0;
}

void tst_TokenProtection::keyFileIsPrivate()
{
    QFETCH(int, mask);
    Testing::setKeyringEnabled(false);

    const QByteArray plain = QByteArrayLiteral("tok3n");
    // The mask belongs to the whole process. It is put back before the first QVERIFY, which would
    // return from here on failure and leave it changed for later tests.
    const mode_t previous = umask(static_cast<mode_t>(mask));
    Bytes blob;
    const bool protectedOk = protectSecret(bytesOf(plain), blob);
    umask(previous);
    QVERIFY(protectedOk);

    QCOMPARE(unixMode(m_folder), 0700);
    QCOMPARE(unixMode(keyFile()), 0600);
    const QByteArray key = TestEnvironment::readFile(keyFile());
    // The file is the bare key, with no header or line end, so its size alone tells whether it is
    // complete.
    QCOMPARE(key.size(), int(LinuxBlob::KeySize));
    QVERIFY(!key.contains(plain));
    QVERIFY(!toByteArray(blob).contains(key));
    // Nothing but the key is left in the folder.
    QCOMPARE(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("token.key")});
}

void tst_TokenProtection::keyFileIsReadBackAfterRestart()
{
    Testing::setKeyringEnabled(false);
    Bytes blob;
    QVERIFY(protectSecret(bytesOf(kToken), blob));
    const QByteArray key = TestEnvironment::readFile(keyFile());
    // Opens the file to group and others (0644). Reading the key has to bring it back to 0600
    // rather than refuse it or leave it readable.
    QVERIFY(QFile::setPermissions(keyFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                 QFile::ReadOther));

    Testing::forgetCachedKeys();
    Bytes opened;
    QVERIFY(unprotectSecret(blob, opened));
    QCOMPARE(toByteArray(opened), kToken);
    QCOMPARE(unixMode(keyFile()), 0600);

    Bytes again;
    QVERIFY(protectSecret(bytesOf(kToken), again));
    // The second blob is made with the key already there. A new key in the file would make the
    // first blob impossible to open.
    QCOMPARE(TestEnvironment::readFile(keyFile()), key);
}

void tst_TokenProtection::keyFileBelongsToItsFolder()
{
    Testing::setKeyringEnabled(false);
    const QString first = m_folder;
    Bytes firstBlob;
    QVERIFY(protectSecret(bytesOf(kToken), firstBlob));

    const QString second = freshFolder();
    // The cached keys are kept on purpose: the key of the first folder is still in memory and must
    // not be used for the second.
    setKeyFolder(QFile::encodeName(second).toStdString());
    Bytes opened;
    QVERIFY(!unprotectSecret(firstBlob, opened));
    // Only protecting may create a key. Opening with a new one could not succeed and would leave a
    // useless file behind.
    QVERIFY2(!QFile::exists(second), "opening must not create a key");

    Bytes secondBlob;
    QVERIFY(protectSecret(bytesOf(kToken), secondBlob));
    QVERIFY(TestEnvironment::readFile(second + QStringLiteral("/token.key")) !=
            TestEnvironment::readFile(first + QStringLiteral("/token.key")));
    QVERIFY(unprotectSecret(secondBlob, opened));

    // Changing back must find the first key again, and the second folder's blob must stop opening.
    setKeyFolder(QFile::encodeName(first).toStdString());
    QVERIFY(unprotectSecret(firstBlob, opened));
    QCOMPARE(toByteArray(opened), kToken);
    QVERIFY(!unprotectSecret(secondBlob, opened));
}

// A key file of the wrong size cannot serve as a key, so protecting writes a new one over it. This
// differs from the refused files further down, which have to stay as they are.
void tst_TokenProtection::damagedKeyFileIsReplaced()
{
    Testing::setKeyringEnabled(false);
    QVERIFY(QDir().mkpath(m_folder));
    QFile damaged(keyFile());
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write("short");
    damaged.close();

    Bytes blob;
    QVERIFY(protectSecret(bytesOf(kToken), blob));
    QCOMPARE(TestEnvironment::readFile(keyFile()).size(), int(LinuxBlob::KeySize));
    QCOMPARE(unixMode(keyFile()), 0600);

    // With the cache empty the key must come from the file, which proves the new key was written
    // and not just held in memory.
    Testing::forgetCachedKeys();
    Bytes opened;
    QVERIFY(unprotectSecret(blob, opened));
    QCOMPARE(toByteArray(opened), kToken);
}

void tst_TokenProtection::untrustedKeyFileIsRefused_data()
{
    QTest::addColumn<bool>("symlink");
    QTest::newRow("owned by another user") << false;
    QTest::newRow("symbolic link") << true;
}

void tst_TokenProtection::untrustedKeyFileIsRefused()
{
    QFETCH(bool, symlink);
    Testing::setKeyringEnabled(false);
    Bytes blob;
    QVERIFY(protectSecret(bytesOf(kToken), blob));
    // Read before the file is changed, to compare at the end.
    const QByteArray key = TestEnvironment::readFile(keyFile());

    const QByteArray path = QFile::encodeName(keyFile());
    if (symlink) {
        const QString target = m_env->home() + QStringLiteral("/planted.key");
        // The link leads to the real key, with the right size and content, so the refusal can only
        // come from its being a link.
        QVERIFY(QFile::rename(keyFile(), target));
        QVERIFY(QFile::link(target, keyFile()));
    } else if (chown(path.constData(), getuid() + 4242, static_cast<gid_t>(-1)) != 0) {
        QSKIP("needs root to hand the key file to another user");
    }

    // Without this the key in memory would still open the blob and the file would not be looked
    // at.
    Testing::forgetCachedKeys();
    Bytes opened;
    QVERIFY(!unprotectSecret(blob, opened));
    // Protecting fails too, instead of making a new key, and empties the blob that held a good
    // value until now.
    QVERIFY(!protectSecret(bytesOf(kToken), blob));
    QVERIFY(blob.empty());
    // Left as it was, not replaced.
    QCOMPARE(QFileInfo(keyFile()).isSymLink(), symlink);
    QCOMPARE(TestEnvironment::readFile(keyFile()), key);
}

// Eight threads protect and open 50 times each, and the key has to be created once in the middle
// of that. Two threads that each made a key would leave blobs that the key in the file cannot
// open.
void tst_TokenProtection::threadsShareOneKey()
{
    Testing::setKeyringEnabled(false);
    constexpr int threadCount = 8;
    // Sized before the threads start, so each one writes to its own element and no lock is needed.
    std::vector<Bytes> blobs(threadCount);
    std::vector<int> failures(threadCount, 0);
    std::vector<std::thread> threads;
    // All start before any key exists, so they race for the first one.
    for (int t = 0; t < threadCount; ++t) {
        // Failures are counted and checked after the join, because a QVERIFY in here would only
        // return from the lambda.
        threads.emplace_back([t, &blobs, &failures] {
            const Bytes plain = bytesOf(kToken + QByteArray::number(t));
            for (int i = 0; i < 50; ++i) {
                Bytes opened;
                if (!protectSecret(plain, blobs[t]) || !unprotectSecret(blobs[t], opened) || opened != plain)
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    QCOMPARE(failures, std::vector<int>(threadCount, 0));

    // One key served them all: each blob still opens after the key is read again from the file.
    Testing::forgetCachedKeys();
    // These are the blobs of each thread's last round; the number at the end of the value shows
    // they were not mixed up.
    for (int t = 0; t < threadCount; ++t) {
        Bytes opened;
        QVERIFY(unprotectSecret(blobs[t], opened));
        QCOMPARE(toByteArray(opened), kToken + QByteArray::number(t));
    }
}

void tst_TokenProtection::keyringIsPreferredAndKeepsTheKey()
{
    // The macro returns from the slot when no keyring answers, so it has to stand in the test
    // itself and before any other check.
    REQUIRE_KEYRING();
    Bytes blob;
    QVERIFY(protectSecret(bytesOf(kToken), blob));
    QCOMPARE(int(blob[LinuxBlob::SourceOffset]), int(LinuxBlob::FromKeyring));
    QVERIFY2(!QFile::exists(m_folder), "no key file while the keyring answers");

    // A new process finds the key in the keyring again.
    Testing::forgetCachedKeys();
    Bytes opened;
    QVERIFY(unprotectSecret(blob, opened));
    QCOMPARE(toByteArray(opened), kToken);
}

void tst_TokenProtection::fileBlobOpensOnceKeyringAnswers()
{
    REQUIRE_KEYRING();
    Testing::setKeyringEnabled(false);
    Bytes fileBlob;
    QVERIFY(protectSecret(bytesOf(kToken), fileBlob));
    QCOMPARE(int(fileBlob[LinuxBlob::SourceOffset]), int(LinuxBlob::FromKeyFile));

    Testing::setKeyringEnabled(true);
    Testing::forgetCachedKeys();
    Bytes opened;
    // The key is chosen by the source byte in the blob, not by what is preferred now, so values
    // protected with the file stay readable.
    QVERIFY(unprotectSecret(fileBlob, opened));
    QCOMPARE(toByteArray(opened), kToken);

    // New values go to the keyring at once, while the old blob keeps its source.
    Bytes keyringBlob;
    QVERIFY(protectSecret(bytesOf(kToken), keyringBlob));
    QCOMPARE(int(keyringBlob[LinuxBlob::SourceOffset]), int(LinuxBlob::FromKeyring));
}

// Protecting first puts the keyring's key in the cache. The test then takes away the keyring,
// later the cache as well, and at last gives the keyring back.
void tst_TokenProtection::keyringBlobOpensAfterFileFallback()
{
    REQUIRE_KEYRING();
    Bytes keyringBlob;
    QVERIFY(protectSecret(bytesOf(kToken), keyringBlob));
    QCOMPARE(int(keyringBlob[LinuxBlob::SourceOffset]), int(LinuxBlob::FromKeyring));

    // The keyring stops answering: the key read before still serves this process.
    Testing::setKeyringEnabled(false);
    Bytes opened;
    QVERIFY(unprotectSecret(keyringBlob, opened));

    // A process that never reached the keyring cannot open it and protects with the file instead.
    Testing::forgetCachedKeys();
    // The header asks for the keyring's key, and the key file is no substitute for it.
    QVERIFY(!unprotectSecret(keyringBlob, opened));
    Bytes fileBlob;
    QVERIFY(protectSecret(bytesOf(kToken), fileBlob));
    QCOMPARE(int(fileBlob[LinuxBlob::SourceOffset]), int(LinuxBlob::FromKeyFile));

    Testing::setKeyringEnabled(true);
    Testing::forgetCachedKeys();
    QVERIFY(unprotectSecret(keyringBlob, opened));
    QCOMPARE(toByteArray(opened), kToken);
    // Blobs from both sources open side by side in the same process.
    QVERIFY(unprotectSecret(fileBlob, opened));
    QCOMPARE(toByteArray(opened), kToken);
}

void tst_TokenProtection::withoutSessionBusFallsBackAtOnce()
{
    if (!expected("TUMO_EXPECT_NO_SESSION_BUS"))
        QSKIP("runs in the registration without a session bus (TUMO_EXPECT_NO_SESSION_BUS=1)");

    // The one timer covers asking for the keyring, protecting, and opening with an empty cache, so
    // a wait in any of them counts.
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!Testing::keyringAnswers());
    Bytes blob;
    QVERIFY(protectSecret(bytesOf(kToken), blob));
    QCOMPARE(int(blob[LinuxBlob::SourceOffset]), int(LinuxBlob::FromKeyFile));
    Testing::forgetCachedKeys();
    Bytes opened;
    QVERIFY(unprotectSecret(blob, opened));
    QCOMPARE(toByteArray(opened), kToken);
    QVERIFY2(timer.elapsed() < 2000, "falling back to the key file must not wait for a bus");
}

// Gives the probe a key folder of its own and returns what it printed, "file" or "keyring". The
// elapsed time is only set when the probe finished; callers start it at -1, which would pass their
// time limit, so they have to compare the result first.
QByteArray tst_TokenProtection::runProbe(const QString& busAddress, qint64* elapsed)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess probe;
    probe.setProcessEnvironment(environment);
    // Error messages go straight to the test's own output and do not mix with the answer read
    // below.
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    probe.start(QStringLiteral(TUMO_PROBE), {freshFolder()});
    // The limit is far above what the callers allow, so a slow probe is still measured and only a
    // stuck one is killed. Waiting again after the kill lets the process end before the QProcess
    // goes away.
    if (!probe.waitForFinished(30000)) {
        probe.kill();
        probe.waitForFinished();
        return "(did not finish)";
    }
    *elapsed = timer.elapsed();
    // A crash and a non-zero exit code are treated alike; the probe returns 1 when its value does
    // not come back.
    if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return "(failed)";
    return probe.readAllStandardOutput().trimmed();
}

// On a bus where nobody owns the secrets name but the service could be activated, nothing is started:
// starting it would make the caller wait for the keyring daemon and then for its unlock.
void tst_TokenProtection::unownedServiceIsNotActivated()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    const QString touch = QStandardPaths::findExecutable(QStringLiteral("touch"));
    if (daemon.isEmpty() || touch.isEmpty())
        QSKIP("needs dbus-daemon (scripts/install-deps.sh test)");

    const QString base = m_env->home() + QStringLiteral("/bus");
    const QString marker = base + QStringLiteral("/activated");
    QVERIFY(QDir().mkpath(base + QStringLiteral("/services")));
    // Makes the name startable on this bus. The command is no keyring but touch, so starting it
    // leaves a marker file that can be looked for.
    QFile service(base + QStringLiteral("/services/org.freedesktop.secrets.service"));
    QVERIFY(service.open(QIODevice::WriteOnly));
    service.write(QStringLiteral("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=%1 %2\n")
                      .arg(touch, marker)
                      .toUtf8());
    service.close();
    // The bus only knows the service folder named in here, so a keyring installed on the machine
    // cannot answer or be started through it.
    QFile config(base + QStringLiteral("/session.conf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:path=%1/socket</listen>"
                       "<servicedir>%1/services</servicedir><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
            .arg(base)
            .toUtf8());
    // Closing writes the buffered text out, which has to happen before the daemon reads the file.
    config.close();

    QProcess bus;
    bus.setStandardErrorFile(QProcess::nullDevice());
    // Without --nofork the daemon would go on in another process that terminate() below does not
    // reach.
    bus.start(daemon, {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address")});
    QVERIFY2(bus.waitForStarted(), qPrintable(bus.errorString()));
    // Waits for a whole line, as part of an address would be of no use.
    QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), 5000);
    const QString address = QString::fromUtf8(bus.readLine().trimmed());

    qint64 elapsed = -1;
    const QByteArray result = runProbe(address, &elapsed);
    // The daemon is stopped before the checks, since the first one that fails leaves the slot.
    bus.terminate();
    bus.waitForFinished(5000);

    QCOMPARE(result, QByteArray("file"));
    QVERIFY2(!QFile::exists(marker), "the secrets service was activated");
    QVERIFY2(elapsed < 2000, "falling back to the key file must not wait for the bus");
}

// A bus that takes the connection and then never says a word must not hold the caller for long.
void tst_TokenProtection::silentBusDoesNotHang()
{
    const QByteArray path = QFile::encodeName(m_env->home() + QStringLiteral("/silent-bus"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one of the zeros set above stays behind the path and ends
    // it.
    QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
    std::copy(path.begin(), path.end(), address.sun_path);
    // SOCK_CLOEXEC keeps the probe from inheriting the listening socket.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listener >= 0);
    // Connections wait in the backlog: accepted by the kernel, never answered.
    const bool listening = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           listen(listener, 8) == 0;

    qint64 elapsed = -1;
    const QByteArray result =
        listening ? runProbe(QStringLiteral("unix:path=") + QFile::decodeName(path), &elapsed) : QByteArray();
    // Closed before the checks, so a failing one does not leave the socket open for the rest of
    // the run.
    close(listener);

    // Checked first, so a socket that could not be set up is reported as that and not as a wrong
    // answer from a probe that was not run.
    QVERIFY(listening);
    QCOMPARE(result, QByteArray("file"));
    // GDBus alone would wait 25 s for the bus's first reply.
    QVERIFY2(elapsed < 10000, "a silent bus held the caller");
}

QTEST_MAIN(tst_TokenProtection)
#include "tst_tokenprotection.moc"
