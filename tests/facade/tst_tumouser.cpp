/*
 * Checks the public TumoUser facade from outside: what it answers when the login type or the
 * server is unknown, when a member does not belong to the login type, and when the callback is
 * swapped or removed. The tests share one environment and one local HTTPS server, and init points
 * the library back at that server before each run. Negative tests combine the return value and
 * result code with an empty request log and an empty CallbackRecorder, after a short wait in which
 * a stray request or callback could still show. The last table ties the public enumerators to
 * their numbers.
 */
#include "accountprobe.h"
#include "callbackrecorder.h"
#include "endpoints.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumouser.h"

#include <QtTest>

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name without the ending, which then runs once per row.
class tst_TumoUser : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void unknownLoginTypeAnswersDefaults();
    void freshObjectHasNoResults_data();
    void freshObjectHasNoResults();
    void unknownServerKeepsCallbackAndBaseUrl();
    void resetCallbackToNullSilencesCallbacks();
    void wrongLoginTypeAnswersDefault_data();
    void wrongLoginTypeAnswersDefault();
    void unknownServer_data();
    void unknownServer();
    void publicNumbers_data();
    void publicNumbers();

private:
    // Members are destroyed in reverse order, so the server goes down before the environment it
    // was started in.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

// A failed check here makes Qt Test run no test function at all, so the tests may rely on m_server
// being started.
void tst_TumoUser::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
}

// Runs before each test function and each data row. resetCallbackToNullSilencesCallbacks leaves
// TUMO_SERVER_PRIMARY at a dead port, yet the Weixin rows after it wait for requests on m_server,
// so the address has to be set again each time.
void tst_TumoUser::init()
{
    // The fixture everywhere; a test that needs another server sets it.
    m_server->exportToLibraryEnvironment();
    m_server->clearRequests();
}

// The LT values run from 0 to 2, so 3 is the first one without a login behind it. The four results
// then answer a plain 1, not the -1 of a fresh object. In the initResult group 1 has no name,
// while elsewhere it equals LR_KeptProfile, LIR_NetworkError and UR_NoRecord.
void tst_TumoUser::unknownLoginTypeAnswersDefaults()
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
    // The setter is silently dropped: productID stays 0, not 7.
    user.setProductID(7, QStringLiteral("host"));
    QCOMPARE(user.productID(), 0);
    QVERIFY(!user.valueUnderGuid(QStringLiteral("k"), 5).isValid());
    // This write has no return value to check. Its lack of effect shows in the missing store file
    // at the end.
    user.setValueUnderGuid(QStringLiteral("k"), 5);
    QCOMPARE(user.testLogin(), false);
    UserInfo info;
    // Filled beforehand, so that a getUserInfo that answered false but still wrote to the struct
    // would be noticed.
    info.strNickname = QStringLiteral("untouched");
    QCOMPARE(user.getUserInfo(info), false);
    QCOMPARE(info.strNickname, QStringLiteral("untouched"));
    QCOMPARE(user.logout(), false);
    QCOMPARE(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")), false);
    QVERIFY(user.weichatQrCodeImage().isEmpty());
    // No object means no store access at all.
    QVERIFY(!QFile::exists(m_env->defaultStoreFile()));
}

void tst_TumoUser::freshObjectHasNoResults_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("account") << int(Tumo::LT_Account);
    QTest::newRow("weixin") << int(Tumo::LT_Weixin);
    QTest::newRow("phone") << int(Tumo::LT_Phone);
}

// init is not called here, so the values are those of construction alone. The results are compared
// as int because the facade hands them out as int.
void tst_TumoUser::freshObjectHasNoResults()
{
    QFETCH(int, type);
    TumoUser user(static_cast<Tumo::LT>(type));
    QCOMPARE(user.initResult(), int(Tumo::IR_None));
    QCOMPARE(user.LoginResult(), int(Tumo::LR_None));
    QCOMPARE(user.LoadInfoResult(), int(Tumo::LIR_None));
    QCOMPARE(user.UpdateResult(), int(Tumo::UR_None));
    QCOMPARE(user.initErrorCode(), -1);
    QCOMPARE(user.loginErrorcode(), -1);
    QCOMPARE(user.loadInfoErrorCode(), -1);
    QCOMPARE(user.updateErrorCode(), -1);
    QCOMPARE(user.productID(), 0);
    UserInfo info;
    // For a known login type the answer is true even before init, so true does not mean that a
    // profile has loaded. The nError of -1 and the nId of 0 tell that.
    QVERIFY(user.getUserInfo(info));
    QCOMPARE(info.nError, -1);
    QCOMPARE(info.nId, 0);
}

