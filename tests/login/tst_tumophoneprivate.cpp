/*
 * Drives the phone login through its two steps against a local HTTPS server: a request for an auth
 * code, then a sign-in with that code. Before each run init restores answers that accept both
 * steps and serve a profile, and a test replaces only the answer it is about. The account is
 * wrapped in a probe that opens its session fields, and callbacks, result codes, open transfers,
 * received requests and log lines are compared against each other. A sign-in needs an earlier code
 * request on the same account, which codeSent provides. What was stored is checked by building a
 * second account, which starts from the stored session.
 */
#include "accountprobe.h"
#include "binaryjsonwriter.h"
#include "endpoints.h"
#include "login/tumophoneprivate.h"
#include "logintestsupport.h"
#include "replywait.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumouser.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QtTest>

#include <limits>

namespace {

const QString kNumber = QStringLiteral("13800000000");
const QString kCountry = QStringLiteral("86");
const QString kCode = QStringLiteral("123456");

// The session that the default sign-in answer hands out. Tests on storing begin with a different
// one, such as 77, so that old and new cannot be mixed up.
const qint64 kNewTid = 88;
const QString kNewToken = QStringLiteral("tok-88");

using Phone = AccountProbe<TumoPhonePrivate>;
using Form = QList<QPair<QString, QString>>;

// The body of an accepted sign-in: 88 and tok-88 give an error of 0, a t_id of 88 and a token of
// "tok-88". The number is filled in first and the token last, so a percent sign in the token is
// not taken for a placeholder.
QByteArray signedIn(qint64 tid, const QString& token)
{
    return QStringLiteral(R"({"error":0,"t_id":%1,"token":"%2","expire":4102444800})")
        .arg(tid)
        .arg(token)
        .toUtf8();
}

// The reply as Qt's binary JSON, which holds every number as a double.
QByteArray binary(const QByteArray& json)
{
    // toBinaryData is deprecated in Qt 5, and the warning is switched off for this call alone. The
    // pop after the return still takes effect, because it speaks to the compiler and is not a
    // statement to be reached.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return QJsonDocument::fromJson(json).toBinaryData();
    QT_WARNING_POP
}

} // namespace

// The store belongs to m_env and so outlives the single test: an account may start with a session
// that an earlier test left behind. Tests that depend on the starting session set one or read it
// first.
class tst_TumoPhonePrivate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void blankArgumentsSendNothing_data();
    void blankArgumentsSendNothing();
    void loginBeforeAnyAuthCode();
    void loginNeedsEveryValue_data();
    void loginNeedsEveryValue();
    void valuesOnTheWire_data();
    void valuesOnTheWire();
    void secondCodeRequestReplacesFirst();
    void codeReplies_data();
    void codeReplies();
    void signInReplies_data();
    void signInReplies();
    void refusedSignInShowsUntilNextReply();
    void sessionIdArrivesExactly_data();
    void sessionIdArrivesExactly();
    void signInWithoutSessionIsReplyError_data();
    void signInWithoutSessionIsReplyError();
    void stoppedSignInIsNotStored();
    void signInLoadsProfileAndPersists();
    void sessionIsStoredBeforeCallback();

private:
    // The recorder is handed over as plain user data and must outlive the account. The tests
    // declare it before the account, so it is destroyed after it.
    std::unique_ptr<Phone> phone(CallbackRecorder* calls, Tumo::ServerURL server = Tumo::SU_Primary);
    // A code request for kNumber that the server accepts; leaves calls empty.
    bool codeSent(Phone& account, CallbackRecorder& calls);

    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

// The server address is exported once for the whole run, since no test here changes it. Per-test
// state is the business of init.
void tst_TumoPhonePrivate::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    LogRecorder::install();
}

void tst_TumoPhonePrivate::init()
{
    m_server->setResponse(kAuthCode, TestHttpsServer::json(R"({"error":0})"));
    m_server->setResponse(kSignIn, TestHttpsServer::json(signedIn(kNewTid, kNewToken)));
    // One hour ahead of the run, so that the expiry is still to come when
    // signInLoadsProfileAndPersists starts a second user on the stored session.
    const qint64 expire = QDateTime::currentSecsSinceEpoch() + 3600;
    m_server->setResponse(
        kProfile, TestHttpsServer::json(
                      QStringLiteral(R"({"error":0,"session":{"type":"phone","expire":%1},"nickname":"Pat"})")
                          .arg(expire)
                          .toUtf8()));
    m_server->clearRequests();
    LogRecorder::clear();
}

// Runs after a failed test too. A reply still held back when a check fails would otherwise stay
// held into the next test.
void tst_TumoPhonePrivate::cleanup()
{
    m_server->releaseStalls();
}

