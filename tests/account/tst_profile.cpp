/*
 * Runs the profile load and the test login of an AccountProbe against a local HTTPS fixture and
 * checks the user record, result codes, callbacks, log lines and stored values that each reply
 * leaves behind. One environment and one server serve the whole run, while the request list, the
 * profile answer and the log are reset before each test or data row. A typical test signs an
 * account in through signedIn, sets a reply, starts a load, then spins the event loop until the
 * callback recorder or the download shows its end. Nothing here empties the store between tests,
 * so test functions use t_ids of their own and signedIn overwrites the reply and expiry its
 * account had.
 */
#include "account/tumostore.h"
#include "accountprobe.h"
#include "binaryjsonwriter.h"
#include "callbackrecorder.h"
#include "endpoints.h"
#include "logrecorder.h"
#include "replywait.h"
#include "testenvironment.h"
#include "testhttpsserver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <limits>

namespace {

// tokenNeverLeavesMemoryInClear searches log lines and files for exactly this text, so a value
// that could turn up there by chance would make that test fail for no reason.
const QString kToken = QStringLiteral("profile-Token_9");

// The third list entry, 7, is no object and has to be skipped, which is why tests expect two
// third-party accounts. The expiry lies far in the future, so a test login still passes after this
// reply has been stored. Some tests derive other replies by replacing "Nick", "Road 1" or the
// expiry digits in this text; if one of these went missing, the derived reply would silently equal
// this one.
const QByteArray kFullProfile = R"({"error":0,
    "session":{"type":"phone","expire":4102444800},
    "email":"a@b.example","phone_country_code":"86","phone_number":"13800000000","has_password":true,
    "3rdparty":[{"platform":"weixin","platform_account_id":"wx1","name":"Wei"},
                {"platform":"other","platform_account_id":"o2","name":"Oh"}, 7],
    "picture":"iVBORw0KGgo=","nickname":"Nick","family_name":"Fam","given_name":"Giv","gender":2,
    "birthdate":"2000-01-02","country_code":"CN","address":"Road 1"})";

// A profile reply whose nickname is text bytes long, text repeated.
QByteArray profileWithNickname(const QByteArray& text, int bytes)
{
    // Only whole copies of text are appended, so a multi-byte character is never cut in half; the
    // result can be shorter than bytes when the length does not divide evenly. The callers' sizes
    // do: 300 * 1024 bytes are 153600 copies of a two-byte character.
    QByteArray nickname;
    // An empty text would never end this loop.
    while (nickname.size() + text.size() <= bytes)
        nickname += text;
    // The nickname goes in unescaped, so text must hold no quote, backslash or control character.
    // The JSON around it adds 72 bytes.
    return R"({"error":0,"session":{"type":"phone","expire":4102444800},"nickname":")" + nickname + R"("})";
}

} // namespace

// QtTest finds the private slots by name: a slot ending in _data fills the table for the test of
// the same name, and init and cleanup run around each row, not just around each function. Rows of
// one test therefore share the store and the t_id, but not the log or the list of requests.
class tst_Profile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void testLoginNeedsStoredSession_data();
    void testLoginNeedsStoredSession();
    void testLoginWithExpiredSession_data();
    void testLoginWithExpiredSession();
    void testLoginWithValidSession();
    void testLoginOffline_data();
    void testLoginOffline();
    void failedLoadWithoutTestLogin_data();
    void failedLoadWithoutTestLogin();
    void fullReplyFillsRecord();
    void fieldReading_data();
    void fieldReading();
    void refusedReply_data();
    void refusedReply();
    void replyWithoutSessionKeepsExpiry();
    void thirdPartyListRules();
    void emptyObjectEndsTestLogin();
    void newerLoadAnswersPendingTestLogin();
    void reloadClearsAtOnce();
    void onlyValidReplyIsKept_data();
    void onlyValidReplyIsKept();
    void testLoginWithFarExpiry_data();
    void testLoginWithFarExpiry();
    void redirectedReplyIsNotTaken();
    void oversizedPictureIsDropped();
    void trickledReplyEndsTestLogin();
    void copiesAreIndependent();
    void tokenNeverLeavesMemoryInClear();
    void storeIsRewrittenOnlyForChanges_data();
    void storeIsRewrittenOnlyForChanges();
#ifdef TUMO_STORE_WRITER // the INI store's file; the registry has no copy of its own to go stale
    void otherProcessWriteIsSeenAndKept_data();
    void otherProcessWriteIsSeenAndKept();
#endif
    void oversizedProfileIsNotKept_data();
    void oversizedProfileIsNotKept();
#ifndef Q_OS_WIN // the INI store's size limit
    void fullStoreStillTakesTheExpiry();
#endif

private:
    // An account signed in as tid with a stored expiry, pointed at the fixture.
    std::unique_ptr<AccountProbe<>> signedIn(qint64 tid, qint64 expire, CallbackRecorder* calls);

    // Declared before the server and so destroyed after it: the environment outlasts the fixture
    // that runs within it.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

void tst_Profile::initTestCase()
{
    // The environment comes first, and the server is running before its settings are exported to
    // the library. When start fails, QVERIFY leaves this function and QtTest runs none of the
    // tests.
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    LogRecorder::install();
}

void tst_Profile::cleanupTestCase()
{
    LogRecorder::uninstall();
}

// Also after a failed check: the next test runs with the production limits and the default store.
void tst_Profile::cleanup()
{
    // The second number is the whole-transfer limit that trickledReplyEndsTestLogin cuts to 1000
    // ms, and the save path is what fullStoreStillTakesTheExpiry moves. Either one left in place
    // would change how later tests load or where they store.
    TumoCurlDownload::Testing::setTimeLimits(10000, 60000);
    TumoUser::setLInfoSavePath(QString());
}

void tst_Profile::init()
{
    // Tests count requests from zero and many look for log lines by content, so leftovers of an
    // earlier row could make a check pass or fail wrongly. A test that needs another answer than
    // the full profile sets it after this has run.
    m_server->clearRequests();
    m_server->setResponse(kProfile, TestHttpsServer::json(kFullProfile));
    LogRecorder::clear();
}

