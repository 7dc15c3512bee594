/*
 * Drives real TumoUser objects against a local HTTPS server and checks the exact callbacks the
 * host gets when it deletes the user, re-enters it, polls it from a second thread or loses a
 * connection. Before each row the server is reset to answers that let requests succeed, except
 * that the QR poll is refused; a test then overrides only the paths it wants to fail, stall or
 * drop. A recorder collects the callback codes and lets the test act from inside a callback. Most
 * checks wait for one code, let things settle, then compare codes or request counts.
 */
#include "accountprobe.h"
#include "callbackrecorder.h"
#include "endpoints.h"
#include "login/tumoweixinprivate.h"
#include "replywait.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "transfer/tumocurlshare.h"
#include "tumouser.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

const QByteArray kImageBytes = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");

TestHttpsServer::Response answer(const QByteArray& body, int status = 200)
{
    return TestHttpsServer::json(body, status);
}

TestHttpsServer::Response delayed(TestHttpsServer::Response r, int ms)
{
    r.delayMs = ms;
    return r;
}

// The id differs from the 4141 that storeSession() writes, so a session from a sign-in can be told
// from one that was already stored.
const QByteArray kSession = R"({"error":0,"t_id":4242,"token":"tok-4242"})";
const QByteArray kRefusal = R"({"error":1})";
const QByteArray kFailure = R"({"error":500})";

// The idle clock of kept connections, moved on by tests.
qint64 g_idleClockMs = qint64(1) << 40; // past any time the monotonic clock has given
// A plain function over a global, because setClock() is given its address. The value starts at
// 2^40 ms, about 35 years, and is only ever moved forward, so it does not run backwards between
// rows.
qint64 idleClock()
{
    return g_idleClockMs;
}

// Spins the event loop for ms, so that anything a released or deleted object still had pending
// would show.
void settle(int ms = 150)
{
    // qWait() keeps the event loop running and also carries out deleteLater() requests, which a
    // plain sleep would not, so late callbacks and deferred deletions happen before the caller's
    // next check.
    QTest::qWait(ms);
}

} // namespace

// What a host may do from inside its callback: delete its TumoUser, or run a nested event loop
// (a modal dialog) that re-enters it. And what destroying it must do.
class tst_HostCallbacks : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this once, then init() and cleanup() around every data row. A slot ending in
    // _data is not a test but supplies the rows of the test with the same name.
    void initTestCase();
    void init();
    void cleanup();

    void deleteInsideCallback_data();
    void deleteInsideCallback();
    void reloadInsideNetworkErrorCallback_data();
    void reloadInsideNetworkErrorCallback();
    void destructionEndsStalledTransfers_data();
    void destructionEndsStalledTransfers();
    void resultsPolledFromAnotherThread();
    void requestsOnKeptConnections_data();
    void requestsOnKeptConnections();

private:
    QByteArray qrReply(const QString& key) const;
    void storeSession();

    // Declared before the server, so it is destroyed after it, the reverse of the order in which
    // initTestCase() creates them.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

void tst_HostCallbacks::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    // Set once for the whole run: neither init() nor cleanup() touches it, so a test that changed
    // it would affect those after it.
    TumoWeixinPrivate::Testing::setRetryInterval(20);
}