void tst_TumoPhonePrivate::cleanupTestCase()
{
    LogRecorder::uninstall();
}

// The recorder watches the account before init registers the callback, so it can note the
// account's results from the first callback on. The answer of init is not checked here; a failed
// init shows in the test's own checks.
std::unique_ptr<Phone> tst_TumoPhonePrivate::phone(CallbackRecorder* calls, Tumo::ServerURL server)
{
    auto account = std::make_unique<Phone>();
    calls->watch(account.get());
    account->init(server, CallbackRecorder::record, calls);
    return account;
}

// Returns a bool because QVERIFY leaves its function with a plain return, which works only in a
// void one; the caller wraps the call in QVERIFY. If getAuthCode refuses, the wait is skipped. The
// wait asks for the callback and also for the end of the transfer, so that a later noTransfers
// sees only what the test itself started.
bool tst_TumoPhonePrivate::codeSent(Phone& account, CallbackRecorder& calls)
{
    const bool sent =
        account.getAuthCode(kNumber, kCountry) &&
        QTest::qWaitFor(
            [&] { return calls.codes == QList<int>{Tumo::CB_AuthCodeSent} && noTransfers(account); }, 10000);
    calls.clear();
    return sent;
}

void tst_TumoPhonePrivate::blankArgumentsSendNothing_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("country");
    QTest::newRow("blank number") << "   " << kCountry;
    QTest::newRow("empty number") << "" << kCountry;
    QTest::newRow("blank country code") << kNumber << " \t";
    QTest::newRow("empty country code") << kNumber << "";
}

void tst_TumoPhonePrivate::blankArgumentsSendNothing()
{
    QFETCH(QString, number);
    QFETCH(QString, country);
    CallbackRecorder calls;
    auto account = phone(&calls);
    // A sent code first, so that the reset of both codes shows.
    QVERIFY(codeSent(*account, calls));
    QCOMPARE(account->initErrorCode(), 0);
    m_server->clearRequests();

    // The refusal comes at once and also takes back the outcome of the earlier request: the error
    // code goes from 0 to -1 and the result to IR_None.
    QCOMPARE(account->getAuthCode(number, country), false);
    QCOMPARE(account->initResult(), int(Tumo::IR_None));
    QCOMPARE(account->initErrorCode(), -1);
    // Checked before the event loop runs again, this shows that no transfer was even begun. The
    // wait below confirms it from the server's side.
    QVERIFY(noTransfers(*account));
    QTest::qWait(50);
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(calls.codes.isEmpty());
}

// Without a code request there is no number to sign in with, so login answers false. It leaves the
// login result at LR_None and does not report a failure of its own.
void tst_TumoPhonePrivate::loginBeforeAnyAuthCode()
{
    CallbackRecorder calls;
    auto account = phone(&calls);
    QCOMPARE(account->login(kCode), false);
    QVERIFY(noTransfers(*account));
    QTest::qWait(50);
    QVERIFY(m_server->requests().isEmpty());
    QVERIFY(calls.codes.isEmpty());
    QCOMPARE(account->loginResult(), int(Tumo::LR_None));
}

void tst_TumoPhonePrivate::loginNeedsEveryValue_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("authCode");
    // getAuthCode refuses the blank number but keeps it in place of the good one from codeSent.
    // The sign-in then has no usable number, although its auth code is fine.
    QTest::newRow("blank number stored over a good one") << " " << kCountry << kCode;
    QTest::newRow("blank country code stored over a good one") << kNumber << "  " << kCode;
    QTest::newRow("blank auth code") << kNumber << kCountry << " \t ";
}

void tst_TumoPhonePrivate::loginNeedsEveryValue()
{
    QFETCH(QString, number);
    QFETCH(QString, country);
    QFETCH(QString, authCode);
    CallbackRecorder calls;
    auto account = phone(&calls);
    QVERIFY(codeSent(*account, calls));
    // A refused sign-in first, so that the reset of the login error code shows.
    m_server->setResponse(kSignIn, TestHttpsServer::json(R"({"error":9})"));
    QVERIFY(account->login(kCode));
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_PhoneLoginRefused});
    QCOMPARE(account->loginErrorCode(), 9);
    calls.codes.clear();

    // The same rule as in the login: a value of blanks alone counts as missing. The first two rows
    // give false, the third true.
    const bool accepted = !number.trimmed().isEmpty() && !country.trimmed().isEmpty();
    QCOMPARE(account->getAuthCode(number, country), accepted);
    if (accepted)
        QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_AuthCodeSent});
    // The code request must be finished here, or the noTransfers check after the login would find
    // its transfer.
    QTRY_VERIFY(noTransfers(*account));
    calls.codes.clear();
    m_server->clearRequests();

    // A login refused for a missing value resets the error code from 9 to -1 but leaves the result
    // at LR_PhoneRefused from the sign-in before.
    QCOMPARE(account->login(authCode), false);
    QCOMPARE(account->loginErrorCode(), -1);
    QCOMPARE(account->loginResult(), int(Tumo::LR_PhoneRefused));
    QVERIFY(noTransfers(*account));
    QTest::qWait(50);
    QCOMPARE(m_server->requestCount(kSignIn), 0);
    QVERIFY(calls.codes.isEmpty());
}