// The account keeps the calls pointer, so the recorder has to outlive it; the tests declare the
// recorder first, and locals are destroyed in reverse order. An expire of 0 stands for no stored
// expiry, which testLogin refuses but a plain load accepts.
std::unique_ptr<AccountProbe<>> tst_Profile::signedIn(qint64 tid, qint64 expire, CallbackRecorder* calls)
{
    auto account = std::make_unique<AccountProbe<>>();
    account->init(Tumo::SU_Primary, CallbackRecorder::record, calls);
    // The session has to be set before the values below: those written with true belong to the
    // signed-in account and go under its t_id, as in "44/userinfo", while false addresses a value
    // shared by the whole store.
    account->setSession(tid, kToken);
    account->setStoreValue(QStringLiteral("userinfo"), QString(), true);
    // Removes the expiry with an invalid QVariant instead of storing 0, so that nothing from an
    // earlier row with the same t_id is left.
    if (expire)
        account->setStoreValue(QStringLiteral("expire"), expire, true);
    else
        account->setStoreValue(QStringLiteral("expire"), QVariant(), true);
    return account;
}

// Each row takes away one of the three things a test login needs and leaves the other two in
// place, so a check that is dropped shows up in its own row.
void tst_Profile::testLoginNeedsStoredSession_data()
{
    QTest::addColumn<qint64>("tid");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("withExpire");
    QTest::newRow("no t_id") << qint64(0) << kToken << true;
    QTest::newRow("no token") << qint64(11) << QString() << true;
    QTest::newRow("no stored expire") << qint64(12) << kToken << false;
}

void tst_Profile::testLoginNeedsStoredSession()
{
    QFETCH(qint64, tid);
    QFETCH(QString, token);
    QFETCH(bool, withExpire);
    CallbackRecorder calls;
    AccountProbe<> account;
    account.init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    // Set directly instead of through setSession, which lets a row have a token without a t_id or
    // a t_id without a token.
    account.m_nTid = tid;
    account.m_strToken = token;
    account.setStoreValue(QStringLiteral("expire"),
                          withExpire ? QVariant(QDateTime::currentSecsSinceEpoch() + 3600) : QVariant(),
                          true);
    LogRecorder::clear();
    QCOMPARE(account.testLogin(), false);
    // A started test login sends its request from the event loop, so the loop has to run for a
    // moment before an empty request list proves anything.
    QTest::qWait(20);
    QVERIFY(LogRecorder::lines().isEmpty());
    QCOMPARE(m_server->requests().size(), 0);
    QVERIFY(calls.codes.isEmpty());
}

// The second row fixes the boundary: an expiry equal to the current second already counts as
// expired. Time passing between here and the call only makes it older, so the row cannot turn
// valid.
void tst_Profile::testLoginWithExpiredSession_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::newRow("past") << qint64(-3600);
    QTest::newRow("exactly now") << qint64(0);
}

void tst_Profile::testLoginWithExpiredSession()
{
    QFETCH(qint64, offset);
    CallbackRecorder calls;
    const qint64 expire = QDateTime::currentSecsSinceEpoch() + offset;
    auto account = signedIn(21, expire, &calls);
    LogRecorder::clear();
    QCOMPARE(account->testLogin(), false);
    // Built with the same Qt date format as the log line. The comparison below is with the whole
    // list, so a refused test login logs this line and no other.
    const QString line =
        QStringLiteral("date expire %1").arg(QDateTime::fromSecsSinceEpoch(expire).toString(Qt::TextDate));
    QCOMPARE(LogRecorder::lines(), QStringList{line});
    QTest::qWait(20);
    QVERIFY(calls.codes.isEmpty());
    QCOMPARE(m_server->requests().size(), 0);
    // The expired session is left as it is.
    QCOMPARE(account->m_nTid, 21);
    // A second account object reads the store as a restarted program would, which shows that t_id
    // and token were left there and not just in memory.
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 21);
    QCOMPARE(restarted.m_strToken, kToken);
}

void tst_Profile::testLoginWithValidSession()
{
    CallbackRecorder calls;
    auto account = signedIn(31, QDateTime::currentSecsSinceEpoch() + 3600, &calls);
    LogRecorder::clear();
    QVERIFY(account->testLogin());
    // The request leaves from the event loop, not from inside testLogin.
    QCOMPARE(m_server->requests().size(), 0);
    // No download object exists yet either. Tests that want to watch the transfer of a test login
    // must therefore wait for the request before they touch m_pInfoDownload.
    QVERIFY(!account->m_pInfoDownload);
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_TestLoginSucceeded});
    QCOMPARE(account->loginResult(), int(Tumo::LR_SignedIn));
    QCOMPARE(account->initResult(), int(Tumo::IR_Done));
    QCOMPARE(account->loadInfoResult(), int(Tumo::LIR_Loaded));
    // The log names the t_id and the installation id but puts a fixed placeholder where the token
    // would be.
    QVERIFY(LogRecorder::contains(
        QStringLiteral("TID:31 Toker:<token> usrID %1").arg(account->installationId())));
    QVERIFY(LogRecorder::contains(QStringLiteral("User info load succeed. test log ? 1")));
    QVERIFY(LogRecorder::contains(QStringLiteral("test login succeed.")));
    QCOMPARE(account->m_userInfo.nId, 31);
}

// Three outcomes of a test login whose request fails. A readable kept profile still signs in,
// though as LR_KeptProfile. Without one the login ends as a network error. A kept copy that cannot
// be parsed ends it as a reply error, with the login result left at LR_None.
void tst_Profile::testLoginOffline_data()
{
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<int>("callback");
    QTest::addColumn<int>("loginResult");
    QTest::addColumn<int>("loadInfoResult");
    QTest::addColumn<QStringList>("logged");
    QTest::newRow("kept profile") << kFullProfile << int(Tumo::CB_TestLoginSucceeded)
                                  << int(Tumo::LR_KeptProfile) << int(Tumo::LIR_Loaded)
                                  << QStringList{"User info load failed, use local info",
                                                 "test login succeed."};
    QTest::newRow("nothing kept") << QByteArray() << int(Tumo::CB_TestLoginFailed)
                                  << int(Tumo::LR_NetworkError) << int(Tumo::LIR_None)
                                  << QStringList{"User info load failed, test login"};
    QTest::newRow("kept copy is no json") << QByteArray("not json") << int(Tumo::CB_TestLoginFailed)
                                          << int(Tumo::LR_None) << int(Tumo::LIR_ReplyError)
                                          << QStringList{"User info load failed, use local info",
                                                         "User info load failed, reply error test log ? 1"};
}

