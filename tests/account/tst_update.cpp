/*
 * Checks what a profile update puts on the wire and what the client is left with after the reply,
 * then what logout clears, keeps and cuts off. One local HTTPS server serves the whole run; its
 * recorded requests are cleared and its update and profile replies reset before each test, and a
 * test then overrides the replies it needs. The accounts under test start with a session set by
 * hand, so no login is exchanged. Assertions look at both ends: the form the server received, and
 * the client's result codes, error codes and callback list.
 */
#include "accountprobe.h"
#include "callbackrecorder.h"
#include "endpoints.h"
#include "replywait.h"
#include "testenvironment.h"
#include "testhttpsserver.h"

#include <QtTest>

namespace {

// Made only of characters that percent-encoding leaves alone, so the token can be spelled out
// literally in an expected request body.
const QString kToken = QStringLiteral("update-Token_1");

// Keeps the received order and any repeated names, so comparing the list catches a swapped,
// doubled or extra field, not just a missing one.
QStringList fieldNames(const TestHttpsServer::Request& request)
{
    QStringList names;
    for (const auto& field : request.form)
        names << field.first;
    return names;
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data fills the table for
// the slot of the same name, which then runs once per row, with init() before each row.
class tst_Update : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void onlyGenderSendsSessionAndGender();
    void setFieldsGoInOrder();
    void textSurvivesFormDecoding();
    void pictureTravelsPercentEncoded();
    void nullRecordSendsNothing();
    void replies_data();
    void replies();
    void acceptedUpdateLeavesRecord();
    void secondUpdateReplacesFirst();
    void signedOutUpdateIsStillSent();

    void logoutForgetsSessionAndResults();
    void logoutEndsRunningRequests_data();
    void logoutEndsRunningRequests();
    void logoutSurvivesRestart();

private:
    std::unique_ptr<AccountProbe<>> signedIn(CallbackRecorder* calls);

    // Members are destroyed in reverse order, so the server goes before the environment.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

void tst_Update::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    // A failed check here makes Qt Test skip all test functions, so none of them runs against a
    // server that did not start.
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
}

// The server is shared, so a reply set by one test or table row would otherwise leak into the
// next. The profile's expire value is in seconds since the epoch: 4102444800 is the start of 2100
// in UTC, far enough ahead to count as unexpired.
void tst_Update::init()
{
    m_server->clearRequests();
    m_server->setResponse(kUpdate, TestHttpsServer::json(R"({"error":0})"));
    m_server->setResponse(
        kProfile, TestHttpsServer::json(
                      R"({"error":0,"nickname":"Server","session":{"type":"t","expire":4102444800}})"));
}

// The recorder is passed on as a raw pointer for the callbacks. Callers therefore declare it
// before the account: locals are destroyed in reverse order, so the account is gone before its
// recorder.
std::unique_ptr<AccountProbe<>> tst_Update::signedIn(CallbackRecorder* calls)
{
    auto account = std::make_unique<AccountProbe<>>();
    account->init(Tumo::SU_Primary, CallbackRecorder::record, calls);
    // The id is above 2147483647, the largest 32-bit signed value, so a cut to int anywhere on the
    // way would show in t_id.
    account->setSession(Q_INT64_C(2200000001), kToken);
    return account;
}

void tst_Update::onlyGenderSendsSessionAndGender()
{
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    UserInfo info;
    info.nGender = 2;
    account->updateUserInfo(&info);
    QVERIFY(m_server->waitForRequests(kUpdate, 1));
    const TestHttpsServer::Request request = m_server->requests(kUpdate).first();
    // Comparing the whole body rather than single fields also proves that an unset picture and
    // unset texts are left out, not sent as empty values.
    QCOMPARE(request.body, "e_id=" + account->installationId().toLatin1() +
                               "&t_id=2200000001&token=update-Token_1"
                               "&gender=2");
    // The request reaching the server says nothing yet about the reply, so the callback is polled
    // for while the event loop runs.
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UpdateAccepted});
}

void tst_Update::setFieldsGoInOrder()
{
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    UserInfo info;
    info.baPicture = "png";
    info.strNickname = QStringLiteral("n");
    info.strFamilyName = QStringLiteral("f");
    info.strGivenName = QStringLiteral("g");
    info.strBirthdate = QStringLiteral("2001-02-03");
    info.strCountryCode = QStringLiteral("CN");
    info.strAddress = QStringLiteral("   "); // blanks count as set
    // Never sent, whatever they hold.
    info.strEmail = QStringLiteral("e@x.example");
    info.strPhoneNumber = QStringLiteral("1");
    info.strType = QStringLiteral("t");
    info.nId = 5;
    account->updateUserInfo(&info);
    QVERIFY(m_server->waitForRequests(kUpdate, 1));
    const TestHttpsServer::Request request = m_server->requests(kUpdate).first();
    // The record never sets nGender, yet gender is expected between given_name and birthdate: it
    // goes out whatever its value, while the other profile fields are sent only when they are not
    // empty.
    QCOMPARE(fieldNames(request),
             QStringList({"e_id", "t_id", "token", "picture", "nickname", "family_name", "given_name",
                          "gender", "birthdate", "country_code", "address"}));
    QCOMPARE(request.formValue(QStringLiteral("address")), QStringLiteral("   "));
    // The raw body pins the encoding too: a space travels as %20, not as a plus sign.
    QVERIFY(request.body.contains("&address=%20%20%20"));
}

