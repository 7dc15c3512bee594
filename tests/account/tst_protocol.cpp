/*
 * Sends account requests to a test HTTPS server and checks both ends: the bytes the server
 * recorded, and the callbacks, load result and profile the account shows afterwards. The server is
 * started once and shared by the tests, so its request record is emptied before each test and its
 * address is exported again after each. A test sets the server's response first, then prepares its
 * own account object, starts a load and waits for the request, the callback or the finished reply
 * before it compares anything.
 */
#include "accountprobe.h"
#include "binaryjsonwriter.h"
#include "callbackrecorder.h"
#include "endpoints.h"
#include "logrecorder.h"
#include "replywait.h"
#include "testenvironment.h"
#include "testhttpsserver.h"

#include <QtTest>

namespace {

// A profile in binary JSON whose member "nest" holds arrays nested nestDepth deep: the whole reply
// is nested one level deeper.
QByteArray deepBinaryProfile(int nestDepth, int fanout = 1)
{
    using namespace BinaryJsonWriter;
    // With "error" 0 the profile is otherwise a success, so a refusal can come only from the
    // structure of "nest". For example, deepBinaryProfile(1023) gives 1023 arrays inside the root
    // object, 1024 levels in all.
    return document(object({{"error", Member::integer(0)},
                            {"nest", Member::array(nestedArrays(nestDepth, fanout))},
                            {"nickname", Member::latin1("deep")}}));
}

} // namespace

// What every account request puts on the wire and how every reply is read.
class tst_Protocol : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void urlAndVersionFollowServer_data();
    void urlAndVersionFollowServer();
    void profileRequestOnTheWire();
    void userAgentFollowsProductId();
    void productNameCannotAddHeaders_data();
    void productNameCannotAddHeaders();
    void tokenSurvivesFormDecoding();
    void secondRequestReplacesFirst();
    void replyForms_data();
    void replyForms();
    void binaryJsonIsRead();
    void transferFailureIsLoggedWithItsCause();
    void oversizedReplyIsRefused();

private:
    // Members are destroyed in reverse order, so the server goes before the environment it was
    // started in.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

void tst_Protocol::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    // If this fails, Qt Test runs none of the test functions, so they may take a started server
    // for granted.
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
}

void tst_Protocol::init()
{
    // Runs before each data row too. Tests wait for a total number of requests and then read the
    // first one, so a request left from an earlier row would end the wait at once and be checked
    // in place of the new one.
    m_server->clearRequests();
}

// Also after a failed check: the next test starts on the fixture with the log unhooked.
void tst_Protocol::cleanup()
{
    // Undoes the TUMO_SERVER_PRIMARY override of transferFailureIsLoggedWithItsCause, whose own
    // server is gone once that test returns.
    m_server->exportToLibraryEnvironment();
    LogRecorder::uninstall();
}

void tst_Protocol::urlAndVersionFollowServer_data()
{
    // The number is cast to Tumo::ServerURL, so these rows depend on the enum values 0 to 3.
    QTest::addColumn<int>("server");
    QTest::addColumn<QString>("path");
    QTest::newRow("primary") << 0 << "/v7/account/profile";
    QTest::newRow("primary sandbox") << 1 << "/v7/account/profile";
    QTest::newRow("secondary") << 2 << "/v8/account/profile";
    QTest::newRow("secondary sandbox") << 3 << "/v8/account/profile";
}

void tst_Protocol::urlAndVersionFollowServer()
{
    QFETCH(int, server);
    QFETCH(QString, path);
    m_server->setResponse(path, TestHttpsServer::json(R"({"error":0,"nickname":"n"})"));
    CallbackRecorder calls;
    AccountProbe<> account;
    account.init(static_cast<Tumo::ServerURL>(server), CallbackRecorder::record, &calls);
    account.reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    // The first count covers the expected path and the second covers all paths, so together they
    // also catch an extra request sent to another version's path.
    QCOMPARE(m_server->requestCount(path), 1);
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests().first().method, QByteArray("POST"));
}