void tst_Profile::testLoginOffline()
{
    QFETCH(QByteArray, kept);
    QFETCH(int, callback);
    QFETCH(int, loginResult);
    QFETCH(int, loadInfoResult);
    QFETCH(QStringList, logged);
    // The body is valid JSON with an error number, but the status is 503. The results expected
    // here are those of a network failure, not LIR_Refused, so the body of a failed request must
    // not be read as an answer.
    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":1})", 503));
    CallbackRecorder calls;
    auto account = signedIn(41, QDateTime::currentSecsSinceEpoch() + 3600, &calls);
    account->setStoreValue(QStringLiteral("userinfo"), kept, true);
    QVERIFY(account->testLogin());
    QTRY_COMPARE(calls.codes, QList<int>{callback});
    QCOMPARE(account->loginResult(), loginResult);
    QCOMPARE(account->loadInfoResult(), loadInfoResult);
    for (const QString& line : logged)
        QVERIFY2(LogRecorder::contains(line), qPrintable(line));
    // The pending mark has to be gone after success and failure alike, or a later ordinary load
    // would still count as the answer to this test login.
    QCOMPARE(account->m_bTestLogin, false);
    if (callback == Tumo::CB_TestLoginSucceeded)
        QCOMPARE(account->m_userInfo.strNickname, QStringLiteral("Nick"));
}

// The same three stores as in testLoginOffline, with different ends: with nothing kept the load
// result is LIR_NetworkError here but LIR_None there, and a broken copy triggers no callback at
// all outside a test login.
void tst_Profile::failedLoadWithoutTestLogin_data()
{
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<int>("loadInfoResult");
    QTest::addColumn<QList<int>>("callbacks");
    QTest::newRow("kept profile") << kFullProfile << int(Tumo::LIR_Loaded)
                                  << QList<int>{Tumo::CB_UserInfoLoaded};
    QTest::newRow("nothing kept") << QByteArray() << int(Tumo::LIR_NetworkError)
                                  << QList<int>{Tumo::CB_NetworkError};
    QTest::newRow("kept copy is no json")
        << QByteArray("{broken") << int(Tumo::LIR_ReplyError) << QList<int>{};
}

void tst_Profile::failedLoadWithoutTestLogin()
{
    QFETCH(QByteArray, kept);
    QFETCH(int, loadInfoResult);
    QFETCH(QList<int>, callbacks);
    m_server->setResponse(kProfile, TestHttpsServer::json("gone", 404));
    CallbackRecorder calls;
    auto account = signedIn(42, 0, &calls);
    account->setStoreValue(QStringLiteral("userinfo"), kept, true);
    account->reLoadUserInfo();
    // Waits for the download and not for a callback, because the row with the broken copy expects
    // none and would otherwise run into the timeout.
    QVERIFY(waitForReply(account->m_pInfoDownload));
    QCOMPARE(account->loadInfoResult(), loadInfoResult);
    QCOMPARE(calls.codes, callbacks);
    QCOMPARE(account->loginResult(), int(Tumo::LR_None));
}

void tst_Profile::fullReplyFillsRecord()
{
    CallbackRecorder calls;
    // This t_id is larger than 2147483647, the largest signed 32-bit number, so cutting it to an
    // int anywhere between session and record would show in the nId check. The reply itself
    // carries no id: nId comes from the session.
    auto account = signedIn(Q_INT64_C(3000000000), 0, &calls);
    account->reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    UserInfo info;
    QVERIFY(account->getUserInfo(info));
    QCOMPARE(info.strType, QStringLiteral("phone"));
    QCOMPARE(info.nExpire, Q_INT64_C(4102444800));
    QCOMPARE(info.strEmail, QStringLiteral("a@b.example"));
    QCOMPARE(info.strPhoneCountryCode, QStringLiteral("86"));
    QCOMPARE(info.strPhoneNumber, QStringLiteral("13800000000"));
    QCOMPARE(info.bHasPassword, true);
    QCOMPARE(info.lst3rdParty.size(), 2);
    QCOMPARE(info.lst3rdParty.at(0).strPlatform, QStringLiteral("weixin"));
    QCOMPARE(info.lst3rdParty.at(0).strPlatformAccountId, QStringLiteral("wx1"));
    QCOMPARE(info.lst3rdParty.at(1).strName, QStringLiteral("Oh"));
    QCOMPARE(info.baPicture, QByteArray::fromHex("89504e470d0a1a0a"));
    QCOMPARE(info.strNickname, QStringLiteral("Nick"));
    QCOMPARE(info.strFamilyName, QStringLiteral("Fam"));
    QCOMPARE(info.strGivenName, QStringLiteral("Giv"));
    QCOMPARE(info.nGender, 2);
    QCOMPARE(info.strBirthdate, QStringLiteral("2000-01-02"));
    QCOMPARE(info.strCountryCode, QStringLiteral("CN"));
    QCOMPARE(info.strAddress, QStringLiteral("Road 1"));
    QCOMPARE(info.nId, Q_INT64_C(3000000000));
    QCOMPARE(info.nError, 0);
    // signedIn stored no expiry here, so this value can only have come from the reply.
    QCOMPARE(account->storedExpire(), Q_INT64_C(4102444800));
}

