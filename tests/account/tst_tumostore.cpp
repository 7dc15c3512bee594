#include "account/tumostore.h"
#include "accountprobe.h"
#include "logrecorder.h"
#include "platform/tokenprotection_linux_p.h"
#include "testenvironment.h"
#include "tumouser.h"

#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

namespace {

const QString kToken = QStringLiteral("tok3n-Secret_value~42");

QList<QByteArray> filesBelow(const QString& folder)
{
    QList<QByteArray> contents;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        contents << TestEnvironment::readFile(it.next());
    return contents;
}

int unixMode(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

class TstTumoStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void firstRunCreatesInstallationId();
    void otherStorePathGivesOtherIdentity_data();
    void otherStorePathGivesOtherIdentity();
    void keyPathStaysInsideConfigFolder();
    void largeTidSurvivesRestart();
    void tokenIsNeverStoredInTheClear();
    void plainStringTokenIsReadAndReprotected();
    void tamperedTokenReadsAsNoToken();
    void storeIsPrivateToTheUser();
    void hostValuesLiveAtTheRoot();
    void expireLivesInTheUsersGroup();
    void sessionIsWrittenWhole();
    void oversizedStoreIsSetAside();
    void staleRewriteFilesAreRemoved();
    void lostTokenKeyIsLogged();

private:
    std::unique_ptr<TestEnvironment> m_env;
};

void TstTumoStore::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
}

void TstTumoStore::cleanup()
{
    TumoUser::setLInfoSavePath(QString());
}

void TstTumoStore::firstRunCreatesInstallationId()
{
    QString id;
    {
        AccountProbe<> first;
        id = first.installationId();
    }
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch(), qPrintable(id));
    QVERIFY(QFile::exists(m_env->defaultStoreFile()));
    AccountProbe<> second;
    QCOMPARE(second.installationId(), id);
}

void TstTumoStore::otherStorePathGivesOtherIdentity_data()
{
    QTest::addColumn<QString>("storePath");
    QTest::addColumn<QString>("expectedFile"); // relative to HOME; empty: under the config folder
    QTest::newRow("registry key") << "HKEY_CURRENT_USER\\Software\\Acme\\Host"
                                  << "";
    QTest::newRow("absolute file") << "@HOME@/stores/host.ini"
                                   << "stores/host.ini";
}

void TstTumoStore::otherStorePathGivesOtherIdentity()
{
    QFETCH(QString, storePath);
    QFETCH(QString, expectedFile);
    storePath.replace(QLatin1String("@HOME@"), m_env->home());

    QString defaultId;
    {
        AccountProbe<> account;
        account.setSession(77, kToken);
        defaultId = account.installationId();
    }
    TumoUser::setLInfoSavePath(storePath);
    AccountProbe<> other;
    QVERIFY(other.installationId() != defaultId);
    QCOMPARE(other.m_nTid, 0);
    QVERIFY(other.m_strToken.isEmpty());
    const QString file = TumoStore::settingsFile(storePath);
    if (!expectedFile.isEmpty())
        QCOMPARE(file, m_env->home() + QLatin1Char('/') + expectedFile);
    else
        QVERIFY(file.endsWith(QLatin1String("/tumouser/HKEY_CURRENT_USER/Software/Acme/Host.ini")));
    QVERIFY(TestEnvironment::readFile(file).contains(other.installationId().toLatin1()));
}

void TstTumoStore::keyPathStaysInsideConfigFolder()
{
    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString file =
        TumoStore::settingsFile(QStringLiteral("HKEY_CURRENT_USER\\..\\..\\..\\..\\etc\\evil"));
    QVERIFY2(QDir::cleanPath(file).startsWith(root + QStringLiteral("/tumouser/")), qPrintable(file));
}

void TstTumoStore::largeTidSurvivesRestart()
{
    const qint64 tid = Q_INT64_C(2147483648) * 3 + 1;
    {
        AccountProbe<> account;
        account.setSession(tid, kToken);
    }
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, tid);
    QCOMPARE(restarted.m_strToken, kToken);
}