void tst_Update::textSurvivesFormDecoding()
{
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    UserInfo info;
    // Each special character would damage an unescaped form: & and = split fields, + may be read
    // as a space, % starts an escape, and the Chinese characters need an agreed byte encoding.
    info.strNickname = QStringLiteral("a&b=c+d 小明");
    info.strAddress = QStringLiteral("100% sure; 'quoted' \"too\"");
    account->updateUserInfo(&info);
    QVERIFY(m_server->waitForRequests(kUpdate, 1));
    const TestHttpsServer::Request request = m_server->requests(kUpdate).first();
    QCOMPARE(request.formValue(QStringLiteral("nickname")), info.strNickname);
    QCOMPARE(request.formValue(QStringLiteral("address")), info.strAddress);
    // The six are e_id, t_id, token, nickname, gender and address. An unescaped & in the nickname
    // would add a seventh.
    QCOMPARE(request.form.size(), 6);
}

void tst_Update::pictureTravelsPercentEncoded()
{
    // Bytes whose Base64 holds "+", "/" and padding.
    const QByteArray picture = QByteArray::fromHex("fbeffe3f");
    // The first three bytes split into the 6-bit values 62, 62, 63, 62, which give "++/+"; the
    // last byte, 3f, gives "Pw" and two padding signs.
    QCOMPARE(picture.toBase64(), QByteArray("++/+Pw=="));
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    UserInfo info;
    info.baPicture = picture;
    account->updateUserInfo(&info);
    QVERIFY(m_server->waitForRequests(kUpdate, 1));
    const TestHttpsServer::Request request = m_server->requests(kUpdate).first();
    // The closing & bounds the value, so nothing may follow the encoded padding before the next
    // field.
    QVERIFY(request.body.contains("&picture=%2B%2B%2F%2BPw%3D%3D&"));
    QCOMPARE(QByteArray::fromBase64(request.formValue(QStringLiteral("picture")).toLatin1()), picture);
}

void tst_Update::nullRecordSendsNothing()
{
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    account->updateUserInfo(nullptr);
    // The result is set before updateUserInfo() returns; no event loop has run yet.
    QCOMPARE(account->updateResult(), int(Tumo::UR_NoRecord));
    QVERIFY(!account->m_pUpdateDownload);
    // Absence cannot be polled for, so the event loop gets 20 ms in which a wrongly sent request
    // or callback could show up.
    QTest::qWait(20);
    QCOMPARE(m_server->requests().size(), 0);
    QVERIFY(calls.codes.isEmpty());
}

// Only acceptance and network failure call back. A refusal or an unreadable reply shows in the
// result code alone, and nError is -1 unless the reply yields a usable error number.
void tst_Update::replies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("updateResult");
    QTest::addColumn<int>("nError");
    QTest::addColumn<QList<int>>("callbacks");
    QTest::newRow("accepted") << 200 << QByteArray(R"({"error":0})") << int(Tumo::UR_Accepted) << 0
                              << QList<int>{Tumo::CB_UpdateAccepted};
    // A non-empty object without an error member counts as success, with nError 0.
    QTest::newRow("no error member") << 200 << QByteArray(R"({"ok":true})") << int(Tumo::UR_Accepted) << 0
                                     << QList<int>{Tumo::CB_UpdateAccepted};
    // The string "0" is not converted to a number; it makes the reply malformed.
    QTest::newRow("error as a string")
        << 200 << QByteArray(R"({"error":"0"})") << int(Tumo::UR_ReplyError) << -1 << QList<int>{};
    QTest::newRow("refused") << 200 << QByteArray(R"({"error":17})") << int(Tumo::UR_Refused) << 17
                             << QList<int>{};
    QTest::newRow("not json") << 200 << QByteArray("nope") << int(Tumo::UR_ReplyError) << -1 << QList<int>{};
    // An empty object is neither success nor a malformed reply: the result stays UR_None, unlike
    // for text that is not JSON.
    QTest::newRow("empty object") << 200 << QByteArray("{}") << int(Tumo::UR_None) << -1 << QList<int>{};
    // The body claims success, but the HTTP status decides, so it must not be taken as accepted.
    QTest::newRow("network") << 502 << QByteArray(R"({"error":0})") << int(Tumo::UR_NetworkError) << -1
                             << QList<int>{Tumo::CB_UpdateNetworkError};
}

