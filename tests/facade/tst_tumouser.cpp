#include "accountprobe.h"
#include "callbackrecorder.h"
#include "testenvironment.h"
#include "tumouser.h"

#include <QtTest>

class TstTumoUser : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void unknownLoginTypeAnswersDefaults();
    void freshObjectHasNoResults_data();
    void freshObjectHasNoResults();
    void apiVersionFollowsServer_data();
    void apiVersionFollowsServer();
    void unknownServerKeepsCallbackAndBaseUrl();
    void environmentOverridesServer_data();
    void environmentOverridesServer();
    void resetCallbackToNullSilencesCallbacks();
    void productIdIsKept();
    void methodMembersNeedTheirLoginType();

private:
    std::unique_ptr<TestEnvironment> m_env;
};

void TstTumoUser::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
}

void TstTumoUser::init()
{
    for (const char* name : {"TUMO_SERVER_PRIMARY", "TUMO_SERVER_PRIMARY_SANDBOX", "TUMO_SERVER_SECONDARY",
                             "TUMO_SERVER_SECONDARY_SANDBOX"})
        qunsetenv(name);
}

void TstTumoUser::unknownLoginTypeAnswersDefaults()
{
    TumoUser user(static_cast<Tumo::LT>(3));
    QCOMPARE(user.init(Tumo::SU_Primary, CallbackRecorder::record, nullptr), false);
    QCOMPARE(user.resetCallback(CallbackRecorder::record, nullptr), false);
    QCOMPARE(user.initResult(), 1);
    QCOMPARE(user.LoginResult(), 1);
    QCOMPARE(user.LoadInfoResult(), 1);
    QCOMPARE(user.UpdateResult(), 1);
    QCOMPARE(user.initErrorCode(), -1);
    QCOMPARE(user.loginErrorcode(), -1);
    QCOMPARE(user.loadInfoErrorCode(), -1);
    QCOMPARE(user.updateErrorCode(), -1);
    user.setProductID(7, QStringLiteral("host"));
    QCOMPARE(user.productID(), 0);
    QVERIFY(!user.valueUnderGuid(QStringLiteral("k"), 5).isValid());
    user.setValueUnderGuid(QStringLiteral("k"), 5);
    QCOMPARE(user.testLogin(), false);
    UserInfo info;
    info.strNickname = QStringLiteral("untouched");
    QCOMPARE(user.getUserInfo(info), false);
    QCOMPARE(info.strNickname, QStringLiteral("untouched"));
    QCOMPARE(user.logout(), false);
    QCOMPARE(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")), false);
    QVERIFY(user.weichatQrCodeImage().isEmpty());
    // No object means no store access at all.
    QVERIFY(!QFile::exists(m_env->defaultStoreFile()));
}

void TstTumoUser::freshObjectHasNoResults_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("account") << int(Tumo::LT_Account);
    QTest::newRow("weixin") << int(Tumo::LT_Weixin);
    QTest::newRow("phone") << int(Tumo::LT_Phone);
}

void TstTumoUser::freshObjectHasNoResults()
{
    QFETCH(int, type);
    TumoUser user(static_cast<Tumo::LT>(type));
    QCOMPARE(user.initResult(), -1);
    QCOMPARE(user.LoginResult(), -1);
    QCOMPARE(user.LoadInfoResult(), -1);
    QCOMPARE(user.UpdateResult(), -1);
    QCOMPARE(user.initErrorCode(), -1);
    QCOMPARE(user.loginErrorcode(), -1);
    QCOMPARE(user.loadInfoErrorCode(), -1);
    QCOMPARE(user.updateErrorCode(), -1);
    QCOMPARE(user.productID(), 0);
    UserInfo info;
    QVERIFY(user.getUserInfo(info));
    QCOMPARE(info.nError, -1);
    QCOMPARE(info.nId, 0);
}

void TstTumoUser::apiVersionFollowsServer_data()
{
    QTest::addColumn<int>("server");
    QTest::addColumn<QString>("version");
    QTest::newRow("primary") << 0 << "v7";
    QTest::newRow("primary sandbox") << 1 << "v7";
    QTest::newRow("secondary") << 2 << "v8";
    QTest::newRow("secondary sandbox") << 3 << "v8";
}

void TstTumoUser::apiVersionFollowsServer()
{
    QFETCH(int, server);
    QFETCH(QString, version);
    AccountProbe<> account;
    QVERIFY(account.init(static_cast<Tumo::ServerURL>(server), nullptr, nullptr));
    QCOMPARE(account.apiVersion(), version);
    QVERIFY(account.m_strBaseUrl.startsWith(QLatin1String("https://")));
}