void tst_Protocol::profileRequestOnTheWire()
{
    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":0})"));
    AccountProbe<> account;
    // Without a callback the account has no way to tell the test that it is done, so the test
    // waits on the server's side instead.
    account.init(Tumo::SU_Primary, nullptr, nullptr);
    // The id is 2^32 + 2 and would arrive as 2 if it were cut to 32 bits anywhere. The token uses
    // only characters that form encoding may leave alone, so the body can be compared as plain
    // text.
    account.setSession(Q_INT64_C(4294967298), QStringLiteral("abc-DEF_123.~"));
    account.reLoadUserInfo();
    QVERIFY(m_server->waitForRequests(kProfile, 1));
    const TestHttpsServer::Request request = m_server->requests(kProfile).first();
    // Compares the whole body, which also fixes the order of the three fields and rules out
    // further ones.
    QCOMPARE(request.body,
             "e_id=" + account.installationId().toLatin1() + "&t_id=4294967298&token=abc-DEF_123.~");
    QCOMPARE(request.contentType, QByteArray("application/x-www-form-urlencoded"));
}

void tst_Protocol::userAgentFollowsProductId()
{
    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":0})"));
    AccountProbe<> account;
    account.init(Tumo::SU_Primary, nullptr, nullptr);
    account.reLoadUserInfo();
    QVERIFY(m_server->waitForRequests(kProfile, 1));
    // Before setProductID the id is 0 and the name is empty, but the slash is still sent.
    QCOMPARE(m_server->requests(kProfile).at(0).userAgent, QByteArray("0/"));

    // There is no second init here: a product set between two loads must show in the very next
    // request.
    account.setProductID(42, QStringLiteral("Host App"));
    account.reLoadUserInfo();
    // The server's count goes on from the first request, hence 2 here and index 1 below.
    QVERIFY(m_server->waitForRequests(kProfile, 2));
    QCOMPARE(m_server->requests(kProfile).at(1).userAgent, QByteArray("42/Host App"));
}

void tst_Protocol::productNameCannotAddHeaders_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("userAgent");
    // Each control character becomes one space and none is dropped, so CR LF leaves two spaces.
    QTest::newRow("CR LF") << QStringLiteral("My Host\r\nX-Injected: yes")
                           << QByteArray("7/My Host  X-Injected: yes");
    QTest::newRow("LF alone") << QStringLiteral("My Host\nX-Injected: yes")
                              << QByteArray("7/My Host X-Injected: yes");
    QTest::newRow("CR alone") << QStringLiteral("My Host\rX-Injected: yes")
                              << QByteArray("7/My Host X-Injected: yes");
    // The length is given because the NUL would otherwise end the string after "My".
    QTest::newRow("NUL") << QString::fromLatin1("My\0Host", 7) << QByteArray("7/My Host");
    QTest::newRow("TAB") << QStringLiteral("My\tHost") << QByteArray("7/My Host");
    // Three control characters in a row give three spaces; runs are not merged.
    QTest::newRow("DEL and other C0 controls")
        << QStringLiteral("My\x7f\x01\x1bHost") << QByteArray("7/My   Host");
    QTest::newRow("C1 next line") << QStringLiteral("My\u0085Host") << QByteArray("7/My Host");
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("My\u2028Host\u2029") + QStringLiteral("2") << QByteArray("7/My Host 2");
    // Characters outside ASCII go out as UTF-8: U+00F4 becomes the bytes c3 b4.
    QTest::newRow("other characters kept") << QStringLiteral("H\u00f4te \u5c0f/1.0 (x; y)")
                                           << QByteArray("7/H\xc3\xb4te \xe5\xb0\x8f/1.0 (x; y)");
    // Cut to 128 characters rather than a header the server refuses as too large.
    QTest::newRow("10000 characters") << QString(10000, QLatin1Char('n')) << "7/" + QByteArray(128, 'n');
    // The limit counts UTF-16 units. The emoji takes units 128 and 129, so a plain cut at 128
    // would leave half a pair; the whole character is dropped and 127 units remain.
    QTest::newRow("cut before a surrogate pair")
        << QString(127, QLatin1Char('a')) + QStringLiteral("\U0001F600 tail") << "7/" + QByteArray(127, 'a');
}