// Puts back the baseline for every row, so an override made by one row cannot leak into the next.
// The poll is the one path that refuses by default: a QR code stays unconfirmed unless a test
// answers the poll with kSession.
void tst_HostCallbacks::init()
{
    // The server's keys start again at K1 in every row, so keys remembered from an earlier row
    // would match the new ones.
    TumoWeixinPrivate::Testing::forgetRecentKeys();
    TumoWeixinPrivate::Testing::setClock({});
    m_server->setResponse(kAuthCode, answer(R"({"error":0})"));
    m_server->setResponse(kSignIn, answer(kSession));
    const qint64 expire = QDateTime::currentSecsSinceEpoch() + 3600;
    m_server->setResponse(
        kProfile, answer(QStringLiteral(R"({"error":0,"nickname":"N","session":{"type":"t","expire":%1}})")
                             .arg(expire)
                             .toUtf8()));
    m_server->setResponse(kUpdate, answer(R"({"error":0})"));
    // The handler outlives this function, so it shares ownership of the counter. The counter is
    // raised before use: the first QR request gets K1, a reload K2.
    auto keys = std::make_shared<std::atomic<int>>(0);
    m_server->setHandler(kQrCode, [this, keys](const TestHttpsServer::Request&) {
        return answer(qrReply(QStringLiteral("K%1").arg(++*keys)));
    });
    m_server->setResponse(kImage, TestHttpsServer::png(kImageBytes));
    m_server->setResponse(kPoll, answer(kRefusal));
    m_server->clearRequests();
}

// QtTest runs this even when a check has ended the test early, so a held answer or a test clock
// does not carry over into the next row.
void tst_HostCallbacks::cleanup()
{
    m_server->releaseStalls();
    TumoCurlShare::Testing::setClock(nullptr);
    TumoWeixinPrivate::Testing::setClock({});
}