// An init with an unknown server returns false but is not without effect: the base URL of the
// earlier init stays, while the callback and its user data are replaced by the new ones.
void tst_TumoUser::unknownServerKeepsCallbackAndBaseUrl()
{
    CallbackRecorder first;
    CallbackRecorder second;
    qputenv("TUMO_SERVER_SECONDARY", "https://127.0.0.1:1"); // refused at once, never outside
    AccountProbe<TumoUserInfo> account;
    // The secondary address must be in the environment before this call, since the base URL is
    // settled by the time init returns.
    QVERIFY(account.init(Tumo::SU_Secondary, CallbackRecorder::record, &first));
    const QString secondaryUrl = account.m_strBaseUrl;

    QCOMPARE(account.init(static_cast<Tumo::ServerURL>(4), CallbackRecorder::record, &second), false);
    QCOMPARE(account.m_strBaseUrl, secondaryUrl);
    QCOMPARE(account.apiVersion(), QStringLiteral("v8")); // 4 is not below 2

    // A failing profile load calls back 10: it must reach the user data of the failed init.
    account.reLoadUserInfo();
    QTRY_COMPARE_WITH_TIMEOUT(second.codes.size(), 1, 30000);
    QCOMPARE(second.codes.first(), int(Tumo::CB_NetworkError));
    // Had the failed init left the earlier registration in place, the code would have landed here.
    QVERIFY(first.codes.isEmpty());
}

// The same failing request runs twice, first without and then with a callback. The second half
// proves that the silence of the first came from the null callback and not from a request that
// reports nothing.
void tst_TumoUser::resetCallbackToNullSilencesCallbacks()
{
    CallbackRecorder log;
    TumoUser user(Tumo::LT_Phone);
    // Nothing listens on port 1: the code request fails in the transfer.
    qputenv("TUMO_SERVER_PRIMARY", "https://127.0.0.1:1");
    QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &log));
    QVERIFY(user.resetCallback(nullptr, nullptr));
    QVERIFY(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    // With no callback to wait for, the result itself tells when the transfer has failed.
    QTRY_COMPARE_WITH_TIMEOUT(user.initResult(), int(Tumo::IR_NetworkError), 30000);
    QVERIFY(log.codes.isEmpty());

    QVERIFY(user.resetCallback(CallbackRecorder::record, &log));
    QVERIFY(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    QTRY_COMPARE_WITH_TIMEOUT(log.codes.size(), 1, 30000);
    QCOMPARE(log.codes.first(), int(Tumo::CB_NetworkError));
    // The user data pointer comes back unchanged, which lets a host find its own object in a plain
    // function callback.
    QCOMPARE(log.userData.first(), static_cast<void*>(&log));
}

void tst_TumoUser::wrongLoginTypeAnswersDefault_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("member");
    // Each member is paired with the types that do not support it, plus the unknown type 3. That
    // leaves out phone for the code members and Weixin for the QR members, giving 12 rows.
    const QList<QPair<QString, QList<int>>> members{
        {"getAuthCode", {Tumo::LT_Account, Tumo::LT_Weixin, 3}},
        {"login", {Tumo::LT_Account, Tumo::LT_Weixin, 3}},
        {"reloadQrcode", {Tumo::LT_Account, Tumo::LT_Phone, 3}},
        {"weichatQrCodeImage", {Tumo::LT_Account, Tumo::LT_Phone, 3}},
    };
    // Indexed by the LT number, so the order must follow the enumeration: type 1 with login
    // becomes the row "login on weixin".
    const QStringList typeNames{"account", "weixin", "phone", "unknown type"};
    for (const auto& member : members) {
        for (int type : member.second)
            QTest::addRow("%s on %s", qPrintable(member.first), qPrintable(typeNames.at(type)))
                << type << member.first;
    }
}