void TstTumoStore::tokenIsNeverStoredInTheClear()
{
    LogRecorder::install();
    {
        AccountProbe<> account;
        account.setSession(12, kToken);
    }
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_strToken, kToken);
    restarted.testLogin(); // logs the session line, without the token

    QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
    QCOMPARE(raw.value(QStringLiteral("token")).userType(), int(QMetaType::QByteArray));
    QList<QByteArray> files = filesBelow(m_env->home());
    QVERIFY(!files.isEmpty());
    for (const QByteArray& content : qAsConst(files))
        QVERIFY(!content.contains(kToken.toUtf8()));
    for (const QString& line : LogRecorder::lines())
        QVERIFY2(!line.contains(kToken), qPrintable(line));
    LogRecorder::uninstall();
}

void TstTumoStore::plainStringTokenIsReadAndReprotected()
{
    {
        QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
        raw.setValue(QStringLiteral("tid"), 9);
        raw.setValue(QStringLiteral("token"), QStringLiteral("plain-old-token"));
    }
    AccountProbe<> account;
    QCOMPARE(account.m_nTid, 9);
    QCOMPARE(account.m_strToken, QStringLiteral("plain-old-token"));
    account.saveSession();
    QVERIFY(!TestEnvironment::readFile(m_env->defaultStoreFile()).contains("plain-old-token"));
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_strToken, QStringLiteral("plain-old-token"));
}

void TstTumoStore::tamperedTokenReadsAsNoToken()
{
    {
        AccountProbe<> account;
        account.setSession(21, kToken);
    }
    {
        QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
        QByteArray blob = raw.value(QStringLiteral("token")).toByteArray();
        QVERIFY(blob.size() > 16);
        blob[blob.size() - 3] = char(blob.at(blob.size() - 3) ^ 0x20);
        raw.setValue(QStringLiteral("token"), blob);
    }
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 21);
    QVERIFY(restarted.m_strToken.isEmpty());
    QCOMPARE(restarted.testLogin(), false);
}

void TstTumoStore::storeIsPrivateToTheUser()
{
    TumoUser::setLInfoSavePath(QStringLiteral("HKEY_CURRENT_USER\\Software\\Private\\Check"));
    AccountProbe<> account;
    account.setSession(5, kToken);
    const QString file =
        TumoStore::settingsFile(QStringLiteral("HKEY_CURRENT_USER\\Software\\Private\\Check"));
    QCOMPARE(unixMode(file), 0600);
    QCOMPARE(unixMode(QFileInfo(file).absolutePath()), 0700);
    // Later saves go through QSettings' atomic rewrite: the mode must survive them.
    account.setSession(6, kToken);
    QCOMPARE(unixMode(file), 0600);
}

void TstTumoStore::hostValuesLiveAtTheRoot()
{
    TumoUser user(Tumo::LT_Account);
    QCOMPARE(user.valueUnderGuid(QStringLiteral("never"), QStringLiteral("fallback")).toString(),
             QStringLiteral("fallback"));
    user.setValueUnderGuid(QStringLiteral("theme"), QStringLiteral("dark"));
    TumoUser other(Tumo::LT_Phone);
    QCOMPARE(other.valueUnderGuid(QStringLiteral("theme"), QVariant()).toString(), QStringLiteral("dark"));
}

void TstTumoStore::expireLivesInTheUsersGroup()
{
    AccountProbe<> account;
    account.setSession(31, kToken);
    account.m_userInfo.nExpire = Q_INT64_C(4102444800);
    account.saveExpire();
    QCOMPARE(account.storedExpire(), Q_INT64_C(4102444800));
    QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
    QCOMPARE(raw.value(QStringLiteral("31/expire")).toLongLong(), Q_INT64_C(4102444800));
    account.m_nTid = 32;
    QCOMPARE(account.storedExpire(), 0);
}