void tst_Protocol::productNameCannotAddHeaders()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, userAgent);
    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":0})"));
    CallbackRecorder calls;
    AccountProbe<> account;
    account.init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    account.setProductID(7, name);
    account.reLoadUserInfo();
    QVERIFY(m_server->waitForRequests(kProfile, 1));
    const TestHttpsServer::Request request = m_server->requests(kProfile).first();
    // Collects every User-Agent header, so that a missing or a doubled one fails the comparison as
    // well as a wrong value.
    QByteArrayList agents;
    for (const auto& header : request.headers) {
        // Header names are compared in lower case because HTTP does not distinguish case in them.
        QVERIFY2(header.first.toLower() != "x-injected", header.second.constData());
        if (header.first.toLower() == "user-agent")
            agents << header.second;
    }
    QCOMPARE(agents, QByteArrayList{userAgent});
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
}

void tst_Protocol::tokenSurvivesFormDecoding()
{
    // Each special character would do its own damage if sent unescaped: "&" would split the token
    // and make four fields of three, "+" would decode to a space, and so would "%20".
    const QString token = QStringLiteral("a&b=c+d e%20f/g");
    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":0})"));
    AccountProbe<> account;
    account.init(Tumo::SU_Primary, nullptr, nullptr);
    account.setSession(8, token);
    account.reLoadUserInfo();
    QVERIFY(m_server->waitForRequests(kProfile, 1));
    const TestHttpsServer::Request request = m_server->requests(kProfile).first();
    QCOMPARE(request.form.size(), 3);
    QCOMPARE(request.formValue(QStringLiteral("token")), token);
    QCOMPARE(request.formValue(QStringLiteral("t_id")), QStringLiteral("8"));
}

void tst_Protocol::secondRequestReplacesFirst()
{
    TestHttpsServer::Response slow = TestHttpsServer::json(R"({"error":0,"nickname":"first"})");
    // The delay keeps the first answer back long enough for the second request to overtake it.
    slow.delayMs = 400;
    m_server->queueResponses(kProfile, {slow, TestHttpsServer::json(R"({"error":0,"nickname":"second"})")});
    CallbackRecorder calls;
    AccountProbe<> account;
    account.init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    account.reLoadUserInfo();
    // The first request must have reached the server before the second is sent; otherwise the slow
    // answer at the head of the queue could go to the wrong one.
    QVERIFY(m_server->waitForRequests(kProfile, 1));
    account.reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    QCOMPARE(account.m_userInfo.strNickname, QStringLiteral("second"));
    QVERIFY(repliesHandled(*m_server, kProfile, 2, account)); // the first, late answer is out too
    // Checked again after the late answer: it must neither add a callback nor put "first" over the
    // newer nickname.
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    QCOMPARE(account.m_userInfo.strNickname, QStringLiteral("second"));
}