void tst_Update::replies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, updateResult);
    QFETCH(int, nError);
    QFETCH(QList<int>, callbacks);
    m_server->setResponse(kUpdate, TestHttpsServer::json(body, status));
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    UserInfo info;
    account->updateUserInfo(&info);
    // The checks below compare once, without polling, so they rely on the reply having been
    // handled by this point.
    QVERIFY(waitForReply(account->m_pUpdateDownload));
    QCOMPARE(account->updateResult(), updateResult);
    QCOMPARE(account->m_userInfo.nError, nError);
    QCOMPARE(account->updateErrorCode(), nError);
    QCOMPARE(calls.codes, callbacks);
}

void tst_Update::acceptedUpdateLeavesRecord()
{
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    account->reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    UserInfo edited;
    account->getUserInfo(edited);
    edited.strNickname = QStringLiteral("Edited");
    account->updateUserInfo(&edited);
    QTRY_COMPARE(calls.codes, QList<int>({Tumo::CB_UserInfoLoaded, Tumo::CB_UpdateAccepted}));
    UserInfo now;
    account->getUserInfo(now);
    // The edit was accepted by the server, but the local record still holds what the profile load
    // brought. A caller that wants the new values has to load again.
    QCOMPARE(now.strNickname, QStringLiteral("Server"));
    QCOMPARE(now.nError, 0);
}

void tst_Update::secondUpdateReplacesFirst()
{
    TestHttpsServer::Response slow = TestHttpsServer::json(R"({"error":3})");
    slow.delayMs = 300;
    m_server->queueResponses(kUpdate, {slow, TestHttpsServer::json(R"({"error":0})")});
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    UserInfo first;
    first.strNickname = QStringLiteral("first");
    account->updateUserInfo(&first);
    // The first request must take the slow reply from the queue before the second is sent;
    // otherwise the two could swap answers.
    QVERIFY(m_server->waitForRequests(kUpdate, 1));
    UserInfo second;
    second.strNickname = QStringLiteral("second");
    account->updateUserInfo(&second);
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UpdateAccepted});
    QVERIFY(repliesHandled(*m_server, kUpdate, 2, *account)); // the first, late answer is out too
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_UpdateAccepted});
    // A refusal calls nothing back, so the callback list alone would not reveal that the late
    // error 3 was still processed. It would have turned this result into UR_Refused.
    QCOMPARE(account->updateResult(), int(Tumo::UR_Accepted));
}

// The client does not block an update after logout. It sends it with t_id 0 and leaves the refusal
// to the server, whose 401 ends up in nError.
void tst_Update::signedOutUpdateIsStillSent()
{
    m_server->setResponse(kUpdate, TestHttpsServer::json(R"({"error":401})"));
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    account->logout();
    UserInfo info;
    account->updateUserInfo(&info);
    QVERIFY(waitForReply(account->m_pUpdateDownload));
    QCOMPARE(m_server->requests(kUpdate).first().formValue(QStringLiteral("t_id")), QStringLiteral("0"));
    QCOMPARE(account->updateResult(), int(Tumo::UR_Refused));
    QCOMPARE(account->m_userInfo.nError, 401);
}

void tst_Update::logoutForgetsSessionAndResults()
{
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    const QString id = account->installationId();
    account->reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    UserInfo info;
    account->updateUserInfo(&info);
    // Waiting for the second callback makes sure there are load and update results for logout to
    // clear.
    QTRY_COMPARE(calls.codes.size(), 2);
    // Both flags are set by hand to show that logout treats them differently: m_bStop is kept,
    // m_bTestLogin is cleared.
    account->m_bStop = true;
    account->m_bTestLogin = true;
    QCOMPARE(account->storedExpire(), Q_INT64_C(4102444800));

    QCOMPARE(account->logout(), false);
    QCOMPARE(account->initResult(), int(Tumo::IR_None));
    QCOMPARE(account->loginResult(), int(Tumo::LR_None));
    QCOMPARE(account->loadInfoResult(), int(Tumo::LIR_None));
    QCOMPARE(account->updateResult(), int(Tumo::UR_None));
    QCOMPARE(account->initErrorCode(), -1);
    QCOMPARE(account->loginErrorCode(), -1);
    QCOMPARE(account->loadInfoErrorCode(), -1);
    QCOMPARE(account->updateErrorCode(), -1);
    account->getUserInfo(info);
    QCOMPARE(info.strNickname, QString());
    QCOMPARE(info.nError, -1);
    QCOMPARE(account->m_nTid, 0);
    QVERIFY(account->m_strToken.isEmpty());
    QCOMPARE(account->installationId(), id);
    QVERIFY(account->m_bStop);
    QVERIFY(!account->m_bTestLogin);      // no answer about the old session is awaited
    QCOMPARE(account->storedExpire(), 0); // the group "0" now
    // Stored values are grouped by user id. Putting the old id back reads that user's group again,
    // which shows that logout switched groups and did not erase the stored expiry.
    account->m_nTid = Q_INT64_C(2200000001);
    QCOMPARE(account->storedExpire(), Q_INT64_C(4102444800)); // the user's group stays
    QCOMPARE(calls.codes.size(), 2);                          // logout calls nothing back
}