void TstTumoStore::sessionIsWrittenWhole()
{
    // Another host of the same user signs in over and over; every session read meanwhile is whole:
    // the token of one account never stands beside the t_id of another.
    const qint64 base = 700000;
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(QStringLiteral(TUMO_SESSION_WRITER), {QStringLiteral("300"), QString::number(base)});
    QVERIFY(writer.waitForStarted());
    int whole = 0;
    QStringList torn;
    while (writer.state() != QProcess::NotRunning) {
        QSettings store(m_env->defaultStoreFile(), QSettings::IniFormat);
        const qint64 tid = store.value(QStringLiteral("tid")).toLongLong();
        const QString token = TumoStore::tokenFromStored(store.value(QStringLiteral("token")));
        if (tid >= base) {
            if (token == QStringLiteral("tok-%1").arg(tid))
                ++whole;
            else
                torn << QStringLiteral("%1/%2").arg(tid).arg(token);
        }
        writer.waitForFinished(1);
    }
    QCOMPARE(writer.exitCode(), 0);
    QVERIFY2(torn.isEmpty(), qPrintable(torn.mid(0, 5).join(QLatin1Char(' '))));
    QVERIFY(whole > 0);
    AccountProbe<> after;
    QCOMPARE(after.m_nTid, base + 299);
    QCOMPARE(after.m_strToken, QStringLiteral("tok-%1").arg(base + 299));
}

void TstTumoStore::oversizedStoreIsSetAside()
{
    const QString path = m_env->home() + QStringLiteral("/oversized/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\ntid=5\nuserid=0123456789abcdef0123456789abcdef\npadding=");
        file.write(QByteArray(17 * 1024 * 1024, 'x'));
        file.write("\n");
    }
    LogRecorder::install();
    LogRecorder::clear();
    TumoUser::setLInfoSavePath(path);
    AccountProbe<> account;
    LogRecorder::uninstall();
    QCOMPARE(account.m_nTid, 0);
    QVERIFY(account.installationId() != QStringLiteral("0123456789abcdef0123456789abcdef"));
    QVERIFY2(LogRecorder::mentions(QStringLiteral("larger than")), LogRecorder::dump());
    QVERIFY(QFileInfo(path).size() < 4096);
    // Kept aside, not deleted: it is the user's data.
    QVERIFY(QFileInfo(path + QStringLiteral(".oversized")).size() > 17 * 1024 * 1024);
}

void TstTumoStore::staleRewriteFilesAreRemoved()
{
    const QString path = m_env->home() + QStringLiteral("/rewrites/store.ini");
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString stale = path + QStringLiteral(".Ab1234");
    const QString fresh = path + QStringLiteral(".Cd5678"); // another process may be writing it now
    const QString other = path + QStringLiteral(".notes");
    for (const QString& file : {stale, fresh, other}) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[General]\ntid=1\n");
    }
    const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
    for (const QString& file : {stale, other}) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    TumoUser::setLInfoSavePath(path);
    AccountProbe<> account;
    account.installationId();
    QVERIFY(!QFile::exists(stale));
    QVERIFY(QFile::exists(fresh));
    QVERIFY(QFile::exists(other));
}

void TstTumoStore::lostTokenKeyIsLogged()
{
    // A token sealed under the Secret Service key while that key cannot be had (a locked keyring).
    QByteArray blob("TUP\x01\x01", 5);
    blob += QByteArray(24 + 16 + 8, '\x5a');
    {
        QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
        raw.setValue(QStringLiteral("tid"), 61);
        raw.setValue(QStringLiteral("token"), blob);
    }
    TumoPlatform::Testing::setKeyringEnabled(false);
    TumoPlatform::Testing::forgetCachedKeys();
    LogRecorder::install();
    LogRecorder::clear();
    AccountProbe<> account;
    QVERIFY(account.m_strToken.isEmpty());
    QVERIFY2(LogRecorder::mentions(QStringLiteral("sealed under the Secret Service key")),
             LogRecorder::dump());

    // The next sign-in falls back to the key file, and says so.
    LogRecorder::clear();
    account.setSession(62, kToken);
    LogRecorder::uninstall();
    TumoPlatform::Testing::setKeyringEnabled(true);
    TumoPlatform::Testing::forgetCachedKeys();
    QVERIFY2(LogRecorder::mentions(QStringLiteral("sealed with the key file")), LogRecorder::dump());
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_strToken, kToken);
}

QTEST_MAIN(TstTumoStore)
#include "tst_tumostore.moc"