// In these rows an "error" of 0, or none beside other members, loads the profile and calls back
// once. Another integer in range is a refusal and an unreadable reply is a reply error, both
// without a callback. Only the failed transfer reports CB_NetworkError.
void tst_Protocol::replyForms_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("loadInfoResult");
    QTest::addColumn<QList<int>>("callbacks");
    QTest::newRow("only error 0") << 200 << QByteArray(R"({"error":0})") << int(Tumo::LIR_Loaded)
                                  << QList<int>{Tumo::CB_UserInfoLoaded};
    QTest::newRow("negative error") << 200 << QByteArray(R"({"error":-3})") << int(Tumo::LIR_Refused)
                                    << QList<int>{};
    QTest::newRow("largest int error")
        << 200 << QByteArray(R"({"error":2147483647})") << int(Tumo::LIR_Refused) << QList<int>{};
    QTest::newRow("no error member") << 200 << QByteArray(R"({"nickname":"x"})") << int(Tumo::LIR_Loaded)
                                     << QList<int>{Tumo::CB_UserInfoLoaded};
    // An "error" that is no integer in range is no answer at all, least of all a success.
    QTest::newRow("error as digit string")
        << 200 << QByteArray(R"({"error":"1003"})") << int(Tumo::LIR_ReplyError) << QList<int>{};
    QTest::newRow("error as fraction")
        << 200 << QByteArray(R"({"error":1.5})") << int(Tumo::LIR_ReplyError) << QList<int>{};
    // The value is 2^32, which would become 0, and so a success, if it were cut to 32 bits.
    QTest::newRow("error above int range")
        << 200 << QByteArray(R"({"error":4294967296})") << int(Tumo::LIR_ReplyError) << QList<int>{};
    QTest::newRow("error true") << 200 << QByteArray(R"({"error":true})") << int(Tumo::LIR_ReplyError)
                                << QList<int>{};
    QTest::newRow("error null") << 200 << QByteArray(R"({"error":null})") << int(Tumo::LIR_ReplyError)
                                << QList<int>{};
    // An object without members and an array leave the result at LIR_None, unlike the row above
    // with a nickname and no "error", which loads.
    QTest::newRow("empty object") << 200 << QByteArray("{}") << int(Tumo::LIR_None) << QList<int>{};
    QTest::newRow("array") << 200 << QByteArray("[1,2]") << int(Tumo::LIR_None) << QList<int>{};
    QTest::newRow("not json") << 200 << QByteArray("<html>oops</html>") << int(Tumo::LIR_ReplyError)
                              << QList<int>{};
    // Binary JSON whose root claims nearly 4 GiB: Qt's own size check wraps around on it.
    QTest::newRow("binary JSON, root size wraps")
        << 200 << QByteArray::fromHex("71626a7301000000ffffffff9b05000003006b6579000000")
        << int(Tumo::LIR_ReplyError) << QList<int>{};
    // Qt validates and reads binary JSON recursively: 70,000 levels overflow its stack. Text JSON
    // may nest 1024 deep, and so may binary JSON.
    QTest::newRow("binary JSON, 70000 nested arrays")
        << 200 << BinaryJsonWriter::document(BinaryJsonWriter::nestedArrays(70000))
        << int(Tumo::LIR_ReplyError) << QList<int>{};
    // This row and the next sit on both sides of the limit: 1023 arrays and the root make 1024
    // levels, one more array makes 1025.
    QTest::newRow("binary JSON, nested 1024 deep")
        << 200 << deepBinaryProfile(1023) << int(Tumo::LIR_Loaded) << QList<int>{Tumo::CB_UserInfoLoaded};
    QTest::newRow("binary JSON, nested 1025 deep")
        << 200 << deepBinaryProfile(1024) << int(Tumo::LIR_ReplyError) << QList<int>{};
    // Offsets let many values share one container or string: 2^19 paths through 20 arrays of
    // 440 bytes, or a string of 2000 bytes read 2000 times, are no reply.
    QTest::newRow("binary JSON, arrays shared by offsets")
        << 200 << deepBinaryProfile(20, 2) << int(Tumo::LIR_ReplyError) << QList<int>{};
    // Read out in full, the strings would come to 2000 times 2000, or 4,000,000 characters.
    QTest::newRow("binary JSON, string shared by offsets")
        << 200
        << BinaryJsonWriter::document(BinaryJsonWriter::object(
               {{"error", BinaryJsonWriter::Member::integer(0)},
                {"s", BinaryJsonWriter::Member::array(
                          BinaryJsonWriter::sharedStringArray(2000, QByteArray(2000, 'x')))}}))
        << int(Tumo::LIR_ReplyError) << QList<int>{};
    // The HTTP status decides first: the 9 in the body is not taken as a refusal.
    QTest::newRow("status 500 with error body")
        << 500 << QByteArray(R"({"error":9})") << int(Tumo::LIR_NetworkError)
        << QList<int>{Tumo::CB_NetworkError};
    QTest::newRow("status 206") << 206 << QByteArray(R"({"error":0})") << int(Tumo::LIR_Loaded)
                                << QList<int>{Tumo::CB_UserInfoLoaded};
}

void tst_Protocol::replyForms()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, loadInfoResult);
    QFETCH(QList<int>, callbacks);
    m_server->setResponse(kProfile, TestHttpsServer::json(body, status));
    CallbackRecorder calls;
    AccountProbe<> account;
    account.m_nTid = 0; // no kept profile in the group "0" for the failed transfer to fall back on
    account.init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    account.setStoreValue(QStringLiteral("userinfo"), QString(), true);
    account.reLoadUserInfo();
    QVERIFY(m_server->waitForRequests(kProfile, 1));
    // Many rows expect no callback at all, so the end of the download is what the test waits for.
    QVERIFY(waitForReply(account.m_pInfoDownload));
    QCOMPARE(account.loadInfoResult(), loadInfoResult);
    // An empty expected list is a check too: the reply must cause no callback.
    QCOMPARE(calls.codes, callbacks);
}

