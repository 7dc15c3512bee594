#include "account/tumostore.h"
#include "accountprobe.h"
#include "testenvironment.h"
#include "tumouser.h"

#include <QtTest>

#include <sys/stat.h>

namespace {

const QString kToken = QStringLiteral("tok3n-Secret_value~42");

void ignoreLogLine(char*) {}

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
    TumoUser::setLogoutCallBack(ignoreLogLine);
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
    TumoUser::setLogoutCallBack(nullptr);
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

QTEST_MAIN(TstTumoStore)
#include "tst_tumostore.moc"