void tst_Profile::fieldReading_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("expire");
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<int>("gender");
    QTest::addColumn<bool>("hasPassword");
    // A fractional expiry goes to the nearest second: 1700000000.6 becomes 1700000001, and the
    // next row's 1700000000.4 becomes 1700000000. Text made of digits is read as a number, while
    // words and numbers beyond 64 bits, such as 1e300, give 0.
    QTest::newRow("expire rounded up")
        << QByteArray(R"({"error":0,"session":{"type":"t","expire":1700000000.6}})") << qint64(1700000001)
        << QByteArray() << QString() << 0 << false;
    QTest::newRow("expire rounded down")
        << QByteArray(R"({"error":0,"session":{"type":"t","expire":1700000000.4}})") << qint64(1700000000)
        << QByteArray() << QString() << 0 << false;
    QTest::newRow("expire as digits") << QByteArray(R"({"error":0,"session":{"expire":"1800000000"}})")
                                      << qint64(1800000000) << QByteArray() << QString() << 0 << false;
    QTest::newRow("expire as words") << QByteArray(R"({"error":0,"session":{"expire":"soon"}})") << qint64(0)
                                     << QByteArray() << QString() << 0 << false;
    QTest::newRow("expire huge") << QByteArray(R"({"error":0,"session":{"expire":1e300}})") << qint64(0)
                                 << QByteArray() << QString() << 0 << false;
    // The \n is a JSON escape, so the decoded text holds a star and a line break. With both
    // skipped, "aGVs" gives "hel" and "bG8" gives "lo".
    QTest::newRow("picture with foreign characters")
        << QByteArray(R"({"error":0,"picture":"aGVs*bG8\n=="})") << qint64(0) << QByteArray("hello")
        << QString() << 0 << false;
    // Only the expiry is lenient about type: a gender of "2" in quotes becomes 0, not 2.
    QTest::newRow("wrong types give cleared values")
        << QByteArray(R"({"error":0,"nickname":5,"gender":"2","has_password":"yes","picture":9})")
        << qint64(0) << QByteArray() << QString() << 0 << false;
}

void tst_Profile::fieldReading()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, expire);
    QFETCH(QByteArray, picture);
    QFETCH(QString, nickname);
    QFETCH(int, gender);
    QFETCH(bool, hasPassword);
    m_server->setResponse(kProfile, TestHttpsServer::json(body));
    CallbackRecorder calls;
    auto account = signedIn(51, 0, &calls);
    // These old values make clearing visible: a successful reply has to reset fields that it lacks
    // or gives in a wrong type. The expiry is not seeded, because a reply without a session leaves
    // it alone, and the 0 expected in such rows is the record's starting value.
    account->m_userInfo.strNickname = QStringLiteral("old");
    account->m_userInfo.nGender = 1;
    account->m_userInfo.bHasPassword = true;
    account->m_userInfo.baPicture = "old";
    account->slLoadUserInfo(); // not through reLoadUserInfo: the record keeps its values until the reply
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    QCOMPARE(account->m_userInfo.nExpire, expire);
    QCOMPARE(account->m_userInfo.baPicture, picture);
    QCOMPARE(account->m_userInfo.strNickname, nickname);
    QCOMPARE(account->m_userInfo.nGender, gender);
    QCOMPARE(account->m_userInfo.bHasPassword, hasPassword);
}

void tst_Profile::refusedReply_data()
{
    QTest::addColumn<bool>("testLogin");
    QTest::newRow("plain load") << false;
    QTest::newRow("test login") << true;
}

// A reply with a non-zero error counts as the server's own refusal, unlike a failed request. It
// erases the kept profile, so a later offline start cannot sign in from it, and it sets the error
// number but leaves the rest of the record. Only a test login reports it through a callback.
void tst_Profile::refusedReply()
{
    QFETCH(bool, testLogin);
    CallbackRecorder calls;
    auto account = signedIn(61, QDateTime::currentSecsSinceEpoch() + 3600, &calls);
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    // Without a kept copy at this point, the check below that the refusal removed it would pass
    // for nothing.
    QVERIFY(!account->storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray().isEmpty());
    calls.codes.clear();

    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":5})"));
    LogRecorder::clear();
    if (testLogin)
        QVERIFY(account->testLogin());
    else
        account->slLoadUserInfo();
    QTRY_COMPARE(m_server->requestCount(kProfile), 2); // the test login's request leaves from the event loop
    QVERIFY(waitForReply(account->m_pInfoDownload));
    QCOMPARE(account->m_userInfo.nError, 5);
    QCOMPARE(account->loadInfoErrorCode(), 5);
    QCOMPARE(account->loadInfoResult(), int(Tumo::LIR_Refused));
    QCOMPARE(account->m_userInfo.strNickname, QStringLiteral("Nick")); // the rest of the record stays
    QVERIFY(account->storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray().isEmpty());
    QCOMPARE(calls.codes, testLogin ? QList<int>{Tumo::CB_TestLoginFailed} : QList<int>{});
    // The bool fills the placeholder as 1 or 0, which is how the log tells a test login from a
    // plain load.
    QVERIFY(LogRecorder::contains(
        QStringLiteral("User info load failed, error code 5 test log ? %1").arg(testLogin)));
    QCOMPARE(LogRecorder::contains(QStringLiteral("test login failed. error code 5")), testLogin);
    QCOMPARE(account->loginResult(), int(Tumo::LR_None));
}

// A session that is missing, empty or of the wrong type must change neither the record nor the
// store. The two hold different numbers, 123 and 456, so a value copied from one to the other
// would show as well.
void tst_Profile::replyWithoutSessionKeepsExpiry()
{
    CallbackRecorder calls;
    auto account = signedIn(71, 0, &calls);
    account->m_userInfo.strType = QStringLiteral("kept");
    account->m_userInfo.nExpire = 123;
    account->setStoreValue(QStringLiteral("expire"), 456, true);
    for (const QByteArray& body : {QByteArray(R"({"error":0})"), QByteArray(R"({"error":0,"session":{}})"),
                                   QByteArray(R"({"error":0,"session":[1]})")}) {
        calls.codes.clear();
        m_server->setResponse(kProfile, TestHttpsServer::json(body));
        account->slLoadUserInfo();
        QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
        QCOMPARE(account->m_userInfo.strType, QStringLiteral("kept"));
        QCOMPARE(account->m_userInfo.nExpire, 123);
        QCOMPARE(account->storedExpire(), 456);
    }
}