// The rows cover the four servers, of which 0 and 1 use v7 paths and 2 and 3 use v8. Values are
// percent-encoded: a space becomes %20 and not a plus, and a real plus becomes %2B, since a form
// decoder would read a bare plus as a space.
void tst_TumoPhonePrivate::valuesOnTheWire_data()
{
    QTest::addColumn<int>("server");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("authCode");
    QTest::addColumn<QByteArray>("encodedCountry");
    QTest::addColumn<QByteArray>("encodedNumber");
    QTest::addColumn<QByteArray>("encodedCode");
    QTest::newRow("plus and spaces") << 0 << "v7"
                                     << "+86"
                                     << "138 0000 0000"
                                     << "12 34" << QByteArray("%2B86") << QByteArray("138%200000%200000")
                                     << QByteArray("12%2034");
    // Here an unescaped ampersand or equals sign would split the value into further form fields.
    // The percent sign itself becomes %25, so that it does not start an escape.
    QTest::newRow("reserved characters")
        << 1 << "v7"
        << "86"
        << "1&2=3+4"
        << "a/b?c#d%" << QByteArray("86") << QByteArray("1%262%3D3%2B4") << QByteArray("a%2Fb%3Fc%23d%25");
    // Blanks around a value are sent as they are: " 86" goes out as %2086. Trimming serves only to
    // decide whether a value is blank.
    QTest::newRow("unreserved kept, blanks kept")
        << 2 << "v8"
        << " 86"
        << "-._~138"
        << " 9 " << QByteArray("%2086") << QByteArray("-._~138") << QByteArray("%209%20");
    // Each character is encoded byte by byte from its UTF-8 form. The three digits of the number
    // take two bytes each and so give six escapes, beginning with %D9%A1 for the first.
    QTest::newRow("non-ascii as utf-8")
        << 3 << "v8"
        << "86" << QStringLiteral("\u0661\u0663\u0668") << QStringLiteral("\u00e91") << QByteArray("86")
        << QByteArray("%D9%A1%D9%A3%D9%A8") << QByteArray("%C3%A91");
}

void tst_TumoPhonePrivate::valuesOnTheWire()
{
    QFETCH(int, server);
    QFETCH(QString, version);
    QFETCH(QString, country);
    QFETCH(QString, number);
    QFETCH(QString, authCode);
    QFETCH(QByteArray, encodedCountry);
    QFETCH(QByteArray, encodedNumber);
    QFETCH(QByteArray, encodedCode);
    // Built from the row's version, because the path changes with the server.
    const QString codePath = QStringLiteral("/%1/account/authcode/phone/passless").arg(version);
    const QString signInPath = QStringLiteral("/%1/account/phone/passless").arg(version);
    m_server->setResponse(codePath, TestHttpsServer::json(R"({"error":0})"));
    // Refused, so that no session or profile load follows.
    m_server->setResponse(signInPath, TestHttpsServer::json(R"({"error":1})"));
    CallbackRecorder calls;
    auto account = phone(&calls, static_cast<Tumo::ServerURL>(server));
    const QString id = account->installationId();

    QVERIFY(account->getAuthCode(number, country));
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_AuthCodeSent});
    QVERIFY(account->login(authCode));
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_AuthCodeSent, Tumo::CB_PhoneLoginRefused}));

    const auto code = m_server->requests(codePath);
    QCOMPARE(code.size(), 1);
    QCOMPARE(code.first().method, QByteArray("POST"));
    // The raw body is compared byte for byte, which fixes the order of the fields and the form of
    // the escapes. The decoded form below would accept other spellings of the same values.
    const QByteArray codeBody =
        "e_id=" + id.toLatin1() + "&phone_country_code=" + encodedCountry + "&phone_number=" + encodedNumber;
    QCOMPARE(code.first().body, codeBody);
    const Form codeForm{{"e_id", id}, {"phone_country_code", country}, {"phone_number", number}};
    QCOMPARE(code.first().form, codeForm);

    const auto signIn = m_server->requests(signInPath);
    QCOMPARE(signIn.size(), 1);
    QCOMPARE(signIn.first().method, QByteArray("POST"));
    // The sign-in repeats the fields of the code request and appends the auth code. login takes
    // the code alone, so number and country come from what getAuthCode kept.
    QCOMPARE(signIn.first().body, codeBody + "&authcode=" + encodedCode);
    QCOMPARE(signIn.first().form, Form(codeForm) << qMakePair(QStringLiteral("authcode"), authCode));
    // One code request and one sign-in: a refused sign-in is not followed by a profile load.
    QCOMPARE(m_server->requests().size(), 2);
}

