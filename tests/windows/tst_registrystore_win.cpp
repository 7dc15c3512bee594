// The local store on Windows: the registry under HKEY_CURRENT_USER, read back with the Windows API
// so that what a host (or another tool) sees in the registry is checked, not only what Qt reads.

#include "account/tumostore.h"
#include "accountprobe.h"
#include "sessionrace.h"
#include "storechecks.h"
#include "tumouser.h"
#include "windowstestsupport.h"

#include <QProcess>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Relative to HKEY_CURRENT_USER, as the registry helpers take it. Where a store path in QSettings
// form is needed, the tests put the hive name in front.
const QString kDefaultKey =
    QStringLiteral("Software\\Classes\\CLSID\\{86E168C7-52FD-4150-85AE-12A8FF60839C}");

} // namespace

// Runs in this order in one profile: the first test sees a registry the library never touched.
class tst_RegistryStoreWin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void unknownLoginTypeTouchesNoRegistry();
    void firstRunCreatesInstallationId();
    void sessionKeepsItsRegistryTypes();
    void expireLivesInTheSubkeyOfTheAccount();
    void hostPathIsARegistryKey_data();
    void hostPathIsARegistryKey();
    void iniPathIsAFile_data();
    void iniPathIsAFile();
    void plainStringTokenIsReadAndReprotected();
    void tamperedTokenReadsAsNoToken();
    void hostValuesLiveAtTheRoot();
    void sessionStaysWholeAcrossProcesses();
};

void tst_RegistryStoreWin::initTestCase()
{
    TUMO_REQUIRE_THROWAWAY_PROFILE();
}

void tst_RegistryStoreWin::cleanup()
{
    // The save path is static and outlives each TumoUser. Resetting it after every test and data
    // row, failed ones included, keeps one row's store from reaching the next test, which looks
    // under kDefaultKey.
    TumoUser::setLInfoSavePath(QString());
}

void tst_RegistryStoreWin::unknownLoginTypeTouchesNoRegistry()
{
    // The cast makes a login type the library does not know. Checking for the key itself, not for
    // the value "k", also catches a store that is created but left empty.
    TumoUser user(static_cast<Tumo::LT>(3));
    user.setValueUnderGuid(QStringLiteral("k"), 5);
    QVERIFY(!registryKeyExists(kDefaultKey));
}

void tst_RegistryStoreWin::firstRunCreatesInstallationId()
{
    QString id;
    {
        // This probe is gone before the second one is built, so an equal id further down has to
        // come from the registry and not from a live object.
        AccountProbe<> first;
        id = first.installationId();
    }
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch(), qPrintable(id));
    const RegistryValue stored = readRegistryValue(kDefaultKey, QStringLiteral("userid"));
    QVERIFY(stored.exists);
    QCOMPARE(stored.type, DWORD(REG_SZ));
    QCOMPARE(stored.text(), id);
    AccountProbe<> second;
    QCOMPARE(second.installationId(), id);
}

void tst_RegistryStoreWin::sessionKeepsItsRegistryTypes()
{
    // 6442450945, which needs more than 32 bits: cut to 32 it would read back as 2147483649, so
    // the comparisons below catch any narrowing on the way.
    const qint64 tid = Q_INT64_C(2147483648) * 3 + 1;
    {
        AccountProbe<> account;
        account.setSession(tid, kToken);
    }
    const RegistryValue storedTid = readRegistryValue(kDefaultKey, QStringLiteral("tid"));
    QCOMPARE(storedTid.type, DWORD(REG_QWORD));
    QCOMPARE(storedTid.qword(), tid);
    const RegistryValue storedToken = readRegistryValue(kDefaultKey, QStringLiteral("token"));
    QCOMPARE(storedToken.type, DWORD(REG_BINARY));
    QVERIFY(storedToken.data.size() > 100); // the data-protection blob, not the 21 bytes of the token
    QVERIFY(!holdsText(storedToken.data, kToken));

    // A new probe stands for a restarted host: it has its session right after construction, with
    // no sign-in.
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, tid);
    QCOMPARE(restarted.m_strToken, kToken);
}