void TstTumoUser::unknownServerKeepsCallbackAndBaseUrl()
{
    CallbackRecorder first;
    CallbackRecorder second;
    qputenv("TUMO_SERVER_SECONDARY", "https://127.0.0.1:1"); // refused at once, never outside
    AccountProbe<TumoUserInfo> account;
    QVERIFY(account.init(Tumo::SU_Secondary, CallbackRecorder::record, &first));
    const QString secondaryUrl = account.m_strBaseUrl;

    QCOMPARE(account.init(static_cast<Tumo::ServerURL>(4), CallbackRecorder::record, &second), false);
    QCOMPARE(account.m_strBaseUrl, secondaryUrl);
    QCOMPARE(account.apiVersion(), QStringLiteral("v8")); // 4 is not below 2

    // A failing profile load calls back 10: it must reach the user data of the failed init.
    account.reLoadUserInfo();
    QTRY_COMPARE_WITH_TIMEOUT(second.codes.size(), 1, 30000);
    QCOMPARE(second.codes.first(), 10);
    QVERIFY(first.codes.isEmpty());
}

void TstTumoUser::environmentOverridesServer_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("taken");
    QTest::newRow("origin") << QByteArray("https://127.0.0.1:8443") << true;
    QTest::newRow("host name") << QByteArray("https://accounts.test.example") << true;
    QTest::newRow("plain http") << QByteArray("http://127.0.0.1:8443") << false;
    QTest::newRow("trailing slash") << QByteArray("https://127.0.0.1:8443/") << false;
    QTest::newRow("path") << QByteArray("https://127.0.0.1/api") << false;
    QTest::newRow("query") << QByteArray("https://127.0.0.1?x=1") << false;
    QTest::newRow("user") << QByteArray("https://me@127.0.0.1") << false;
    QTest::newRow("no host") << QByteArray("https://") << false;
    QTest::newRow("file") << QByteArray("file:///etc/passwd") << false;
    QTest::newRow("empty") << QByteArray("") << false;
}

void TstTumoUser::environmentOverridesServer()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, taken);
    AccountProbe<> reference;
    reference.init(Tumo::SU_PrimarySandbox, nullptr, nullptr);
    const QString compiledDefault = reference.m_strBaseUrl;

    qputenv("TUMO_SERVER_PRIMARY_SANDBOX", value);
    AccountProbe<> account;
    QVERIFY(account.init(Tumo::SU_PrimarySandbox, nullptr, nullptr));
    QCOMPARE(account.m_strBaseUrl, taken ? QString::fromLatin1(value) : compiledDefault);
    // The other servers keep their defaults.
    account.init(Tumo::SU_Primary, nullptr, nullptr);
    QVERIFY(account.m_strBaseUrl != QString::fromLatin1(value));
}

void TstTumoUser::resetCallbackToNullSilencesCallbacks()
{
    CallbackRecorder log;
    TumoUser user(Tumo::LT_Phone);
    // Nothing listens on port 1: the code request fails in the transfer.
    qputenv("TUMO_SERVER_PRIMARY", "https://127.0.0.1:1");
    QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &log));
    QVERIFY(user.resetCallback(nullptr, nullptr));
    QVERIFY(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    QTRY_COMPARE_WITH_TIMEOUT(user.initResult(), 3, 30000);
    QVERIFY(log.codes.isEmpty());

    QVERIFY(user.resetCallback(CallbackRecorder::record, &log));
    QVERIFY(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    QTRY_COMPARE_WITH_TIMEOUT(log.codes.size(), 1, 30000);
    QCOMPARE(log.codes.first(), 10);
    QCOMPARE(log.userData.first(), static_cast<void*>(&log));
}

void TstTumoUser::productIdIsKept()
{
    TumoUser user(Tumo::LT_Account);
    user.setProductID(42, QStringLiteral("Host"));
    QCOMPARE(user.productID(), 42);
}

void TstTumoUser::methodMembersNeedTheirLoginType()
{
    TumoUser account(Tumo::LT_Account);
    QCOMPARE(account.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")), false);
    QCOMPARE(account.login(QStringLiteral("123456")), false);
    QVERIFY(account.weichatQrCodeImage().isEmpty());
    account.reloadQrcode(); // no object of the kind: nothing happens
    QCOMPARE(account.initResult(), -1);
}

QTEST_MAIN(TstTumoUser)
#include "tst_tumouser.moc"