// The link points back at this same server, so the image download that follows a QR reply gets
// whatever the test has set for kImage.
QByteArray tst_HostCallbacks::qrReply(const QString& key) const
{
    const QJsonObject reply{{"error", 0}, {"key", key}, {"link", m_server->url(kImage)}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

// Both callers run this before they create their first user. The expiry is in seconds since the
// epoch, one hour ahead, so the stored session is still valid while the test runs.
void tst_HostCallbacks::storeSession()
{
    AccountProbe<> probe;
    probe.setSession(4141, QStringLiteral("tok-4141"));
    probe.setStoreValue(QStringLiteral("expire"), QDateTime::currentSecsSinceEpoch() + 3600, true);
    probe.setStoreValue(QStringLiteral("userinfo"), QString(), true);
}

// The number that opens a row's name is the callback in which the user is deleted. The scenario is
// more than a label: the test picks the login type and the failing paths from its first and last
// words, so a renamed scenario can silently set up a different case.
void tst_HostCallbacks::deleteInsideCallback_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("code");
    QTest::newRow("1, QR image") << "qr" << int(Tumo::CB_QrCodeReady);
    QTest::newRow("2, QR code stale") << "qr stale" << int(Tumo::CB_QrCodeStale);
    QTest::newRow("3, QR sign-in") << "qr sign-in" << int(Tumo::CB_LoggedIn);
    QTest::newRow("3, phone sign-in") << "phone sign-in" << int(Tumo::CB_LoggedIn);
    QTest::newRow("-1, SMS code refused") << "code refused" << int(Tumo::CB_AuthCodeRefused);
    QTest::newRow("4, phone sign-in refused") << "phone refused" << int(Tumo::CB_PhoneLoginRefused);
    // One scenario serves several rows: "phone sign-in" passes through 5, 3 and 6, and is cut off
    // at a different one of them each time.
    QTest::newRow("5, SMS code sent") << "phone sign-in" << int(Tumo::CB_AuthCodeSent);
    QTest::newRow("6, profile") << "profile" << int(Tumo::CB_UserInfoLoaded);
    QTest::newRow("6, a sign-in's profile load") << "phone sign-in" << int(Tumo::CB_UserInfoLoaded);
    QTest::newRow("7, update") << "update" << int(Tumo::CB_UpdateAccepted);
    QTest::newRow("10, QR image") << "qr image network" << int(Tumo::CB_NetworkError);
    QTest::newRow("10, QR poll") << "qr poll network" << int(Tumo::CB_NetworkError);
    QTest::newRow("10, profile") << "profile network" << int(Tumo::CB_NetworkError);
    QTest::newRow("10, phone sign-in") << "phone sign-in network" << int(Tumo::CB_NetworkError);
    QTest::newRow("12, update") << "update network" << int(Tumo::CB_UpdateNetworkError);
    QTest::newRow("101, test login") << "test login network" << int(Tumo::CB_TestLoginFailed);
    QTest::newRow("102, test login") << "test login" << int(Tumo::CB_TestLoginSucceeded);
}

void tst_HostCallbacks::deleteInsideCallback()
{
    QFETCH(QString, scenario);
    QFETCH(int, code);
    Tumo::LT type = Tumo::LT_Account;
    if (scenario.startsWith("qr"))
        type = Tumo::LT_Weixin;
    else if (scenario.startsWith("phone") || scenario.startsWith("code"))
        type = Tumo::LT_Phone;
    // Each reading of this clock is 200000 later than the one before (200000, 400000, 600000), so
    // the code goes stale without any real waiting. The clock outlives this block and therefore
    // shares ownership of its counter.
    if (scenario == "qr stale") {
        auto readings = std::make_shared<std::atomic<qint64>>(0);
        TumoWeixinPrivate::Testing::setClock([readings] { return 200000 * ++*readings; });
    }
    if (scenario == "qr sign-in")
        m_server->setResponse(kPoll, answer(kSession));
    if (scenario == "qr image network")
        m_server->setResponse(kImage, answer("gone", 404));
    if (scenario == "qr poll network")
        m_server->setResponse(kPoll, answer(kFailure, 500));
    if (scenario == "code refused")
        m_server->setResponse(kAuthCode, answer(R"({"error":3})"));
    if (scenario == "phone refused")
        m_server->setResponse(kSignIn, answer(R"({"error":3})"));
    if (scenario == "phone sign-in network")
        m_server->setResponse(kSignIn, answer(kFailure, 502));
    if (scenario == "update network")
        m_server->setResponse(kUpdate, answer(kFailure, 502));
    // Applies to "profile network", "update network" and "test login network". The update row thus
    // has both paths failing: 502 on the update and 503 on the profile.
    if (scenario.endsWith("network") && !scenario.startsWith("qr") && !scenario.startsWith("phone"))
        m_server->setResponse(kProfile, answer(kFailure, 503));
    storeSession(); // no kept profile to fall back on

    // Declared before the user, so it is destroyed after it: the user holds a pointer to it for
    // its callbacks. The later tests keep the same order.
    CallbackRecorder calls;
    auto user = std::make_unique<TumoUser>(type);
    // The lambda refers to the user by reference, and reset() clears the pointer before it runs
    // the destructor. A callback arriving during or after the deletion therefore finds it null and
    // does not touch the dying object.
    calls.onCall = [&](int seen) {
        if (seen == code && user) {
            user.reset(); // the host is done with it
            return;
        }
        // The phone flow goes on from the host's callback, as a login dialog's would.
        if (seen == Tumo::CB_AuthCodeSent && user)
            user->login(QStringLiteral("123456"));
    };
    user->init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    if (type == Tumo::LT_Phone)
        user->getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86"));
    if (scenario.startsWith("profile"))
        user->reLoadUserInfo();
    if (scenario.startsWith("update")) {
        UserInfo info;
        info.strNickname = QStringLiteral("n");
        user->updateUserInfo(&info);
    }
    if (scenario.startsWith("test login"))
        QVERIFY(user->testLogin());

    // Waits on the pointer itself: it turns null only inside the expected callback. A callback
    // that never comes ends in the 10 s timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!user, 10000);
    settle();
    // Nothing may follow the deletion. In the row that deletes at 5, for example, a later 3 or 6
    // would become the last code and fail here.
    QCOMPARE(calls.codes.last(), code);
    QCOMPARE(calls.count(code), 1);
}

void tst_HostCallbacks::reloadInsideNetworkErrorCallback_data()
{
    QTest::addColumn<bool>("imageFails");
    QTest::newRow("QR image failed") << true;
    QTest::newRow("QR poll failed") << false;
}

// Fails the first image or the first poll, then calls reloadQrcode() from inside the error
// callback and spins a nested loop there. The outer callback returns only after the new wait has
// begun, so the old wait must not resume or disturb it.
void tst_HostCallbacks::reloadInsideNetworkErrorCallback()
{
    QFETCH(bool, imageFails);
    const TestHttpsServer::Response img = TestHttpsServer::png(kImageBytes);
    if (imageFails)
        m_server->queueResponses(kImage, {answer("gone", 404), img});
    // The new wait's poll is still running when the "retry?" dialog closes.
    m_server->queueResponses(
        kPoll, imageFails
                   ? QList<TestHttpsServer::Response>{delayed(answer(kSession), 300)}
                   : QList<TestHttpsServer::Response>{answer(kFailure, 500), delayed(answer(kSession), 300)});
    CallbackRecorder calls;
    TumoUser user(Tumo::LT_Weixin);
    // Answers only the first network error. Without it a second one would open another dialog
    // inside the first.
    bool asked = false;
    calls.onCall = [&](int code) {
        if (code != Tumo::CB_NetworkError || asked)
            return;
        asked = true;
        // A modal "retry?": the user says yes at once, and the dialog closes once the new code is
        // being waited for.
        user.reloadQrcode();
        // Counted after the reload, so the loop ends at the new code's poll: from 0 to 1 when the
        // image failed, from 1 to 2 when the poll did. That answer is delayed by 300 ms, which
        // lets the dialog close first.
        const int polls = m_server->requestCount(kPoll);
        // It closes after 5 s in any case; the callbacks below tell whether the poll came.
        static_cast<void>(QTest::qWaitFor([&] { return m_server->requestCount(kPoll) != polls; }, 5000));
    };
    QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &calls));
    QTRY_COMPARE_WITH_TIMEOUT(calls.count(Tumo::CB_UserInfoLoaded), 1, 10000);
    const QList<int> expected =
        imageFails ? QList<int>{Tumo::CB_NetworkError, Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn,
                                Tumo::CB_UserInfoLoaded}
                   : QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError, Tumo::CB_QrCodeReady,
                                Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded};
    // Compares the whole sequence: 10, 1, 3, 6 after a failed image, and 1, 10, 1, 3, 6 after a
    // failed poll. An old wait that went on would add or reorder codes.
    QCOMPARE(calls.codes, expected);
    QCOMPARE(user.LoginResult(), int(Tumo::LR_SignedIn));
}