void tst_RegistryStoreWin::expireLivesInTheSubkeyOfTheAccount()
{
    AccountProbe<> account;
    account.setSession(31, kToken);
    // Above the signed 32-bit maximum of 2147483647, though an unsigned 32-bit value could hold
    // it; hence the check of the type as well as of the number.
    account.m_userInfo.nExpire = Q_INT64_C(4102444800);
    account.saveExpire();
    const RegistryValue expire =
        readRegistryValue(kDefaultKey + QStringLiteral("\\31"), QStringLiteral("expire"));
    QCOMPARE(expire.type, DWORD(REG_QWORD));
    QCOMPARE(expire.qword(), Q_INT64_C(4102444800));
    // The value must not sit at the root as well, where it would belong to no particular account.
    QVERIFY(!readRegistryValue(kDefaultKey, QStringLiteral("expire")).exists);
    QCOMPARE(account.storedExpire(), Q_INT64_C(4102444800));
    // Only the member changes and nothing is saved. storedExpire() follows the current t_id, and
    // with no "expire" stored for 32 it gives 0 and not the value of account 31.
    account.m_nTid = 32;
    QCOMPARE(account.storedExpire(), 0);
}

void tst_RegistryStoreWin::hostPathIsARegistryKey_data()
{
    QTest::addColumn<QString>("subKey"); // under HKEY_CURRENT_USER
    QTest::newRow("key") << "Software\\Acme\\Host";
    // Only a path that ends in ".ini" names a file; here the ending belongs to a key in the
    // middle, so the store stays in the registry.
    QTest::newRow("key with \".ini\" inside the path") << "Software\\Acme\\Host.ini\\Store";
}

void tst_RegistryStoreWin::hostPathIsARegistryKey()
{
    QFETCH(QString, subKey);
    std::unique_ptr<AccountProbe<>> other;
    checkOtherStoreIsAnotherInstallation(QStringLiteral("HKEY_CURRENT_USER\\") + subKey, other);
    // A failed check inside the helper returns from the helper only. Without this test the code
    // would go on and might dereference a null "other".
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readRegistryValue(subKey, QStringLiteral("userid")).text(), other->installationId());
    other->setSession(78, kToken);
    QCOMPARE(readRegistryValue(subKey, QStringLiteral("tid")).qword(), 78);
    // The default key still holds 77 and not the 78 just written, so a session saved under the
    // host's path leaves the default store alone.
    QCOMPARE(readRegistryValue(kDefaultKey, QStringLiteral("tid")).qword(), 77);
}

void tst_RegistryStoreWin::iniPathIsAFile_data()
{
    // A path as the host gives it (@DIR@ is a fresh folder), and the file it names ("@CONFIG@" the
    // per-user configuration folder).
    QTest::addColumn<QString>("storePath");
    QTest::addColumn<QString>("expectedFile");
    QTest::newRow("absolute") << "@DIR@/store.ini"
                              << "@DIR@/store.ini";
    // Upper-case ".INI" must count as a file too. The Host folder does not exist in the fresh
    // directory, so saving has to create it.
    QTest::newRow("backslashes, upper case") << "@NATIVEDIR@\\Host\\STORE.INI"
                                             << "@DIR@/Host/STORE.INI";
    QTest::newRow("relative") << "stores/host.ini"
                              << "@CONFIG@/tumouser/stores/host.ini";
}

void tst_RegistryStoreWin::iniPathIsAFile()
{
    QFETCH(QString, storePath);
    QFETCH(QString, expectedFile);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // The rows are built before the temporary folder exists, so they carry placeholders. With a
    // folder C:/Temp/x the second row gives the path C:\Temp\x\Host\STORE.INI and expects the file
    // C:/Temp/x/Host/STORE.INI.
    for (QString* text : {&storePath, &expectedFile}) {
        text->replace(QLatin1String("@NATIVEDIR@"), QDir::toNativeSeparators(dir.path()));
        text->replace(QLatin1String("@DIR@"), dir.path());
        text->replace(QLatin1String("@CONFIG@"), config);
    }
    TumoUser::setLInfoSavePath(storePath);
    QString id;
    {
        AccountProbe<> account;
        id = account.installationId();
        account.setSession(79, kToken);
    }
    AccountProbe<> restarted;
    QCOMPARE(restarted.installationId(), id);
    QCOMPARE(restarted.m_nTid, 79);
    QCOMPARE(restarted.m_strToken, kToken);

    QVERIFY2(QFileInfo::exists(expectedFile), qPrintable(expectedFile));
    // Reads the file with plain QSettings, apart from the library, to show that it is an ordinary
    // INI file with the same value names as the registry.
    QSettings file(expectedFile, QSettings::IniFormat);
    QCOMPARE(file.value(QStringLiteral("userid")).toString(), id);
    QCOMPARE(file.value(QStringLiteral("tid")).toLongLong(), 79);
    // Searches the raw bytes, since a token in clear text could stand anywhere in the file and not
    // just under its own name.
    QFile raw(expectedFile);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!holdsText(raw.readAll(), kToken));
    QFile::remove(expectedFile);
}