void tst_TumoUser::wrongLoginTypeAnswersDefault()
{
    QFETCH(int, type);
    QFETCH(QString, member);
    // Served, so that a request that wrongly left would arrive and answer.
    m_server->setResponse(kQrCode, TestHttpsServer::json("{}"));
    CallbackRecorder calls;
    TumoUser user(static_cast<Tumo::LT>(type));
    // The answer is not checked because it depends on the type: the unknown type answers false
    // here, a known one does not.
    user.init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    // A QR login's init sends the first QR request itself; its answer (an empty object) changes nothing.
    if (type == Tumo::LT_Weixin)
        QVERIFY(m_server->waitForRequests(kQrCode, 1));
    // Drops the first QR request of a Weixin login, so that anything logged from here on was sent
    // by the member under test.
    m_server->clearRequests();
    // Remembered and not written as a constant, because the value differs by type: 1 for the
    // unknown type, an IR value for the others.
    const int initResult = user.initResult();

    if (member == "getAuthCode")
        QCOMPARE(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")), false);
    else if (member == "login")
        QCOMPARE(user.login(QStringLiteral("123456")), false);
    else if (member == "reloadQrcode")
        user.reloadQrcode();
    else
        QVERIFY(user.weichatQrCodeImage().isEmpty());
    // Keeps the event loop running long enough for a wrongly sent request to reach the server and
    // be answered.
    QTest::qWait(100);
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(calls.codes.isEmpty());
    QCOMPARE(user.initResult(), initResult);
}

void tst_TumoUser::unknownServer_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("server");
    QTest::addColumn<bool>("initAnswer");
    QTest::addColumn<int>("initResult");
    // The valid servers are 0 to 3, so 4 and -1 lie just outside at either end.
    for (int server : {4, -1}) {
        QTest::addRow("account, %d", server)
            << int(Tumo::LT_Account) << server << false << int(Tumo::IR_None);
        QTest::addRow("phone, %d", server)
            << int(Tumo::LT_Phone) << server << false << int(Tumo::IR_NoServer);
        // The QR login answers true even without a server, so the missing server shows only in
        // initResult. The account login is the other way round: false, with the result left at
        // IR_None.
        QTest::addRow("weixin, %d", server)
            << int(Tumo::LT_Weixin) << server << true << int(Tumo::IR_NoServer);
    }
}