// A second code request supersedes the first. The late refusal of the first must change neither
// the result nor the error code, and must not reach the host.
void tst_TumoPhonePrivate::secondCodeRequestReplacesFirst()
{
    // Copied into the handler below, which the server can still hold after this function has
    // returned.
    const QString first = QStringLiteral("13800000001");
    // The first number is refused, late; the second is accepted at once.
    m_server->setHandler(kAuthCode, [first](const TestHttpsServer::Request& r) {
        if (r.formValue(QStringLiteral("phone_number")) != first)
            return TestHttpsServer::json(R"({"error":0})");
        TestHttpsServer::Response late = TestHttpsServer::json(R"({"error":7})");
        // Longer than the second request needs, so the answers leave in the reverse order of the
        // requests.
        late.delayMs = 300;
        return late;
    });
    CallbackRecorder calls;
    auto account = phone(&calls);
    QVERIFY(account->getAuthCode(first, kCountry));
    // Without this wait the second call might replace the first before it had left, and there
    // would be no late answer to ignore.
    QVERIFY(m_server->waitForRequests(kAuthCode, 1));
    QVERIFY(account->getAuthCode(QStringLiteral("13800000002"), kCountry));
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_AuthCodeSent});
    // Without this wait the checks below could pass just because the first answer was still on its
    // way. If it were handled, they would find CB_AuthCodeRefused, IR_Refused and 7.
    QVERIFY(repliesHandled(*m_server, kAuthCode, 2, *account)); // the first, late answer is out too
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_AuthCodeSent});
    QCOMPARE(account->initResult(), int(Tumo::IR_Done));
    QCOMPARE(account->initErrorCode(), 0);
    QCOMPARE(m_server->requestCount(kAuthCode), 2);
}

void tst_TumoPhonePrivate::codeReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("initResult");
    QTest::addColumn<int>("initError");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QString>("logged");
    QTest::newRow("sent") << 200 << QByteArray(R"({"error":0})") << int(Tumo::IR_Done) << 0
                          << QList<int>{Tumo::CB_AuthCodeSent} << "phone get Auth code succeed!";
    // An object that holds something but no error member counts as accepted, as if the error were
    // 0.
    QTest::newRow("no error member") << 200 << QByteArray(R"({"sent":true})") << int(Tumo::IR_Done) << 0
                                     << QList<int>{Tumo::CB_AuthCodeSent} << "phone get Auth code succeed!";
    // The error must be a JSON number: "7" in quotes is neither read as 7 nor taken for a missing
    // member, but makes the reply unusable.
    QTest::newRow("error as a string of digits")
        << 200 << QByteArray(R"({"error":"7"})") << int(Tumo::IR_ReplyError) << -1 << QList<int>{}
        << "phone get Auth code reply error!";
    QTest::newRow("refused") << 200 << QByteArray(R"({"error":7})") << int(Tumo::IR_Refused) << 7
                             << QList<int>{Tumo::CB_AuthCodeRefused} << "phone get Auth code error code 7!";
    QTest::newRow("refused, negative")
        << 200 << QByteArray(R"({"error":-3})") << int(Tumo::IR_Refused) << -3
        << QList<int>{Tumo::CB_AuthCodeRefused} << "phone get Auth code error code -3!";
    // A reply error is logged but sends no callback. A host learns of it only by asking for
    // initResult.
    QTest::newRow("not json") << 200 << QByteArray("<html>busy</html>") << int(Tumo::IR_ReplyError) << -1
                              << QList<int>{} << "phone get Auth code reply error!";
    // An empty object is passed over without result, callback or log line, so the values stay as
    // getAuthCode reset them. The array in the next row ends the same way.
    QTest::newRow("empty object") << 200 << QByteArray("{}") << int(Tumo::IR_None) << -1 << QList<int>{}
                                  << "";
    QTest::newRow("array") << 200 << QByteArray(R"([{"error":7}])") << int(Tumo::IR_None) << -1
                           << QList<int>{} << "";
    // The HTTP status is judged before the body: the 7 in the JSON is not taken over, and the
    // error code stays -1.
    QTest::newRow("status 500 with a json error")
        << 500 << QByteArray(R"({"error":7})") << int(Tumo::IR_NetworkError) << -1
        << QList<int>{Tumo::CB_NetworkError} << "phone get Auth code network error!";
    QTest::newRow("status 404") << 404 << QByteArray(R"({"error":0})") << int(Tumo::IR_NetworkError) << -1
                                << QList<int>{Tumo::CB_NetworkError} << "phone get Auth code network error!";
}