void tst_Profile::thirdPartyListRules()
{
    CallbackRecorder calls;
    auto account = signedIn(81, 0, &calls);
    // Of the six entries two are taken: an object with either a platform or a name is enough,
    // while the empty object, the number, the text and the null are dropped.
    m_server->setResponse(
        kProfile,
        TestHttpsServer::json(R"({"error":0,"3rdparty":[{"platform":"a"},{},{"name":"b"},7,"x",null]})"));
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.count(Tumo::CB_UserInfoLoaded), 1);
    QCOMPARE(account->m_userInfo.lst3rdParty.size(), 2);
    // The same reply again must replace the list. If entries were appended, the count would be 4.
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.count(Tumo::CB_UserInfoLoaded), 2);
    QCOMPARE(account->m_userInfo.lst3rdParty.size(), 2);
    QCOMPARE(account->m_userInfo.lst3rdParty.at(1).strName, QStringLiteral("b"));

    // A value that is no list leaves the old entries standing. An empty list is different: it
    // clears them, as copiesAreIndependent checks.
    m_server->setResponse(kProfile,
                          TestHttpsServer::json(R"({"error":0,"3rdparty":{"platform":"not a list"}})"));
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.count(Tumo::CB_UserInfoLoaded), 3);
    QCOMPARE(account->m_userInfo.lst3rdParty.size(), 2);
}

// An empty object has no error number, so it neither confirms nor refuses the session. A waiting
// test login still has to get its answer, or the host would wait for good; it ends as failed and
// the record stays untouched, with nError at its starting value of -1.
void tst_Profile::emptyObjectEndsTestLogin()
{
    m_server->setResponse(kProfile, TestHttpsServer::json("{}"));
    CallbackRecorder calls;
    auto account = signedIn(91, QDateTime::currentSecsSinceEpoch() + 3600, &calls);
    account->m_userInfo.strNickname = QStringLiteral("before");
    QVERIFY(account->testLogin());
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_TestLoginFailed});
    QVERIFY(!account->m_bTestLogin);
    QCOMPARE(account->loginResult(), int(Tumo::LR_None));
    QCOMPARE(account->m_userInfo.strNickname, QStringLiteral("before"));
    QCOMPARE(account->m_userInfo.nError, -1);

    // Outside a test login an empty object is still ignored.
    account->slLoadUserInfo();
    QVERIFY(waitForReply(account->m_pInfoDownload));
    // Still just the one callback from the test login: this second empty reply added none.
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_TestLoginFailed});
}

void tst_Profile::newerLoadAnswersPendingTestLogin()
{
    m_server->queueResponses(
        kProfile, {stalled(TestHttpsServer::json(kFullProfile)), TestHttpsServer::json(kFullProfile)});
    CallbackRecorder calls;
    auto account = signedIn(92, QDateTime::currentSecsSinceEpoch() + 3600, &calls);
    QVERIFY(account->testLogin());
    // The first request has to reach the server before the reload. Otherwise the reload's request
    // could be the one to take the stalled answer from the queue.
    QTRY_COMPARE(m_server->requestCount(kProfile), 1);
    account->reLoadUserInfo(); // releases the stalled load the test login waits for
    // The reload's reply settles the older test login with a single callback. It is the test
    // login's code and not CB_UserInfoLoaded, which a load on its own would give.
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_TestLoginSucceeded});
    m_server->releaseStalls();
    QCOMPARE(m_server->requestCount(kProfile), 2);
}

// reLoadUserInfo empties the record before it returns, while slLoadUserInfo keeps the old values
// until a reply comes. A caller that reads the record between reload and reply gets empty fields
// and an nError of -1.
void tst_Profile::reloadClearsAtOnce()
{
    CallbackRecorder calls;
    auto account = signedIn(93, 0, &calls);
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    QCOMPARE(account->loadInfoResult(), int(Tumo::LIR_Loaded));
    account->reLoadUserInfo();
    QCOMPARE(account->loadInfoResult(), int(Tumo::LIR_None));
    UserInfo info;
    QVERIFY(account->getUserInfo(info));
    QCOMPARE(info.strNickname, QString());
    QCOMPARE(info.nError, -1);
    QTRY_COMPARE(calls.codes.size(), 2);
    QVERIFY(account->getUserInfo(info));
    QCOMPARE(info.strNickname, QStringLiteral("Nick"));
}

void tst_Profile::onlyValidReplyIsKept_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("loadInfoResult");
    QTest::newRow("captive portal page")
        << QByteArray("<html><body>Log in to the hotel network</body></html>") << int(Tumo::LIR_ReplyError);
    // For the array and the empty object the result still reads Loaded, as after the good load
    // before them, yet neither may replace the kept profile.
    QTest::newRow("array") << QByteArray(R"([{"error":0}])") << int(Tumo::LIR_Loaded);
    QTest::newRow("empty object") << QByteArray("{}") << int(Tumo::LIR_Loaded);
    // An error of "0" in quotes is not the number 0, so the reply does not count as a success.
    QTest::newRow("error not a number")
        << QByteArray(R"({"error":"0","nickname":"x"})") << int(Tumo::LIR_ReplyError);
    // A reader that calls itself once per level could run out of stack at this depth. The reply
    // has to end as an ordinary reply error.
    QTest::newRow("binary JSON nested 70000 deep")
        << BinaryJsonWriter::document(BinaryJsonWriter::nestedArrays(70000)) << int(Tumo::LIR_ReplyError);
}

void tst_Profile::onlyValidReplyIsKept()
{
    QFETCH(QByteArray, body);
    QFETCH(int, loadInfoResult);
    CallbackRecorder calls;
    auto account = signedIn(94, QDateTime::currentSecsSinceEpoch() + 3600, &calls);
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    const QByteArray kept = account->storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray();
    // The copy is the reply byte for byte as received, not a document written out again from
    // parsed fields.
    QCOMPARE(kept, kFullProfile);

    m_server->setResponse(kProfile, TestHttpsServer::json(body));
    account->slLoadUserInfo();
    QVERIFY(waitForReply(account->m_pInfoDownload));
    QCOMPARE(account->loadInfoResult(), loadInfoResult);
    QCOMPARE(account->storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray(), kept);

    // A later start without network still finds the profile.
    m_server->setResponse(kProfile, TestHttpsServer::json("", 503));
    calls.clear();
    QVERIFY(account->testLogin());
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_TestLoginSucceeded});
    QCOMPARE(account->loginResult(), int(Tumo::LR_KeptProfile));
}