void tst_HostCallbacks::destructionEndsStalledTransfers_data()
{
    QTest::addColumn<bool>("qrPoll");
    QTest::newRow("stalled profile load") << false;
    QTest::newRow("stalled QR poll") << true;
}

void tst_HostCallbacks::destructionEndsStalledTransfers()
{
    QFETCH(bool, qrPoll);
    m_server->setResponse(qrPoll ? kPoll : kProfile, stalled(answer(qrPoll ? kSession : R"({"error":0})")));
    CallbackRecorder calls;
    auto user = std::make_unique<TumoUser>(qrPoll ? Tumo::LT_Weixin : Tumo::LT_Account);
    user->init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    if (!qrPoll)
        user->reLoadUserInfo();
    const QString path = qrPoll ? kPoll : kProfile;
    // The request must have reached the server before the user is destroyed, or the test would end
    // a transfer that had not yet stalled.
    QTRY_COMPARE(m_server->requestCount(path), 1);
    QTest::qWait(300); // into the stall, past libcurl's first wake
    // A snapshot rather than an empty list, because callbacks may already have come by now, such
    // as the QR image's before its poll.
    const QList<int> before = calls.codes;

    // How long it blocks is measured in the benchmark; here it must not wait for the answer.
    StallWatchdog watchdog(*m_server);
    // The stall is still on here. Releasing it first would let a destructor that waits for the
    // answer pass. It is released only after the check, to show that the late answer reaches no
    // callback.
    user.reset();
    QVERIFY2(!watchdog.disarm(), "the destruction waited for the server's answer");
    m_server->releaseStalls();
    QVERIFY(m_server->waitForRepliesSent(path, 1));
    QCoreApplication::processEvents();
    QCOMPARE(calls.codes, before);
}