void tst_Protocol::binaryJsonIsRead()
{
    // Every kind of value Qt writes: nested objects and arrays, Latin-1 and UTF-16 strings and
    // keys, inline and stored numbers, booleans, null.
    const QByteArray text = R"({"error":0,"nickname":"\u5c0f\u4f1f binary","gender":2,"has_password":true,
        "session":{"type":"phone","expire":4102444800.0},"address":null,"\u952e":[1.5,[],{}],
        "3rdparty":[{"platform":"weixin","platform_account_id":"wx1","name":"Wei"},7]})";
    // toBinaryData is deprecated in Qt, so the warning is turned off for this one call only.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QByteArray binary = QJsonDocument::fromJson(text).toBinaryData();
    QT_WARNING_POP
    QVERIFY(!binary.isEmpty());
    m_server->setResponse(kProfile, TestHttpsServer::json(binary));
    CallbackRecorder calls;
    AccountProbe<> account;
    account.init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    account.reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});
    QCOMPARE(account.m_userInfo.strNickname, QString::fromUtf8(u8"\u5c0f\u4f1f binary"));
    // 4102444800 does not fit a signed 32-bit integer, and it was written as a fraction (.0) in
    // the text.
    QCOMPARE(account.m_userInfo.nExpire, Q_INT64_C(4102444800));
    QCOMPARE(account.m_userInfo.nGender, 2);
    QVERIFY(account.m_userInfo.bHasPassword);
    // The list in the reply has two entries, but the bare 7 is no object and is skipped.
    QCOMPARE(account.m_userInfo.lst3rdParty.size(), 1);
}

void tst_Protocol::transferFailureIsLoggedWithItsCause()
{
    // Its certificate comes from an authority that is not trusted, so the connection fails before
    // any reply can be read.
    TestHttpsServer untrusted(TestHttpsServer::UntrustedCa);
    QVERIFY(untrusted.start());
    // Replaces the address of the shared server for this test only; cleanup puts it back.
    qputenv("TUMO_SERVER_PRIMARY", untrusted.origin().toUtf8());
    LogRecorder::install();
    LogRecorder::clear();
    CallbackRecorder calls;
    AccountProbe<> account;
    account.m_nTid = 0;
    account.init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    account.setStoreValue(QStringLiteral("userinfo"), QString(), true);
    account.reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_NetworkError});
    LogRecorder::uninstall();
    // The callback says only that the network failed, so the cause has to be found in the log. The
    // recorded lines can still be read after uninstall.
    QVERIFY2(LogRecorder::mentions(TestHttpsServer::untrustedCaFailureText()), LogRecorder::dump());
}

void tst_Protocol::oversizedReplyIsRefused()
{
    // Within the size a profile reply may have, then just above it.
    const QByteArray padding(4 * 1024 * 1024, 'a');
    CallbackRecorder calls;
    AccountProbe<> account;
    account.m_nTid = 0;
    account.init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    account.setStoreValue(QStringLiteral("userinfo"), QString(), true);
    LogRecorder::install();
    LogRecorder::clear();
    // The text around the padding takes 24 bytes, so this body is 4 MiB - 100 + 24, that is 76
    // bytes below 4 MiB.
    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":0,"address":")" +
                                                          padding.left(padding.size() - 100) + "\"}"));
    account.reLoadUserInfo();
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_UserInfoLoaded});

    account.setStoreValue(QStringLiteral("userinfo"), QString(), true); // nothing to fall back on
    // The same text around the full padding gives a body 24 bytes above 4 MiB.
    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":0,"address":")" + padding + "\"}"));
    account.reLoadUserInfo();
    // The recorder keeps the code of the first load, so the second load is over when there are
    // two.
    QTRY_COMPARE(calls.codes.size(), 2);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    QCOMPARE(calls.codes, (QList<int>{Tumo::CB_UserInfoLoaded, Tumo::CB_NetworkError}));
    LogRecorder::uninstall();
    QCOMPARE(account.loadInfoResult(), int(Tumo::LIR_NetworkError));
    // Tells a refusal for size from other transfer failures, which give the same callback and
    // result.
    QVERIFY2(LogRecorder::mentions(QStringLiteral("larger than")), LogRecorder::dump());
}

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(tst_Protocol)
#include "tst_protocol.moc"