void tst_Profile::testLoginWithFarExpiry_data()
{
    QTest::addColumn<qint64>("expire");
    // In milliseconds this is 9.3e18, above the signed 64-bit maximum of about 9.22e18. A
    // comparison made in milliseconds would wrap to a negative time and take the session for long
    // expired.
    QTest::newRow("above the range of a date in milliseconds") << Q_INT64_C(9300000000000000);
    QTest::newRow("largest 64-bit number") << std::numeric_limits<qint64>::max();
}

void tst_Profile::testLoginWithFarExpiry()
{
    QFETCH(qint64, expire);
    CallbackRecorder calls;
    auto account = signedIn(97, expire, &calls);
    QVERIFY(account->testLogin());
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_TestLoginSucceeded});
}

void tst_Profile::redirectedReplyIsNotTaken()
{
    // A plain-HTTP answer that would be taken as the profile if the redirect were followed.
    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    int connections = 0;
    // The lambda holds references to locals of this test. That works because the connection
    // belongs to plain and ends with it when the function returns.
    connect(&plain, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket* socket = plain.nextPendingConnection()) {
            ++connections;
            const QByteArray profile = R"({"error":0,"nickname":"Impostor"})";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(profile.size()) + "\r\nConnection: close\r\n\r\n" + profile);
            socket->disconnectFromHost();
        }
    });
    TestHttpsServer::Response redirect;
    redirect.redirectTo =
        QStringLiteral("http://127.0.0.1:%1/v7/account/profile").arg(plain.serverPort()).toUtf8();
    // Status 307 asks the client to repeat the same request, method and body included, at the new
    // address, which here would mean sending it over plain HTTP.
    redirect.redirectStatus = 307;
    m_server->setResponse(kProfile, redirect);

    CallbackRecorder calls;
    auto account = signedIn(98, 0, &calls);
    account->reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_NetworkError});
    QCOMPARE(account->loadInfoResult(), int(Tumo::LIR_NetworkError));
    QCOMPARE(account->m_userInfo.strNickname, QString());
    QVERIFY(account->storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray().isEmpty());
    // A connection that arrives late gets time to be counted before the check for zero.
    QTest::qWait(50);
    QCOMPARE(connections, 0);
}

// The limit applies to the decoded picture: 2097152 bytes are taken and one more is not. Both
// sizes encode to 2796204 base64 characters and differ only in padding, so the length of the
// encoded text alone cannot tell them apart. The nickname shows that the rest of the reply still
// counts when the picture is dropped.
void tst_Profile::oversizedPictureIsDropped()
{
    const int limit = 2 * 1024 * 1024;
    for (const int size : {limit, limit + 1}) {
        const QByteArray picture(size, '\x7f');
        m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":0,"nickname":"Pic","picture":")" +
                                                              picture.toBase64() + "\"}"));
        CallbackRecorder calls;
        auto account = signedIn(99, 0, &calls);
        account->slLoadUserInfo();
        QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
        QCOMPARE(account->m_userInfo.strNickname, QStringLiteral("Pic"));
        QCOMPARE(account->m_userInfo.baPicture.size(), size == limit ? limit : 0);
    }
}

void tst_Profile::trickledReplyEndsTestLogin()
{
    const int trickleMs = 100; // ten bytes a second: above the low-speed rule
    const int totalMs = 1000;
    TestHttpsServer::Response trickle = TestHttpsServer::json(kFullProfile);
    trickle.trickleMs = trickleMs;
    m_server->setResponse(kProfile, trickle);
    // At one byte per 100 ms about ten bytes arrive within this limit, far fewer than the profile
    // has. The data keeps flowing, so only the limit on the whole transfer can end it.
    TumoCurlDownload::Testing::setTimeLimits(10000, totalMs);
    CallbackRecorder calls;
    auto account = signedIn(100, QDateTime::currentSecsSinceEpoch() + 3600, &calls);
    QVERIFY(account->testLogin());
    QTRY_COMPARE(m_server->requestCount(kProfile), 1);
    QVERIFY(account->m_pInfoDownload);
    // The fixture sends no faster than a byte per trickleMs: twice what fits in the limit has come
    // only when the limit let the transfer run on.
    qint64 received = 0;
    // Connected only after the server has seen the request, since a test login creates its
    // download later, from the event loop.
    connect(account->m_pInfoDownload, &TumoCurlDownload::progress, account.get(),
            [&received](qlonglong bytes, qlonglong) { received = bytes; });
    // Stops at whichever comes first, a callback or 20 bytes (2 * 1000 / 100). The check after it
    // then tells a working limit from a transfer that ran on.
    QTRY_VERIFY_WITH_TIMEOUT(!calls.codes.isEmpty() || received >= 2 * totalMs / trickleMs, 10000);
    QVERIFY2(received < 2 * totalMs / trickleMs, "the transfer ran on past its whole-transfer limit");
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_TestLoginFailed});
    // signedIn left no kept profile, so the cut-off transfer cannot fall back on one and ends as a
    // network error.
    QCOMPARE(account->loginResult(), int(Tumo::LR_NetworkError));
}

void tst_Profile::copiesAreIndependent()
{
    CallbackRecorder calls;
    auto account = signedIn(95, 0, &calls);
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    UserInfo copy;
    account->getUserInfo(copy);
    // Qt lists share their data until one side writes. This write has to detach the copy's list,
    // or it would rename the entry in the account's record too.
    copy.lst3rdParty[0].strName = QStringLiteral("changed");
    copy.strNickname = QStringLiteral("changed");
    QCOMPARE(account->m_userInfo.lst3rdParty.at(0).strName, QStringLiteral("Wei"));

    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":0,"nickname":"newer","3rdparty":[]})"));
    // The other direction: a record handed out earlier must keep its nickname and both entries
    // when a later reply changes the account's own.
    UserInfo before;
    account->getUserInfo(before);
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes.size(), 2);
    QCOMPARE(before.strNickname, QStringLiteral("Nick"));
    QCOMPARE(before.lst3rdParty.size(), 2);
    QCOMPARE(account->m_userInfo.lst3rdParty.size(), 0);
}