// Runs a full phone sign-in and an update on the main thread while a second thread reads the four
// result getters without pause.
void tst_HostCallbacks::resultsPolledFromAnotherThread()
{
    CallbackRecorder calls;
    TumoUser user(Tumo::LT_Phone);
    calls.onCall = [&](int code) {
        if (code == Tumo::CB_AuthCodeSent)
            user.login(QStringLiteral("123456"));
    };
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // Filled by the poller alone and read here only after join(), so the sets need no lock. The
    // flag and the counter are atomic because both threads use them.
    QSet<int> seen[4];
    std::thread poller([&] {
        while (!done) {
            seen[0].insert(user.initResult());
            seen[1].insert(user.LoginResult());
            seen[2].insert(user.LoadInfoResult());
            seen[3].insert(user.UpdateResult());
            ++reads;
        }
    });
    QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &calls));
    QVERIFY(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    QTRY_COMPARE(calls.codes,
                 (QList<int>{Tumo::CB_AuthCodeSent, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}));
    UserInfo info;
    user.updateUserInfo(&info);
    QTRY_COMPARE(calls.count(Tumo::CB_UpdateAccepted), 1);
    // Set only after the update's callback, so the poller runs through every stage whose results
    // are checked below.
    done = true;
    poller.join();
    QVERIFY(reads > 0);
    // Only values the run passes through, never a torn or foreign one.
    QVERIFY((seen[0] - QSet<int>{Tumo::IR_None, Tumo::IR_Done}).isEmpty());
    // Subtracting the allowed values must leave nothing: {-1, 0} passes, while a 2 seen even once
    // would remain and fail.
    QVERIFY((seen[1] - QSet<int>{Tumo::LR_None, Tumo::LR_SignedIn}).isEmpty());
    QVERIFY((seen[2] - QSet<int>{Tumo::LIR_None, Tumo::LIR_Loaded}).isEmpty());
    QVERIFY((seen[3] - QSet<int>{Tumo::UR_None, Tumo::UR_Accepted}).isEmpty());
    // Shows that the poller saw a result change and did not just read the initial None throughout.
    QVERIFY(seen[1].contains(Tumo::LR_SignedIn));
}

// The "received" column also chooses how the server drops the connection: 1 means always, 2 means
// only on a kept connection. The three "qr" rows run the same flow and differ in the path that is
// dropped.
void tst_HostCallbacks::requestsOnKeptConnections_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("received");
    QTest::addColumn<int>("code");
    // The server reads each of these requests and closes its connection without an answer: each is
    // received once, on a connection of its own, and the host hears of the failure.
    QTest::newRow("SMS code") << "code" << kAuthCode << 1 << int(Tumo::CB_NetworkError);
    QTest::newRow("phone sign-in") << "sign-in" << kSignIn << 1 << int(Tumo::CB_NetworkError);
    QTest::newRow("profile update") << "update" << kUpdate << 1 << int(Tumo::CB_UpdateNetworkError);
    QTest::newRow("QR poll") << "qr" << kPoll << 1 << int(Tumo::CB_NetworkError);
    // These go on the kept connection, which the server closes unanswered: libcurl sends them again
    // on a new one, and they succeed.
    QTest::newRow("profile load") << "profile" << kProfile << 2 << int(Tumo::CB_UserInfoLoaded);
    QTest::newRow("test login") << "test login" << kProfile << 2 << int(Tumo::CB_TestLoginSucceeded);
    QTest::newRow("QR code") << "qr" << kQrCode << 2 << int(Tumo::CB_QrCodeReady);
    QTest::newRow("QR image") << "qr" << kImage << 2 << int(Tumo::CB_QrCodeReady);
}