void tst_TumoPhonePrivate::codeReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, initResult);
    QFETCH(int, initError);
    QFETCH(QList<int>, codes);
    QFETCH(QString, logged);
    m_server->setResponse(kAuthCode, TestHttpsServer::json(body, status));
    CallbackRecorder calls;
    auto account = phone(&calls);
    QVERIFY(account->getAuthCode(kNumber, kCountry));
    // No event loop has run since the call, so the reply cannot have been handled yet and the
    // result must still be the reset one.
    QCOMPARE(account->initResult(), int(Tumo::IR_None));
    QVERIFY(m_server->waitForRequests(kAuthCode, 1));
    // Some rows send no callback, so the end of the transfer is the one sign that fits them all:
    // the reply slot deletes the transfer after handling the reply.
    QTRY_VERIFY(noTransfers(*account));

    QCOMPARE(account->initResult(), initResult);
    QCOMPARE(account->initErrorCode(), initError);
    QCOMPARE(calls.codes, codes);
    // The result is set before the host hears of it.
    for (int seen : qAsConst(calls.initResults))
        QCOMPARE(seen, initResult);
    // An empty text means that nothing is asked of the log, not that the log must be empty.
    if (!logged.isEmpty())
        QVERIFY2(LogRecorder::contains(logged), LogRecorder::dump());
    QCOMPARE(account->loginResult(), int(Tumo::LR_None));
}

void tst_TumoPhonePrivate::signInReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("loginResult");
    QTest::addColumn<int>("loginError");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QString>("logged");
    QTest::newRow("refused with 5") << 200 << QByteArray(R"({"error":5})") << int(Tumo::LR_PhoneRefused) << 5
                                    << QList<int>{Tumo::CB_PhoneLoginRefused} << "Phone login error code 5!";
    QTest::newRow("not json") << 200 << QByteArray("Bad Gateway") << int(Tumo::LR_ReplyError) << -1
                              << QList<int>{} << "Phone login reply error!";
    // The body holds a complete, valid session. With status 500 it must not be taken over, which
    // the test sees in the unchanged t_id and token.
    QTest::newRow("status 500 with a session")
        << 500 << signedIn(kNewTid, kNewToken) << int(Tumo::LR_NetworkError) << -1
        << QList<int>{Tumo::CB_NetworkError} << "Phone login network error!";
    // Nothing is set: the result of the earlier refusal stays.
    QTest::newRow("empty object") << 200 << QByteArray("{}") << int(Tumo::LR_PhoneRefused) << -1
                                  << QList<int>{} << "";
}

// Each row starts from a sign-in refused with 8, so the result is already LR_PhoneRefused. That
// separates a reply that sets a result from one that leaves the old result standing.
void tst_TumoPhonePrivate::signInReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, loginResult);
    QFETCH(int, loginError);
    QFETCH(QList<int>, codes);
    QFETCH(QString, logged);
    CallbackRecorder calls;
    auto account = phone(&calls);
    // Read and not assumed, because the account may have started with a session stored by an
    // earlier test.
    const qint64 tid = account->m_nTid;
    const QString token = account->m_strToken.toString();
    QVERIFY(codeSent(*account, calls));
    m_server->setResponse(kSignIn, TestHttpsServer::json(R"({"error":8})"));
    QVERIFY(account->login(kCode));
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_PhoneLoginRefused});
    // The transfer of the first sign-in must be gone, so that the later wait for no transfers
    // speaks of the second one.
    QTRY_VERIFY(noTransfers(*account));
    calls.clear();
    calls.watch(account.get());

    m_server->setResponse(kSignIn, TestHttpsServer::json(body, status));
    QVERIFY(account->login(kCode));
    // login clears the error code at once, from 8 to -1, but not the result. This is why the row
    // with the empty object ends with a refusal and an error code of -1.
    QCOMPARE(account->loginErrorCode(), -1);
    // Two, because the refused sign-in before was counted as well.
    QVERIFY(m_server->waitForRequests(kSignIn, 2));
    QTRY_VERIFY(noTransfers(*account));

    QCOMPARE(account->loginResult(), loginResult);
    QCOMPARE(account->loginErrorCode(), loginError);
    QCOMPARE(calls.codes, codes);
    for (int seen : qAsConst(calls.loginResults))
        QCOMPARE(seen, loginResult);
    if (!logged.isEmpty())
        QVERIFY2(LogRecorder::contains(logged), LogRecorder::dump());
    QCOMPARE(account->m_nTid, tid);
    QCOMPARE(account->m_strToken, token);
    QTest::qWait(50);
    QCOMPARE(m_server->requestCount(kProfile), 0);
}