void tst_Profile::tokenNeverLeavesMemoryInClear()
{
    CallbackRecorder calls;
    auto account = signedIn(96, QDateTime::currentSecsSinceEpoch() + 3600, &calls);
    QVERIFY(account->testLogin());
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_TestLoginSucceeded});
    UserInfo info;
    account->getUserInfo(info);
    // The update is a second kind of request that uses the session. Both its arrival and its reply
    // are awaited, so that what it logs is there before the search begins.
    account->updateUserInfo(&info);
    QVERIFY(m_server->waitForRequests(kUpdate, 1));
    QVERIFY(waitForReply(account->m_pUpdateDownload));

    const QByteArray token = kToken.toUtf8();
    for (const QString& line : LogRecorder::lines())
        QVERIFY2(!line.contains(kToken), qPrintable(line));
    // The same characters as they lie in a QString, two bytes each. Searching for the UTF-8 form
    // alone would miss a string written out raw.
    const QByteArray utf16(reinterpret_cast<const char*>(kToken.utf16()), kToken.size() * 2);
    QStringList folders{m_env->home()};
    int seen = 0;
#ifdef Q_OS_WIN
    // There the log is under the user's AppData and the store is the registry.
    folders << QFileInfo(m_env->logFile()).absolutePath();
    const std::unique_ptr<QSettings> store = m_env->openDefaultStore();
    // Without a token entry in the store, the loop below could find nothing in clear simply
    // because nothing had been stored.
    QVERIFY(store->contains(QStringLiteral("token")));
    const QStringList keys = store->allKeys();
    for (const QString& key : keys) {
        const QVariant value = store->value(key);
        // Byte arrays are searched as bytes as well, because UTF-16 data turned into text by
        // toString would not match the token.
        const QByteArray bytes =
            value.userType() == QMetaType::QByteArray ? value.toByteArray() : QByteArray();
        QVERIFY2(!value.toString().contains(kToken) && !bytes.contains(token) && !bytes.contains(utf16),
                 qPrintable(key));
    }
    ++seen;
#endif
    for (const QString& folder : qAsConst(folders)) {
        // Without Hidden, the walk would pass over dot files and folders in the home folder, where
        // settings and data often lie.
        QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            const QByteArray content = TestEnvironment::readFile(path);
            QVERIFY2(!content.contains(token) && !content.contains(utf16), qPrintable(path));
            ++seen;
        }
    }
    QVERIFY(seen >= 2); // the store and the log at least
    QVERIFY(QFile::exists(m_env->logFile()));
}

void tst_Profile::storeIsRewrittenOnlyForChanges_data()
{
    QTest::addColumn<QByteArray>("second"); // the reply after kFullProfile
    QTest::addColumn<int>("rewrites");      // durable store rewrites it costs
    QTest::addColumn<qint64>("expire");

    // Each variant differs from the first reply in one place. Either kind of change costs one
    // rewrite, because the reply text and its expiry go to the store together even when only one
    // of them is new.
    QByteArray otherExpiry = kFullProfile;
    otherExpiry.replace("4102444800", "4102444801");
    QByteArray otherName = kFullProfile;
    otherName.replace("Nick", "Nack");
    QTest::newRow("unchanged") << kFullProfile << 0 << Q_INT64_C(4102444800);
    QTest::newRow("other expiry") << otherExpiry << 1 << Q_INT64_C(4102444801);
    QTest::newRow("other field, same expiry") << otherName << 1 << Q_INT64_C(4102444800);
}

void tst_Profile::storeIsRewrittenOnlyForChanges()
{
    QFETCH(QByteArray, second);
    QFETCH(int, rewrites);
    QFETCH(qint64, expire);
    CallbackRecorder calls;
    auto account = signedIn(43, 0, &calls);

    // The counter only grows, so each check takes a difference. This reading comes after signedIn,
    // whose own writes would otherwise be counted with the load's.
    quint64 before = TumoStore::Testing::syncCount();
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    // The kept reply and its expiry, both new: one rewrite for the two.
    QCOMPARE(int(TumoStore::Testing::syncCount() - before), 1);

    calls.codes.clear();
    m_server->setResponse(kProfile, TestHttpsServer::json(second));
    before = TumoStore::Testing::syncCount();
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    QCOMPARE(int(TumoStore::Testing::syncCount() - before), rewrites);
    // Checks the content too, because the right number of rewrites would not show that the newer
    // reply was the one stored.
    QCOMPARE(account->storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray(), second);
    QCOMPARE(account->storedExpire(), expire);
}

#ifdef TUMO_STORE_WRITER
void tst_Profile::otherProcessWriteIsSeenAndKept_data()
{
    // What another host of the user writes between two replies.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("replyChanges"); // the second reply differs from the first
    QTest::addColumn<int>("rewrites");      // for the second reply

    // The store no longer holds the reply's values: they are written again.
    QTest::newRow("kept reply") << "44/userinfo"
                                << "another host's" << false << 1;
    QTest::newRow("expiry") << "44/expire"
                            << "5" << false << 1;
    // Values of its own stay as it wrote them, also through a rewrite of the reply's.
    QTest::newRow("host value, same reply") << "theme"
                                            << "dark" << false << 0;
    QTest::newRow("host value, other reply") << "theme"
                                             << "dark" << true << 1;
    // The other host has signed in a different account. This account's profile is still written
    // under 44, but the rewrite must not bring back the old t_id.
    QTest::newRow("another sign-in, other reply") << "tid"
                                                  << "99" << true << 1;
}