void tst_HostCallbacks::requestsOnKeptConnections()
{
    QFETCH(QString, scenario);
    QFETCH(QString, path);
    QFETCH(int, received);
    QFETCH(int, code);
    storeSession();
    // What earlier tests left open is past its idle time: the server counts the requests of each
    // connection, and closes one after a few.
    TumoCurlShare::Testing::setClock(&idleClock);
    // Moves the clock on by the full idle limit before the warm-up, so older connections have
    // expired while the one opened next is still fresh.
    g_idleClockMs += TumoCurlShare::kIdleLimitMs;
    {
        // A profile load leaves its connection open for the next request.
        CallbackRecorder warm;
        // This user is gone before the tested request starts, so the connection it leaves open has
        // to outlive it.
        TumoUser user(Tumo::LT_Account);
        QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &warm));
        user.reLoadUserInfo();
        QTRY_COMPARE(warm.count(Tumo::CB_UserInfoLoaded), 1);
    }
    const bool oneTime = received == 1;
    // With DropOnKeptConnection the first delivery is dropped and the repeat on a new connection
    // is answered, which makes two requests. With DropAlways a repeat would be dropped too and
    // show up as a second request.
    const auto dropping = [oneTime](TestHttpsServer::Response r) {
        r.drop =
            oneTime ? TestHttpsServer::Response::DropAlways : TestHttpsServer::Response::DropOnKeptConnection;
        return r;
    };
    if (path == kQrCode) {
        m_server->setHandler(kQrCode, [this, dropping](const TestHttpsServer::Request&) {
            return dropping(answer(qrReply(QStringLiteral("K1"))));
        });
    } else if (path == kImage) {
        m_server->setResponse(kImage, dropping(TestHttpsServer::png(kImageBytes)));
    } else {
        const QByteArray body =
            path == kSignIn ? kSession
            : path == kPoll ? kRefusal
            : path == kProfile
                ? QStringLiteral(R"({"error":0,"nickname":"N","session":{"type":"t","expire":%1}})")
                      .arg(QDateTime::currentSecsSinceEpoch() + 3600)
                      .toUtf8()
                : QByteArray(R"({"error":0})");
        m_server->setResponse(path, dropping(answer(body)));
    }
    // Forgets the warm-up's requests. Otherwise the profile rows would count its load as well and
    // see 3 instead of 2.
    m_server->clearRequests();

    CallbackRecorder calls;
    const Tumo::LT type = scenario == "qr"                              ? Tumo::LT_Weixin
                          : scenario == "code" || scenario == "sign-in" ? Tumo::LT_Phone
                                                                        : Tumo::LT_Account;
    TumoUser user(type);
    calls.onCall = [&](int seen) {
        if (seen == Tumo::CB_AuthCodeSent)
            user.login(QStringLiteral("123456"));
    };
    QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &calls));
    if (type == Tumo::LT_Phone)
        QVERIFY(user.getAuthCode(QStringLiteral("13800000000"), QStringLiteral("86")));
    if (scenario == "profile")
        user.reLoadUserInfo();
    if (scenario == "test login")
        QVERIFY(user.testLogin());
    if (scenario == "update") {
        UserInfo info;
        info.strNickname = QStringLiteral("n");
        user.updateUserInfo(&info);
    }
    QTRY_COMPARE_WITH_TIMEOUT(calls.count(code), 1, 10000);
    // Gives an unwanted repeat time to arrive before the requests are counted.
    settle();
    QCOMPARE(m_server->requestCount(path), received);
    const QList<TestHttpsServer::Request> requests = m_server->requests(path);
    // A request that may be repeated must first have gone out on the kept connection, or the row
    // would prove nothing about resending. A one-time request must have avoided that connection
    // from the start.
    QCOMPARE(requests.constFirst().keptConnection, !oneTime);
    QCOMPARE(calls.count(code), 1);
}

QTEST_MAIN(tst_HostCallbacks)
#include "tst_hostcallbacks.moc"