// The result of a refused sign-in stays visible while the next one is under way, and only the
// error code is reset at the start. A host that reads LR_PhoneRefused in that time sees the
// earlier attempt.
void tst_TumoPhonePrivate::refusedSignInShowsUntilNextReply()
{
    CallbackRecorder calls;
    auto account = phone(&calls);
    QVERIFY(codeSent(*account, calls));
    m_server->setResponse(kSignIn, TestHttpsServer::json(R"({"error":5})"));
    QVERIFY(account->login(kCode));
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_PhoneLoginRefused});
    QCOMPARE(account->loginResult(), int(Tumo::LR_PhoneRefused));
    QCOMPARE(account->loginErrorCode(), 5);

    // The reply is held back until releaseStalls, which gives the test a stretch of time in which
    // the second sign-in is certainly unanswered.
    m_server->setResponse(kSignIn, stalled(TestHttpsServer::json(signedIn(501, QStringLiteral("tok-501")))));
    QVERIFY(account->login(QStringLiteral("654321")));
    QVERIFY(m_server->waitForRequests(kSignIn, 2));
    QTest::qWait(50);
    QCOMPARE(account->loginResult(), int(Tumo::LR_PhoneRefused));
    QCOMPARE(account->loginErrorCode(), -1);
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_PhoneLoginRefused});

    m_server->releaseStalls();
    QTRY_COMPARE(calls.codes,
                 (QList<int>{Tumo::CB_PhoneLoginRefused, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}));
    QCOMPARE(account->loginResult(), int(Tumo::LR_SignedIn));
    QCOMPARE(account->loginErrorCode(), 0);
    QCOMPARE(account->m_nTid, 501);
}

void tst_TumoPhonePrivate::sessionIdArrivesExactly_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("tid");
    // Puts the given t_id member first in the object, quotes included, so that a row can choose
    // between a number and a string.
    auto reply = [](const char* tid) { return "{" + QByteArray(tid) + R"(,"error":0,"token":"tok-exact"})"; };
    // 2^53 is 9007199254740992, and a double cannot hold the next integer. Read through a double,
    // this t_id would arrive one too small.
    QTest::newRow("number above 2^53") << reply(R"("t_id":9007199254740993)") << Q_INT64_C(9007199254740993);
    QTest::newRow("numeric string above 2^53")
        << reply(R"("t_id":"9007199254740993")") << Q_INT64_C(9007199254740993);
    // This is 2^63 - 1. As a double it would round up to 2^63, which no longer fits a qint64.
    QTest::newRow("largest 64-bit number")
        << reply(R"("t_id":9223372036854775807)") << std::numeric_limits<qint64>::max();
    // Binary JSON holds doubles, so the value stays below 2^53, where each integer is exact. It is
    // 2^32 + 2, so cutting it to 32 bits would leave 2.
    QTest::newRow("binary JSON above 2^32") << binary(reply(R"("t_id":4294967298)")) << Q_INT64_C(4294967298);
    // The spelling does not matter as long as the value is whole: 4.294967298e9 is 4294967298.
    QTest::newRow("written with an exponent") << reply(R"("t_id":4.294967298e9)") << Q_INT64_C(4294967298);
}

void tst_TumoPhonePrivate::sessionIdArrivesExactly()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, tid);
    m_server->setResponse(kSignIn, TestHttpsServer::json(body));
    CallbackRecorder calls;
    auto account = phone(&calls);
    // An older session goes in first, so that the checks below show a replacement and not a
    // leftover.
    account->setSession(7, QStringLiteral("tok-7"));
    QVERIFY(codeSent(*account, calls));
    QVERIFY(account->login(kCode));
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}));
    QCOMPARE(account->m_nTid, tid);
    QCOMPARE(account->m_strToken, QStringLiteral("tok-exact"));
    const auto profile = m_server->requests(kProfile);
    QCOMPARE(profile.size(), 1);
    // The number must also leave unrounded: the profile request carries the same digits as the
    // reply.
    QCOMPARE(profile.first().formValue(QStringLiteral("t_id")), QString::number(tid));
    // A new account on the same store, standing in for a restart of the program.
    Phone restarted;
    QCOMPARE(restarted.m_nTid, tid);
    QCOMPARE(restarted.m_strToken, QStringLiteral("tok-exact"));
}