void tst_TumoUser::unknownServer()
{
    QFETCH(int, type);
    QFETCH(int, server);
    QFETCH(bool, initAnswer);
    QFETCH(int, initResult);
    CallbackRecorder calls;
    TumoUser user(static_cast<Tumo::LT>(type));
    QCOMPARE(user.init(static_cast<Tumo::ServerURL>(server), CallbackRecorder::record, &calls), initAnswer);
    QCOMPARE(user.initResult(), initResult);
    QTest::qWait(50);
    QVERIFY(m_server->requests().isEmpty()); // the QR login asks for nothing
    QVERIFY(calls.codes.isEmpty());
    // Only the phone login can ask for an auth code. For the other types getAuthCode answers false
    // in any case, which would prove nothing about the server.
    if (type != Tumo::LT_Phone)
        return;
    // Without a base URL nothing is sent: the request is refused with the same result.
    QCOMPARE(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")), false);
    QCOMPARE(user.initResult(), int(Tumo::IR_NoServer));
    QTest::qWait(50);
    QVERIFY(calls.codes.isEmpty());
    QVERIFY(m_server->requests().isEmpty());
}

// The numbers of the public enumerations, pinned in this one table: hosts compare callback codes and
// results as plain ints, and hosts built against an earlier version keep their numbers. Every other
// test uses the names.
void tst_TumoUser::publicNumbers_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("number");
    QTest::newRow("LT_Account") << int(Tumo::LT_Account) << 0;
    QTest::newRow("LT_Weixin") << int(Tumo::LT_Weixin) << 1;
    QTest::newRow("LT_Phone") << int(Tumo::LT_Phone) << 2;

    QTest::newRow("SU_Primary") << int(Tumo::SU_Primary) << 0;
    QTest::newRow("SU_PrimarySandbox") << int(Tumo::SU_PrimarySandbox) << 1;
    QTest::newRow("SU_Secondary") << int(Tumo::SU_Secondary) << 2;
    QTest::newRow("SU_SecondarySandbox") << int(Tumo::SU_SecondarySandbox) << 3;

    QTest::newRow("PX_System") << int(Tumo::PX_System) << 0;
    QTest::newRow("PX_None") << int(Tumo::PX_None) << 1;
    QTest::newRow("PX_Explicit") << int(Tumo::PX_Explicit) << 2;

    // The callback numbers have gaps: 0, 8, 9 and 11 have no row. A new code must not renumber its
    // neighbours.
    QTest::newRow("CB_AuthCodeRefused") << int(Tumo::CB_AuthCodeRefused) << -1;
    QTest::newRow("CB_QrCodeReady") << int(Tumo::CB_QrCodeReady) << 1;
    QTest::newRow("CB_QrCodeStale") << int(Tumo::CB_QrCodeStale) << 2;
    QTest::newRow("CB_LoggedIn") << int(Tumo::CB_LoggedIn) << 3;
    QTest::newRow("CB_PhoneLoginRefused") << int(Tumo::CB_PhoneLoginRefused) << 4;
    QTest::newRow("CB_AuthCodeSent") << int(Tumo::CB_AuthCodeSent) << 5;
    QTest::newRow("CB_UserInfoLoaded") << int(Tumo::CB_UserInfoLoaded) << 6;
    QTest::newRow("CB_UpdateAccepted") << int(Tumo::CB_UpdateAccepted) << 7;
    QTest::newRow("CB_NetworkError") << int(Tumo::CB_NetworkError) << 10;
    QTest::newRow("CB_UpdateNetworkError") << int(Tumo::CB_UpdateNetworkError) << 12;
    QTest::newRow("CB_TestLoginFailed") << int(Tumo::CB_TestLoginFailed) << 101;
    QTest::newRow("CB_TestLoginSucceeded") << int(Tumo::CB_TestLoginSucceeded) << 102;

    // Each result group counts for itself, so equal names do not mean equal numbers: a missing
    // server is 2 here, 6 for the login, 4 for the profile load and 5 for the update. A number has
    // meaning only together with the getter it came from.
    QTest::newRow("IR_None") << int(Tumo::IR_None) << -1;
    QTest::newRow("IR_Done") << int(Tumo::IR_Done) << 0;
    QTest::newRow("IR_NoServer") << int(Tumo::IR_NoServer) << 2;
    QTest::newRow("IR_NetworkError") << int(Tumo::IR_NetworkError) << 3;
    QTest::newRow("IR_ReplyError") << int(Tumo::IR_ReplyError) << 4;
    QTest::newRow("IR_Refused") << int(Tumo::IR_Refused) << 5;
    QTest::newRow("IR_QrNoKey") << int(Tumo::IR_QrNoKey) << 6;
    QTest::newRow("IR_QrNoLink") << int(Tumo::IR_QrNoLink) << 7;
    QTest::newRow("IR_QrImageNetworkError") << int(Tumo::IR_QrImageNetworkError) << 8;
    QTest::newRow("IR_QrImageEmpty") << int(Tumo::IR_QrImageEmpty) << 9;

    QTest::newRow("LR_None") << int(Tumo::LR_None) << -1;
    QTest::newRow("LR_SignedIn") << int(Tumo::LR_SignedIn) << 0;
    QTest::newRow("LR_KeptProfile") << int(Tumo::LR_KeptProfile) << 1;
    QTest::newRow("LR_NetworkError") << int(Tumo::LR_NetworkError) << 2;
    QTest::newRow("LR_ReplyError") << int(Tumo::LR_ReplyError) << 3;
    QTest::newRow("LR_NotConfirmed") << int(Tumo::LR_NotConfirmed) << 4;
    QTest::newRow("LR_PhoneRefused") << int(Tumo::LR_PhoneRefused) << 5;
    QTest::newRow("LR_NoServer") << int(Tumo::LR_NoServer) << 6;

    QTest::newRow("LIR_None") << int(Tumo::LIR_None) << -1;
    QTest::newRow("LIR_Loaded") << int(Tumo::LIR_Loaded) << 0;
    QTest::newRow("LIR_NetworkError") << int(Tumo::LIR_NetworkError) << 1;
    QTest::newRow("LIR_ReplyError") << int(Tumo::LIR_ReplyError) << 2;
    QTest::newRow("LIR_Refused") << int(Tumo::LIR_Refused) << 3;
    QTest::newRow("LIR_NoServer") << int(Tumo::LIR_NoServer) << 4;

    QTest::newRow("UR_None") << int(Tumo::UR_None) << -1;
    QTest::newRow("UR_Accepted") << int(Tumo::UR_Accepted) << 0;
    QTest::newRow("UR_NoRecord") << int(Tumo::UR_NoRecord) << 1;
    QTest::newRow("UR_NetworkError") << int(Tumo::UR_NetworkError) << 2;
    QTest::newRow("UR_ReplyError") << int(Tumo::UR_ReplyError) << 3;
    QTest::newRow("UR_Refused") << int(Tumo::UR_Refused) << 4;
    QTest::newRow("UR_NoServer") << int(Tumo::UR_NoServer) << 5;
}

// One comparison per row, so a moved number fails under the name of its enumerator. A new
// enumerator is unchecked until it gets a row in the table.
void tst_TumoUser::publicNumbers()
{
    QFETCH(int, value);
    QFETCH(int, number);
    QCOMPARE(value, number);
}

// Generates main with an application object, whose event loop the asynchronous replies need. The
// moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_MAIN(tst_TumoUser)
#include "tst_tumouser.moc"