void tst_Profile::otherProcessWriteIsSeenAndKept()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, replyChanges);
    QFETCH(int, rewrites);
    CallbackRecorder calls;
    auto account = signedIn(44, 0, &calls);
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});

    // A separate process is used so that its write reaches this one only through the file. It has
    // finished before the counter is read below and before the second load starts.
    QProcess other;
    other.setProcessChannelMode(QProcess::ForwardedChannels);
    other.start(QStringLiteral(TUMO_STORE_WRITER),
                {QStringLiteral("set"), m_env->defaultStoreFile(), key, value});
    QVERIFY(other.waitForFinished(10000));
    QCOMPARE(other.exitCode(), 0);

    QByteArray second = kFullProfile;
    if (replyChanges)
        second.replace("Road 1", "Road 2");
    m_server->setResponse(kProfile, TestHttpsServer::json(second));
    calls.codes.clear();
    const quint64 before = TumoStore::Testing::syncCount();
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    QCOMPARE(int(TumoStore::Testing::syncCount() - before), rewrites);

    // Read by a settings object of the test's own, from the file.
    QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
    // For the "44/" rows these checks show that the reply's values won over the other host's. The
    // condition below leaves those rows out because their foreign value is meant to be gone.
    QCOMPARE(raw.value(QStringLiteral("44/userinfo")).toByteArray(), second);
    QCOMPARE(raw.value(QStringLiteral("44/expire")).toLongLong(), Q_INT64_C(4102444800));
    if (!key.startsWith(QLatin1String("44/")))
        QCOMPARE(raw.value(key).toString(), value);
}
#endif

void tst_Profile::oversizedProfileIsNotKept_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("kept");
#ifdef Q_OS_WIN
    const bool escaped = false; // the registry holds a byte array as it is
#else
    // The character é is the two bytes c3 a9 and takes eight characters in the file, so 300 KiB of
    // it grow to 1228800 characters, above 1 MiB. The registry stores the bytes unchanged, so
    // there the same reply is small enough to keep.
    const bool escaped = true; // an INI file writes a byte of non-ASCII text as four characters
#endif
    const QByteArray e = "\xc3\xa9";
    // Up to the transfer's 4 MiB cap, which an INI file would hold as 16 MiB.
    QTest::newRow("non-ASCII text at the transfer cap")
        << profileWithNickname(e, 4 * 1024 * 1024 - 80) << false;
    // Far below the limit as received; in an INI file above it.
    QTest::newRow("non-ASCII text of 300 KiB") << profileWithNickname(e, 300 * 1024) << !escaped;
    QTest::newRow("ASCII text of 1.5 MiB") << profileWithNickname("abc", 1536 * 1024) << false;
}

void tst_Profile::oversizedProfileIsNotKept()
{
    // The profile loads, but a reply too large to keep leaves no copy; its expiry is kept, and the
    // next start finds the session, the installation id and the host's values as they were.
    QFETCH(QByteArray, reply);
    QFETCH(bool, kept);
    // Guards the fixture: a reply above the transfer cap would fail as a transfer, and the test
    // would no longer be about storing.
    QVERIFY(reply.size() <= 4 * 1024 * 1024);
    CallbackRecorder calls;
    auto account = signedIn(47, 0, &calls);
    account->setStoreValue(QStringLiteral("theme"), QStringLiteral("dark"), false);
    const QString id = account->installationId();
    m_server->setResponse(kProfile, TestHttpsServer::json(reply));
    account->slLoadUserInfo();
    // The longer timeout allows for replies of up to 4 MiB.
    QTRY_COMPARE_WITH_TIMEOUT(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded}, 20000);
    QVERIFY(account->m_userInfo.strNickname.size() > 100 * 1024);

    // A new account object takes its values from the store, so these checks see what a restart
    // would find and not what the first account has in memory.
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 47);
    QCOMPARE(restarted.m_strToken, kToken);
    QCOMPARE(restarted.installationId(), id);
    QCOMPARE(restarted.storeValue(QStringLiteral("theme"), QVariant(), false).toString(),
             QStringLiteral("dark"));
    QCOMPARE(restarted.storedExpire(), Q_INT64_C(4102444800));
    QCOMPARE(restarted.storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray(),
             kept ? reply : QByteArray());
    QCOMPARE(LogRecorder::mentions(QStringLiteral("not kept")), !kept);
#ifndef Q_OS_WIN
    // With an INI store none of the rows keeps its reply, so the file has to stay small. A larger
    // one would mean that the reply was written after all.
    QVERIFY(QFileInfo(m_env->defaultStoreFile()).size() < 1024 * 1024);
#endif
}

#ifndef Q_OS_WIN
void tst_Profile::fullStoreStillTakesTheExpiry()
{
    // Host values have filled the store up to the room it keeps for the session: the next profile
    // reply is not kept, its expiry is, and the next start's test login finds it.
    const QString path = m_env->home() + QStringLiteral("/full/store.ini");
    // Set before signedIn creates the account, so that its session goes into the same file that
    // the loop fills.
    TumoUser::setLInfoSavePath(path);
    CallbackRecorder calls;
    auto account = signedIn(48, 0, &calls);
    // Ever smaller values, each while it still fits, until a few hundred bytes are left.
    int refused = 0;
    // Every try has a key of its own, since n also counts the refused ones, and no value replaces
    // another. The size halves at each refusal, from 1048576 down to 256, so thirteen refusals end
    // the loop; the bound of 60 stops it if refusals do not come.
    for (int size = 1024 * 1024, n = 0; size >= 256 && n < 60; ++n) {
        if (TumoStore::write(path, {{QStringLiteral("host-%1").arg(n), QByteArray(size, 'v')}}) ==
            TumoStore::kRefused) {
            ++refused;
            size /= 2;
        }
    }
    // Without a single refusal the store never filled up, and the rest of the test would prove
    // nothing.
    QVERIFY(refused > 0);
    QVERIFY(QFileInfo(path).size() <= 16 * 1024 * 1024);
    LogRecorder::clear();
    account->slLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    QVERIFY2(LogRecorder::mentions(QStringLiteral("refused")), LogRecorder::dump());

    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 48);
    QCOMPARE(restarted.storedExpire(), Q_INT64_C(4102444800));
    QVERIFY(restarted.storeValue(QStringLiteral("userinfo"), QByteArray(), true).toByteArray().isEmpty());
    // The room kept for the session lies within the 16 MiB, so storing the expiry must not push
    // the file beyond them.
    QVERIFY(QFileInfo(path).size() <= 16 * 1024 * 1024);
}
#endif

// The test class is declared in this source file, so the moc output included after it supplies its
// meta object. Without that include the class's meta-object code would be undefined and the
// program would not link.
QTEST_MAIN(tst_Profile)
#include "tst_profile.moc"