void tst_TumoPhonePrivate::signInWithoutSessionIsReplyError_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("no t_id") << QByteArray(R"({"error":0,"token":"tok-x"})");
    // Digits at the start are not enough: "12ab" is rejected as a whole and not read as 12.
    QTest::newRow("t_id no number") << QByteArray(R"({"error":0,"t_id":"12ab","token":"tok-x"})");
    QTest::newRow("t_id 0") << QByteArray(R"({"error":0,"t_id":0,"token":"tok-x"})");
    QTest::newRow("t_id negative") << QByteArray(R"({"error":0,"t_id":-5,"token":"tok-x"})");
    QTest::newRow("no token") << QByteArray(R"({"error":0,"t_id":91})");
    QTest::newRow("empty token") << QByteArray(R"({"error":0,"t_id":91,"token":""})");
    QTest::newRow("token no string") << QByteArray(R"({"error":0,"t_id":91,"token":5})");
    // The quoted "0" is not the number 0, so the reply does not count as accepted although the
    // session in it is complete.
    QTest::newRow("error as digit string") << QByteArray(R"({"error":"0","t_id":91,"token":"tok-x"})");
    // A t_id is an integer, exactly: neither rounded nor read from a sign, a blank or a fraction.
    QTest::newRow("t_id fraction") << QByteArray(R"({"error":0,"t_id":5.5,"token":"tok-x"})");
    QTest::newRow("t_id small fraction") << QByteArray(R"({"error":0,"t_id":91.0001,"token":"tok-x"})");
    // A whole number, but far beyond the range of a qint64; it must be rejected and not clipped to
    // the largest value.
    QTest::newRow("t_id 1e300") << QByteArray(R"({"error":0,"t_id":1e300,"token":"tok-x"})");
    // This is 2^63, one more than the largest qint64.
    QTest::newRow("t_id above 64 bits")
        << QByteArray(R"({"error":0,"t_id":9223372036854775808,"token":"tok-x"})");
    QTest::newRow("t_id -3") << QByteArray(R"({"error":0,"t_id":-3,"token":"tok-x"})");
    QTest::newRow("t_id true") << QByteArray(R"({"error":0,"t_id":true,"token":"tok-x"})");
    QTest::newRow("t_id string with fraction") << QByteArray(R"({"error":0,"t_id":"5.5","token":"tok-x"})");
    QTest::newRow("t_id string with plus") << QByteArray(R"({"error":0,"t_id":"+91","token":"tok-x"})");
    QTest::newRow("t_id string with blank") << QByteArray(R"({"error":0,"t_id":" 91","token":"tok-x"})");
    QTest::newRow("t_id string above 64 bits")
        << QByteArray(R"({"error":0,"t_id":"9223372036854775808","token":"tok-x"})");
    QTest::newRow("t_id binary JSON fraction") << binary(R"({"error":0,"t_id":5.5,"token":"tok-x"})");
    using namespace BinaryJsonWriter;
    // Text JSON has no spelling for NaN or infinity, so these documents are put together member by
    // member in the binary format. Converting either value to an integer is undefined in C++, so
    // it has to be sorted out before any conversion.
    QTest::newRow("t_id binary JSON NaN")
        << document(object({{"error", Member::integer(0)},
                            {"t_id", Member::real(std::numeric_limits<double>::quiet_NaN())},
                            {"token", Member::latin1("tok-x")}}));
    QTest::newRow("t_id binary JSON infinity")
        << document(object({{"error", Member::integer(0)},
                            {"t_id", Member::real(std::numeric_limits<double>::infinity())},
                            {"token", Member::latin1("tok-x")}}));
    // Binary JSON nested deeper than text JSON may be is no reply at all.
    QTest::newRow("binary JSON nested 70000 deep") << document(nestedArrays(70000));
}

// An accepted reply without a usable t_id and token must not touch the session at hand, neither in
// memory nor in the store. A session of 7 is set first and must be found again in both places.
void tst_TumoPhonePrivate::signInWithoutSessionIsReplyError()
{
    QFETCH(QByteArray, body);
    m_server->setResponse(kSignIn, TestHttpsServer::json(body));
    CallbackRecorder calls;
    auto account = phone(&calls);
    account->setSession(7, QStringLiteral("tok-7"));
    QVERIFY(codeSent(*account, calls));
    QVERIFY(account->login(kCode));
    // No callback announces a reply error, so the test waits for the result itself.
    QTRY_COMPARE(account->loginResult(), int(Tumo::LR_ReplyError));
    QVERIFY(LogRecorder::contains(QStringLiteral("Phone login reply error!")));
    QTest::qWait(50);
    QVERIFY(calls.codes.isEmpty());
    QCOMPARE(account->m_nTid, 7);
    QCOMPARE(account->m_strToken, QStringLiteral("tok-7"));
    QCOMPARE(m_server->requestCount(kProfile), 0);
    Phone restarted;
    QCOMPARE(restarted.m_nTid, 7);
    QCOMPARE(restarted.m_strToken, QStringLiteral("tok-7"));
}