void tst_RegistryStoreWin::plainStringTokenIsReadAndReprotected()
{
    // Written with the Windows API, past the store, so that the token lies there as an unprotected
    // string.
    QVERIFY(writeRegistryQword(kDefaultKey, QStringLiteral("tid"), 9));
    QVERIFY(writeRegistryString(kDefaultKey, QStringLiteral("token"), QStringLiteral("plain-old-token")));
    AccountProbe<> account;
    QCOMPARE(account.m_nTid, 9);
    QCOMPARE(account.m_strToken, QStringLiteral("plain-old-token"));
    // Saves the session just as it was read: the token keeps its text while its stored form turns
    // from a string into protected binary data.
    account.saveSession();
    const RegistryValue stored = readRegistryValue(kDefaultKey, QStringLiteral("token"));
    QCOMPARE(stored.type, DWORD(REG_BINARY));
    QVERIFY(!holdsText(stored.data, QStringLiteral("plain-old-token")));
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_strToken, QStringLiteral("plain-old-token"));
}

void tst_RegistryStoreWin::tamperedTokenReadsAsNoToken()
{
    checkTamperedTokenReadsAsNoToken(QStringLiteral("HKEY_CURRENT_USER\\") + kDefaultKey,
                                     QSettings::NativeFormat);
}

void tst_RegistryStoreWin::hostValuesLiveAtTheRoot()
{
    TumoUser user(Tumo::LT_Account);
    // A name that was never stored gives the caller's default.
    QCOMPARE(user.valueUnderGuid(QStringLiteral("never"), QStringLiteral("fallback")).toString(),
             QStringLiteral("fallback"));
    user.setValueUnderGuid(QStringLiteral("theme"), QStringLiteral("dark"));
    const RegistryValue stored = readRegistryValue(kDefaultKey, QStringLiteral("theme"));
    QCOMPARE(stored.type, DWORD(REG_SZ));
    QCOMPARE(stored.text(), QStringLiteral("dark"));
    // Another login type reads the same value: host values belong to the installation, neither to
    // one TumoUser nor to an account's subkey.
    TumoUser other(Tumo::LT_Phone);
    QCOMPARE(other.valueUnderGuid(QStringLiteral("theme"), QVariant()).toString(), QStringLiteral("dark"));
}

void tst_RegistryStoreWin::sessionStaysWholeAcrossProcesses()
{
    // Three hosts of the user, each signing its account in again and again with a new token, while
    // this one reads the session as a starting host does: the registry holds "tid" and "token" as
    // two values, and no read finds the t_id of one sign-in beside the token of another.
    const QStringList tids{QStringLiteral("820001"), QStringLiteral("820002"), QStringLiteral("820003")};
    // The macro has to be a string literal, as it is joined to "/" at compile time. The writer
    // program is expected beside this test's executable.
    const QString writer =
        QCoreApplication::applicationDirPath() + QStringLiteral("/" TUMO_SESSION_WRITER_NAME);
    // An unset or non-numeric TUMO_TEST_SOAK reads as 0, which qMax raises to 1, so the count is
    // 150 by default; a value of 20 makes it 3000.
    const SessionRace race =
        raceSessionWriters(writer, tids, 150 * qMax(1, qEnvironmentVariableIntValue("TUMO_TEST_SOAK")));
    // Checked first, because a writer that failed would make the results below meaningless.
    QVERIFY2(race.writerFault.isEmpty(), qPrintable(race.writerFault));
    QVERIFY2(race.mixed.isEmpty(), qPrintable(describe(race)));
    // Without at least one whole session read, an empty "mixed" would prove nothing.
    QVERIFY(race.whole > 0);
    AccountProbe<> after;
    QVERIFY(tids.contains(QString::number(after.m_nTid)));
    const QString token = after.m_strToken.toString();
    // The token text carries its account: with t_id 820002 left in the store it must begin with
    // "tok-820002-". This checks the final pair the way the race checked those read in between.
    QVERIFY2(token.startsWith(QStringLiteral("tok-%1-").arg(after.m_nTid)), qPrintable(token));
}

QTEST_GUILESS_MAIN(tst_RegistryStoreWin)
#include "tst_registrystore_win.moc"