void tst_Update::logoutEndsRunningRequests_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("profile load") << "load";
    QTest::newRow("test login") << "test login";
    QTest::newRow("test login, not sent yet") << "test login at once";
    QTest::newRow("update") << "update";
}

// The server holds its answers back until logout is done, then releases them. They are all
// well-formed successes, so if one were still handled it would leave a callback, a result, a
// nickname or a stored value behind.
void tst_Update::logoutEndsRunningRequests()
{
    QFETCH(QString, operation);
    TestHttpsServer::Response late =
        TestHttpsServer::json(R"({"error":0,"nickname":"Late","session":{"type":"t","expire":4102444800}})");
    late.stall = true;
    m_server->setResponse(kProfile, late);
    TestHttpsServer::Response lateUpdate = TestHttpsServer::json(R"({"error":0})");
    lateUpdate.stall = true;
    m_server->setResponse(kUpdate, lateUpdate);
    CallbackRecorder calls;
    auto account = signedIn(&calls);
    // An expiry one hour ahead keeps the stored session current for the rows where testLogin()
    // must return true.
    account->setStoreValue(QStringLiteral("expire"), QDateTime::currentSecsSinceEpoch() + 3600, true);
    UserInfo info;
    if (operation == "load") {
        account->reLoadUserInfo();
        QVERIFY(m_server->waitForRequests(kProfile, 1));
    } else if (operation.startsWith("test login")) {
        QVERIFY(account->testLogin());
        // The "at once" row skips this wait and logs out before the event loop has had a turn, so
        // its request may not have left yet.
        if (operation == "test login")
            QTRY_COMPARE(m_server->requestCount(kProfile), 1);
    } else {
        account->updateUserInfo(&info);
        QVERIFY(m_server->waitForRequests(kUpdate, 1));
    }

    account->logout();
    QVERIFY(!account->m_bTestLogin);
    // Counted after logout and before the release, these tell how many answers are still to be
    // accounted for; an endpoint the row did not use gives 0.
    const int loads = m_server->requestCount(kProfile);
    const int updates = m_server->requestCount(kUpdate);
    m_server->releaseStalls();
    QVERIFY(repliesHandled(*m_server, kProfile, loads, *account));
    QVERIFY(repliesHandled(*m_server, kUpdate, updates, *account));
    // Nothing of the signed-out session comes back: no callback, no result, nothing in the group "0".
    QVERIFY(calls.codes.isEmpty());
    QCOMPARE(account->loginResult(), int(Tumo::LR_None));
    QCOMPARE(account->loadInfoResult(), int(Tumo::LIR_None));
    QCOMPARE(account->updateResult(), int(Tumo::UR_None));
    account->getUserInfo(info);
    QCOMPARE(info.strNickname, QString());
    QCOMPARE(account->storedExpire(), 0);
    QVERIFY(!account->storeValue(QStringLiteral("userinfo"), QVariant(), true).isValid());
    // An upper bound, not an exact count: the update row loads no profile, and the "at once" row
    // may be stopped before it sends one.
    QVERIFY(m_server->requestCount(kProfile) <= 1);
}

// The inner scope destroys the first account before new objects are built, as a restart would, so
// they can know only what was stored.
void tst_Update::logoutSurvivesRestart()
{
    {
        CallbackRecorder calls;
        auto account = signedIn(&calls);
        account->setStoreValue(QStringLiteral("expire"), QDateTime::currentSecsSinceEpoch() + 3600, true);
        account->logout();
    }
    TumoUser restarted(Tumo::LT_Account);
    QCOMPARE(restarted.testLogin(), false);
    AccountProbe<> probe;
    QCOMPARE(probe.m_nTid, 0);
    QVERIFY(probe.m_strToken.isEmpty());
    QSettings raw(m_env->defaultStoreFile(), QSettings::IniFormat);
    // Reading the INI file directly bypasses the library's own accessors. A missing key and an
    // empty one both come out as an empty string, so either passes.
    QCOMPARE(raw.value(QStringLiteral("token")).toString(), QString());
}

QTEST_MAIN(tst_Update)
#include "tst_update.moc"