// After stop a sign-in still runs to its end and calls back, but the new session is not written
// and no profile is loaded. The store keeps 77 while the account itself already holds 88.
void tst_TumoPhonePrivate::stoppedSignInIsNotStored()
{
    CallbackRecorder calls;
    auto account = phone(&calls);
    account->setSession(77, QStringLiteral("tok-77"));
    QVERIFY(codeSent(*account, calls));
    account->stop();
    QVERIFY(account->login(kCode));
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_LoggedIn});
    QCOMPARE(account->loginResult(), int(Tumo::LR_SignedIn));
    QCOMPARE(account->loginErrorCode(), 0);
    // Held in memory only.
    QCOMPARE(account->m_nTid, kNewTid);
    QCOMPARE(account->m_strToken, kNewToken);
    // Gives a profile request time to show up. In a normal sign-in it follows the CB_LoggedIn
    // callback.
    QTest::qWait(100);
    QCOMPARE(m_server->requestCount(kProfile), 0);
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_LoggedIn});
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 77);
    QCOMPARE(restarted.m_strToken, QStringLiteral("tok-77"));
}

void tst_TumoPhonePrivate::signInLoadsProfileAndPersists()
{
    CallbackRecorder calls;
    auto account = phone(&calls);
    // Empties the session that an earlier test may have stored, so that what the later user finds
    // can only come from this sign-in.
    account->setSession(0, QString());
    QVERIFY(codeSent(*account, calls));
    QVERIFY(account->login(kCode));
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}));
    QCOMPARE(account->loginResult(), int(Tumo::LR_SignedIn));
    QCOMPARE(account->loginErrorCode(), 0);
    QCOMPARE(account->loadInfoResult(), int(Tumo::LIR_Loaded));
    // The profile answer carries no id, so 88 comes from the session of the sign-in. The nickname
    // comes from the profile.
    QCOMPARE(account->m_userInfo.nId, kNewTid);
    QCOMPARE(account->m_userInfo.strNickname, QStringLiteral("Pat"));
    const auto profile = m_server->requests(kProfile);
    QCOMPARE(profile.size(), 1);
    QCOMPARE(profile.first().formValue(QStringLiteral("t_id")), QString::number(kNewTid));
    QCOMPARE(profile.first().formValue(QStringLiteral("token")), kNewToken);
    QVERIFY(LogRecorder::lines().contains(QStringLiteral("Phone login succeed!")));

    // A later run finds the session and its expiry from the profile, and the test login confirms it.
    m_server->clearRequests();
    CallbackRecorder later;
    // A user of the account type picks up the session that the phone login stored, so the stored
    // session is not bound to the login type that created it.
    TumoUser user(Tumo::LT_Account);
    QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &later));
    QVERIFY(user.testLogin());
    // The test login asks for the same profile path but reports its own code, and no
    // CB_UserInfoLoaded comes with it.
    QTRY_COMPARE(later.codes, QList<int>{Tumo::CB_TestLoginSucceeded});
    QCOMPARE(user.LoginResult(), int(Tumo::LR_SignedIn));
    const auto test = m_server->requests(kProfile);
    QCOMPARE(test.size(), 1);
    QCOMPARE(test.first().formValue(QStringLiteral("t_id")), QString::number(kNewTid));
    QCOMPARE(test.first().formValue(QStringLiteral("token")), kNewToken);
}

void tst_TumoPhonePrivate::sessionIsStoredBeforeCallback()
{
    CallbackRecorder calls;
    auto account = phone(&calls);
    // Stored first, so that a callback sent before the write would record 77 and not 88.
    account->setSession(77, QStringLiteral("tok-77"));
    QVERIFY(codeSent(*account, calls));
    QVERIFY(account->login(kCode));
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}));
    // The callback is the last thing the reply does: the store already holds the new session (a host
    // that deletes its TumoUser there keeps the sign-in), and the result is set.
    QCOMPARE(calls.storedTidAtSignIn.toLongLong(), kNewTid);
    // The first recorded result belongs to the CB_LoggedIn callback, as codeSent cleared the
    // recorder before the sign-in.
    QCOMPARE(calls.loginResults.first(), int(Tumo::LR_SignedIn));
    QCOMPARE(account->storeValue(QStringLiteral("tid"), QVariant(), false).toLongLong(), kNewTid);
}

// The generated main runs the slots in the order of their declaration. The moc file must follow
// the class, since it defines the members that Q_OBJECT declares.
QTEST_MAIN(tst_TumoPhonePrivate)
#include "tst_tumophoneprivate.moc"
