/*
 * Runs the QR-code sign-in of TumoWeixinPrivate against a local HTTPS server and checks the
 * callbacks, results, stored session, requests and log lines that come out. A test sets fixed or
 * scripted replies, creates an account whose init sends the first request, then waits for the
 * recorded callback codes before it compares the rest. The exchange goes from the QR reply to the
 * image, from the image to repeated polls, and from a confirmed poll to the profile request. The
 * server, the log recorder, the recent keys and the clock and retry hooks outlive a single test,
 * so init and cleanup put them into a known state. Server handlers can run while the test blocks,
 * so what they share with it is atomic or behind a mutex.
 */
#include "accountprobe.h"
#include "binaryjsonwriter.h"
#include "endpoints.h"
#include "login/tumoweixinprivate.h"
#include "logintestsupport.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumouser.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Binary, with NUL and high bytes, so that any conversion on the way shows.
const QByteArray kImageBytes = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452ff00fe7f800a0d00");

// Pause between polls during the tests, in ms. A test that must show no further poll waits ten of
// these, 200 ms, in which several retries would have turned up.
const int kFastRetryMs = 20;

using Weixin = AccountProbe<TumoWeixinPrivate>;

// An empty array gives an image reply without data. That is a different case from a failed
// transfer: the account ends in IR_QrImageEmpty and the host gets no callback.
TestHttpsServer::Response image(const QByteArray& bytes = kImageBytes)
{
    return TestHttpsServer::png(bytes);
}

// A nonzero error in a poll reply means not confirmed yet: the wait goes on and loginErrorCode()
// takes the number, so refusal(40029) shows up there as 40029.
TestHttpsServer::Response refusal(int error = 1)
{
    return TestHttpsServer::json(QStringLiteral(R"({"error":%1})").arg(error).toUtf8());
}

// A poll reply that signs in needs error 0, a whole-number t_id and a token together. The token
// goes into the JSON text unescaped, so it must not hold quotes or backslashes.
TestHttpsServer::Response confirmation(qint64 tid, const QString& token)
{
    return TestHttpsServer::json(QStringLiteral(R"({"error":0,"t_id":%1,"token":"%2","expire":4102444800})")
                                     .arg(tid)
                                     .arg(token)
                                     .toUtf8());
}

// A failed status ends a wait with CB_NetworkError but leaves the recent keys listed. The tests
// use it to stop the polling at a known point without losing the keys.
TestHttpsServer::Response pollFailure()
{
    return TestHttpsServer::json(R"({"error":500})", 500);
}

// True when polled goes round cycle in order, starting at its first entry.
bool followsCycle(const QStringList& polled, const QStringList& cycle)
{
    // With three keys in the cycle, poll 3 is compared with entry 0 again. An empty polled list
    // passes, so callers first wait for a minimum number of polls; an empty cycle would divide by
    // zero.
    for (int i = 0; i < polled.size(); ++i) {
        if (polled.at(i) != cycle.at(i % cycle.size()))
            return false;
    }
    return true;
}

} // namespace

// Qt Test runs init and cleanup around each data row, and pairs a slot ending in _data with the
// test of the same name. The fixture object itself lives through the whole run.
class tst_TumoWeixinPrivate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void initRequestsQrCodeAtOnce_data();
    void initRequestsQrCodeAtOnce();
    void qrCodeFailures_data();
    void qrCodeFailures();
    void keyWithoutLinkIsKept();
    void emptyImageReplacesHeldImage();
    void pollsCycleThroughRecentKeys_data();
    void pollsCycleThroughRecentKeys();
    void newObjectPollsEarlierKeys();
    void refusedWaitEndsAfterHundredSeconds_data();
    void refusedWaitEndsAfterHundredSeconds();
    void pollFailuresEndWait_data();
    void pollFailuresEndWait();
    void badPollReplyIsRetried_data();
    void badPollReplyIsRetried();
    void stopSkipsNextRetry();
    void imageAfterStopStartsNoWait();
    void signInWhileStoppedIsNotStored();
    void sessionIsStoredBeforeCallback();
    void pollLogNamesKeyNeverToken();
    void qrLinkCannotForgeLogLines();
    void staleRetryLeavesRunningPollAlone_data();
    void staleRetryLeavesRunningPollAlone();

private:
    // The account gets the recorder as a raw pointer, so the recorder must outlive it. Tests
    // declare the recorder first, which makes it the later of the two to be destroyed.
    std::unique_ptr<Weixin> weixin(CallbackRecorder* calls, Tumo::ServerURL server = Tumo::SU_Primary);
    // Issues K1, K2, ... with a link to kImage each.
    void serveQrCodes(const QString& path = kQrCode);
    // Puts the key into the link as well, so that the image request tells which QR reply it
    // belongs to.
    QByteArray qrReply(const QString& key) const;
    QString imageLink(const QString& key) const;
    QStringList polledKeys(const QString& path = kPoll) const;

    // Made before the server and declared above it; members are destroyed in reverse order, so the
    // environment also outlasts the server.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
    // Raised in the server's handler, which can run while the test is blocked, hence atomic.
    std::atomic<int> m_keysIssued{0};
};

void tst_TumoWeixinPrivate::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    // If the server does not start, this fails initTestCase and Qt Test skips the test functions.
    QVERIFY(m_server->start());
    // Must be done before a test makes an account, because init of the account sends its first
    // request at once.
    m_server->exportToLibraryEnvironment();
    LogRecorder::install();
}

void tst_TumoWeixinPrivate::init()
{
    TumoWeixinPrivate::Testing::setRetryInterval(kFastRetryMs);

    // The recent keys are shared by all account objects in the process. Without this, keys left by
    // one test would be polled in the next and upset the order it expects.
    TumoWeixinPrivate::Testing::forgetRecentKeys();

    serveQrCodes();
    m_server->setResponse(kImage, image());
    // With this default a wait goes on being refused, so a test that leaves kPoll alone sees no
    // callback after CB_QrCodeReady while it runs.
    m_server->setResponse(kPoll, refusal());
    // An hour ahead of the real clock, so that the session in the profile reply is still in date
    // while the test runs.
    const qint64 expire = QDateTime::currentSecsSinceEpoch() + 3600;
    m_server->setResponse(
        kProfile,
        TestHttpsServer::json(
            QStringLiteral(R"({"error":0,"session":{"type":"weixin","expire":%1}})").arg(expire).toUtf8()));
    // Tests count requests and take first() of them, so traffic from the setup or from an earlier
    // test must not be left in the list.
    m_server->clearRequests();
    LogRecorder::clear();
}

void tst_TumoWeixinPrivate::cleanup()
{
    // Qt Test calls cleanup even when a failed QVERIFY or QCOMPARE left the test early, so a held
    // retry, a stalled reply or a fake clock does not carry over into the next test.
    TumoWeixinPrivate::Testing::setRetriesHeld(false);
    m_server->releaseStalls();
    // An empty function takes the test's clock away again.
    TumoWeixinPrivate::Testing::setClock({});
    TumoWeixinPrivate::Testing::setRetryInterval(kFastRetryMs);
}

void tst_TumoWeixinPrivate::cleanupTestCase()
{
    TumoWeixinPrivate::Testing::setRetryInterval(1000);
    LogRecorder::uninstall();
}

std::unique_ptr<Weixin> tst_TumoWeixinPrivate::weixin(CallbackRecorder* calls, Tumo::ServerURL server)
{
    auto account = std::make_unique<Weixin>();
    // The recorder is attached before init starts the exchange, so that no callback can come ahead
    // of it.
    calls->watch(account.get());
    account->init(server, CallbackRecorder::record, calls);
    return account;
}

void tst_TumoWeixinPrivate::serveQrCodes(const QString& path)
{
    // Restarts the numbering, so the first QR reply after this call carries K1, also when a test
    // calls it a second time for another path.
    m_keysIssued = 0;
    // The handler may hold on to this because the server is a member and goes away with the
    // fixture.
    m_server->setHandler(path, [this](const TestHttpsServer::Request&) {
        return TestHttpsServer::json(qrReply(QStringLiteral("K%1").arg(++m_keysIssued)));
    });
}

QByteArray tst_TumoWeixinPrivate::qrReply(const QString& key) const
{
    // QJsonObject does the escaping, so a key such as "K 1+" arrives in the account unchanged.
    const QJsonObject reply{{"error", 0}, {"key", key}, {"link", imageLink(key)}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

QString tst_TumoWeixinPrivate::imageLink(const QString& key) const
{
    // The key is percent-encoded for the query: K1 stays as it is, while "K 1+" becomes K%201%2B.
    return m_server->url(kImage) + QStringLiteral("?k=") + QString::fromLatin1(QUrl::toPercentEncoding(key));
}

QStringList tst_TumoWeixinPrivate::polledKeys(const QString& path) const
{
    // Holds the decoded form values in the order of the recorded requests. Tests cut off the polls
    // of earlier waits with mid(n), where n is the number of polls recorded before the wait in
    // question.
    QStringList keys;
    const auto polls = m_server->requests(path);
    for (const auto& poll : polls)
        keys << poll.formValue(QStringLiteral("key"));
    return keys;
}

void tst_TumoWeixinPrivate::initRequestsQrCodeAtOnce_data()
{
    QTest::addColumn<int>("server");
    QTest::addColumn<QString>("version");
    // The server choice decides the version in the paths. The same version must show up in the QR
    // request and in the poll, so the test builds both paths from it.
    QTest::newRow("primary") << int(Tumo::SU_Primary) << "v7";
    QTest::newRow("secondary sandbox") << int(Tumo::SU_SecondarySandbox) << "v8";
}

void tst_TumoWeixinPrivate::initRequestsQrCodeAtOnce()
{
    QFETCH(int, server);
    QFETCH(QString, version);
    const QString qrPath = QStringLiteral("/%1/account/weixin/mp/qrcode").arg(version);
    const QString pollPath = QStringLiteral("/%1/account/weixin/mp/login").arg(version);
    // The defaults from init() cover the primary server's paths; the v8 row would otherwise find
    // no QR or poll reply at its own.
    serveQrCodes(qrPath);
    m_server->setResponse(pollPath, refusal());

    CallbackRecorder calls;
    TumoUser user(Tumo::LT_Weixin);
    // This id goes out as e_id in both the QR request and the poll, so it is read first to build
    // the expected bodies.
    const QString id = user.valueUnderGuid(QStringLiteral("userid"), QVariant()).toString();
    QVERIFY(user.init(static_cast<Tumo::ServerURL>(server), CallbackRecorder::record, &calls));
    // No result yet: the reply is handled once the event loop runs, which happens in the QTRY
    // macros further down.
    QCOMPARE(user.initResult(), int(Tumo::IR_None));
    // Blocks without an event loop: the request must have left from inside init.
    QVERIFY(m_server->waitForRequests(qrPath, 1));

    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_QrCodeReady});
    QCOMPARE(user.initResult(), int(Tumo::IR_Done));
    QCOMPARE(user.weichatQrCodeImage(), kImageBytes);
    const auto qr = m_server->requests(qrPath);
    QCOMPARE(qr.size(), 1);
    QCOMPARE(qr.first().method, QByteArray("POST"));
    QCOMPARE(qr.first().body, "e_id=" + id.toLatin1());
    const auto images = m_server->requests(kImage);
    QCOMPARE(images.size(), 1);
    QCOMPARE(images.first().method, QByteArray("GET"));
    QCOMPARE(images.first().target, QByteArray("/img/qr.png?k=K1"));
    QVERIFY(images.first().body.isEmpty());

    // The wait follows by itself.
    QTRY_COMPARE(user.LoginResult(), int(Tumo::LR_NotConfirmed));
    // Compares the first poll instead of the count, because the refusals keep the polling going
    // and more polls may have come by now.
    QCOMPARE(m_server->requests(pollPath).first().body, "e_id=" + id.toLatin1() + "&key=K1");
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_QrCodeReady});

    // A reload asks again at once and ends in the next image.
    user.reloadQrcode();
    // The Done of the first round is gone as soon as the reload is asked for, so a host cannot
    // take the old result for the new code.
    QCOMPARE(user.initResult(), int(Tumo::IR_None));
    QVERIFY(m_server->waitForRequests(qrPath, 2));
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_QrCodeReady}));
    QCOMPARE(m_server->requests(kImage).last().target, QByteArray("/img/qr.png?k=K2"));
}

void tst_TumoWeixinPrivate::qrCodeFailures_data()
{
    // "@LINK@" stands for the link to the fixture's image, "@URL@" and "@BODY@" for the QR request.
    QTest::addColumn<int>("qrStatus");
    QTest::addColumn<QByteArray>("qrBody");
    QTest::addColumn<int>("imageStatus");
    QTest::addColumn<QByteArray>("imageBody");
    // Holds the state the account ends in. The -1 in the next column means that no error code was
    // taken from a reply. Once a QR reply with error 0 was read, later trouble with the key, the
    // link or the image leaves that 0 in place.
    QTest::addColumn<int>("initResult");
    QTest::addColumn<int>("initError");
    // A failed transfer is told to the host as CB_NetworkError. A reply that arrived but cannot be
    // used changes the result without a callback.
    QTest::addColumn<QList<int>>("codes");
    // Counts what reaches the fixture's image path: 0 when the QR reply already ends the attempt
    // or its link points elsewhere.
    QTest::addColumn<int>("imageRequests");
    QTest::addColumn<QString>("logged");
    const QByteArray good = R"({"error":0,"key":"K","link":"@LINK@"})";
    // The status wins over the body: the error 3 in it is not taken up, so the error code stays at
    // -1.
    QTest::newRow("qr status 500") << 500 << QByteArray(R"({"error":3})") << 200 << kImageBytes
                                   << int(Tumo::IR_NetworkError) << -1 << QList<int>{Tumo::CB_NetworkError}
                                   << 0 << "wei xin prepare failed. network error";
    QTest::newRow("qr reply not json")
        << 200 << QByteArray("oops") << 200 << kImageBytes << int(Tumo::IR_ReplyError) << -1 << QList<int>{}
        << 0 << "wei xin prepare failed. Reply error";
    // An object without an error field counts neither as a refusal nor as a success, and the
    // result stays where init put it.
    QTest::newRow("qr reply empty object") << 200 << QByteArray("{}") << 200 << kImageBytes
                                           << int(Tumo::IR_None) << -1 << QList<int>{} << 0 << "";
    // Key and link are both usable here, so the missing image request shows that the nonzero error
    // alone stops the attempt.
    QTest::newRow("qr refused")
        << 200 << QByteArray(R"({"error":9,"key":"K","link":"@LINK@"})") << 200 << kImageBytes
        << int(Tumo::IR_Refused) << 9 << QList<int>{} << 0
        << "wei xin prepare failed. error code 9,get post info url: @URL@ data: @BODY@";
    QTest::newRow("no key") << 200 << QByteArray(R"({"error":0,"link":"@LINK@"})") << 200 << kImageBytes
                            << int(Tumo::IR_QrNoKey) << 0 << QList<int>{} << 0 << "";
    // An empty key ends like a missing one, even though the link is good.
    QTest::newRow("empty key") << 200 << QByteArray(R"({"error":0,"key":"","link":"@LINK@"})") << 200
                               << kImageBytes << int(Tumo::IR_QrNoKey) << 0 << QList<int>{} << 0 << "";
    QTest::newRow("no link") << 200 << QByteArray(R"({"error":0,"key":"K"})") << 200 << kImageBytes
                             << int(Tumo::IR_QrNoLink) << 0 << QList<int>{} << 0 << "";
    QTest::newRow("image status 404")
        << 200 << good << 404 << QByteArray("missing") << int(Tumo::IR_QrImageNetworkError) << 0
        << QList<int>{Tumo::CB_NetworkError} << 1 << "Qrcode load failed. network error";
    // This row and the next use links that are not https. They end like a failed transfer, so the
    // host does get a callback, unlike for a reply without a link.
    QTest::newRow("image link to a local file")
        << 200 << QByteArray(R"({"error":0,"key":"K","link":"file:///etc/hostname"})") << 200 << kImageBytes
        << int(Tumo::IR_QrImageNetworkError) << 0 << QList<int>{Tumo::CB_NetworkError} << 0
        << "Qrcode load failed. network error";
    QTest::newRow("image link over plain http")
        << 200 << QByteArray(R"({"error":0,"key":"K","link":"http://127.0.0.1:1/qr.png"})") << 200
        << kImageBytes << int(Tumo::IR_QrImageNetworkError) << 0 << QList<int>{Tumo::CB_NetworkError} << 0
        << "Qrcode load failed. network error";
    // A QR picture is small: one above 1 MiB is cut off like a failed download, though JSON may be larger.
    QTest::newRow("image above 1 MiB")
        << 200 << good << 200 << (kImageBytes + QByteArray(1024 * 1024, 'x'))
        << int(Tumo::IR_QrImageNetworkError) << 0 << QList<int>{Tumo::CB_NetworkError} << 1
        << "Qrcode load failed. network error";
    // The transfer itself succeeds here, which is why the host gets no callback although the
    // attempt fails.
    QTest::newRow("image empty") << 200 << good << 200 << QByteArray() << int(Tumo::IR_QrImageEmpty) << 0
                                 << QList<int>{} << 1 << "Qrcode load failed. no qrcode img data";
}

void tst_TumoWeixinPrivate::qrCodeFailures()
{
    QFETCH(int, qrStatus);
    QFETCH(QByteArray, qrBody);
    QFETCH(int, imageStatus);
    QFETCH(QByteArray, imageBody);
    QFETCH(int, initResult);
    QFETCH(int, initError);
    QFETCH(QList<int>, codes);
    QFETCH(int, imageRequests);
    QFETCH(QString, logged);
    // Rows with a link of their own, such as the local file and plain http ones, hold no marker
    // and pass through unchanged.
    qrBody.replace("@LINK@", m_server->url(kImage).toUtf8());
    m_server->setResponse(kQrCode, TestHttpsServer::json(qrBody, qrStatus));
    TestHttpsServer::Response img = image(imageBody);
    img.status = imageStatus;
    m_server->setResponse(kImage, img);

    CallbackRecorder calls;
    auto account = weixin(&calls);
    QVERIFY(m_server->waitForRequests(kQrCode, 1));
    // Until the host hears of it or every transfer is done: an image taken wrongly starts a wait.
    QTRY_VERIFY(!calls.codes.isEmpty() || noTransfers(*account));
    QCOMPARE(calls.codes, codes);
    // A callback can come while its transfer is still counted as running. The request counts below
    // are final once the last one is gone.
    QTRY_VERIFY(noTransfers(*account));

    QCOMPARE(account->initResult(), initResult);
    QCOMPARE(account->initErrorCode(), initError);
    QCOMPARE(calls.codes, codes);
    // The recorder notes the result at the moment of each callback. It must already be the final
    // one, so that a host can read initResult() from inside the callback. Rows without a callback
    // skip the loop.
    for (int seen : qAsConst(calls.initResults))
        QCOMPARE(seen, initResult);
    QCOMPARE(m_server->requestCount(kImage), imageRequests);
    QVERIFY(account->weichatQrCodeImage().isEmpty());
    // An empty text means that the row makes no demand on the log.
    if (!logged.isEmpty()) {
        logged.replace(QLatin1String("@URL@"), m_server->url(kQrCode));
        logged.replace(QLatin1String("@BODY@"), QStringLiteral("e_id=") + account->installationId());
        QVERIFY2(LogRecorder::contains(logged), LogRecorder::dump());
    }
    // More than two retry intervals, enough for a wait started by mistake to send its first poll.
    QTest::qWait(50);
    QCOMPARE(m_server->requestCount(kPoll), 0);
}

void tst_TumoWeixinPrivate::keyWithoutLinkIsKept()
{
    // KA comes with a link whose image stalls; KB, asked for meanwhile, comes without a link.
    auto asked = std::make_shared<std::atomic<int>>(0);
    const QByteArray withLink = qrReply(QStringLiteral("KA"));
    // The counter is held by shared pointer because the handler stays installed on the server
    // after this function has returned.
    m_server->setHandler(kQrCode, [asked, withLink](const TestHttpsServer::Request&) {
        return ++*asked == 1 ? TestHttpsServer::json(withLink)
                             : TestHttpsServer::json(R"({"error":0,"key":"KB"})");
    });
    // Keeps the image of KA back until releaseStalls(), so that the second QR reply is read while
    // the first image is still on its way.
    m_server->setResponse(kImage, stalled(image()));
    // Ends the wait after one poll, which makes the list of polled keys exact.
    m_server->setResponse(kPoll, pollFailure());
    CallbackRecorder calls;
    auto account = weixin(&calls);
    QTRY_COMPARE(m_server->requestCount(kImage), 1);
    account->requestQrCode();
    // Reaching this result shows that the reply with KB has been read. Without a link it must lead
    // to no image request and no callback.
    QTRY_COMPARE(account->initResult(), int(Tumo::IR_QrNoLink));
    QCOMPARE(m_server->requestCount(kImage), 1);
    QVERIFY(calls.codes.isEmpty());

    // The image of KA starts the wait, which asks for the key last received.
    m_server->releaseStalls();
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError}));
    // Had KA been listed too, it would be the older key and be asked for first. The single poll
    // for KB shows that the arriving image lists just the key last received.
    QCOMPARE(polledKeys(), QStringList{"KB"});
}

void tst_TumoWeixinPrivate::emptyImageReplacesHeldImage()
{
    auto served = std::make_shared<std::atomic<int>>(0);
    // The first picture is good and later ones are empty, so the account already holds an image
    // when the empty one comes.
    m_server->setHandler(kImage, [served](const TestHttpsServer::Request&) {
        return ++*served == 1 ? image() : image(QByteArray());
    });
    CallbackRecorder calls;
    auto account = weixin(&calls);
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_QrCodeReady});
    QCOMPARE(account->weichatQrCodeImage(), kImageBytes);

    account->requestQrCode();
    QTRY_COMPARE(account->initResult(), int(Tumo::IR_QrImageEmpty));
    // The picture of the first code must not stay: a host that reads the image now gets nothing
    // instead of a code that has been replaced.
    QVERIFY(account->weichatQrCodeImage().isEmpty());
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_QrCodeReady});
    QCOMPARE(m_server->requestCount(kImage), 2);
}

void tst_TumoWeixinPrivate::pollsCycleThroughRecentKeys_data()
{
    // K1 is not among the rows, because four keys are issued before the confirmation and the list
    // holds three, so K1 has dropped out by then.
    QTest::addColumn<QString>("confirmed");
    QTest::newRow("oldest of three") << "K2";
    QTest::newRow("middle") << "K3";
    QTest::newRow("newest") << "K4";
}

void tst_TumoWeixinPrivate::pollsCycleThroughRecentKeys()
{
    QFETCH(QString, confirmed);
    // Fail ends a wait at its next poll and Refuse keeps it going. Confirm signs in for the chosen
    // key alone and refuses the others, so the polls must go on until that key has its turn.
    enum Mode { Fail, Refuse, Confirm };
    struct State
    {
        QMutex mutex;
        Mode mode = Fail;
    };
    // Held by shared pointer for the handler's sake, which outlasts this function. The mutex is
    // needed because the test changes the mode while polls may be coming in.
    auto state = std::make_shared<State>();
    auto setMode = [state](Mode mode) {
        QMutexLocker lock(&state->mutex);
        state->mode = mode;
    };
    m_server->setHandler(kPoll, [state, confirmed](const TestHttpsServer::Request& r) {
        QMutexLocker lock(&state->mutex);
        if (state->mode == Fail)
            return pollFailure();
        if (state->mode == Confirm && r.formValue(QStringLiteral("key")) == confirmed)
            return confirmation(901, QStringLiteral("tok-901"));
        return refusal();
    });

    // Two waits that end on a network failure: the keys stay, and each wait first asks for the oldest.
    CallbackRecorder calls;
    auto account = weixin(&calls);
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError}));
    QCOMPARE(polledKeys(), QStringList{"K1"});
    account->requestQrCode();
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError, Tumo::CB_QrCodeReady,
                                          Tumo::CB_NetworkError}));
    // The second wait has K1 and K2 to ask for and starts again at the oldest, not where the first
    // one stopped.
    QCOMPARE(polledKeys(), (QStringList{"K1", "K1"}));

    // Third key: the polls go round all three, oldest first.
    setMode(Refuse);
    account->requestQrCode();
    // The 2 are the polls of the first two waits. Seven more make two full rounds of three keys
    // and the start of a third.
    QTRY_VERIFY(m_server->requestCount(kPoll) >= 2 + 7);
    // The wait ends at whichever poll comes next, so the number of polls is not fixed. That is why
    // the order is checked with followsCycle instead of a fixed list.
    setMode(Fail);
    QTRY_COMPARE(calls.codes,
                 (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError, Tumo::CB_QrCodeReady,
                             Tumo::CB_NetworkError, Tumo::CB_QrCodeReady, Tumo::CB_NetworkError}));
    const QStringList third = polledKeys().mid(2);
    QVERIFY2(followsCycle(third, {"K1", "K2", "K3"}), qPrintable(third.join(QLatin1Char(' '))));

    // Fourth key: the oldest drops out; a confirmation of any of the three signs in.
    setMode(Refuse);
    // Taken after the third wait has reported its end, so no poll can slip in between this count
    // and the new wait.
    const int before = m_server->requestCount(kPoll);
    account->requestQrCode();
    // Four polls are one full round of K2, K3 and K4 and the start of the next, before a
    // confirmation is allowed.
    QTRY_VERIFY(m_server->requestCount(kPoll) >= before + 4);
    setMode(Confirm);
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError, Tumo::CB_QrCodeReady,
                                          Tumo::CB_NetworkError, Tumo::CB_QrCodeReady, Tumo::CB_NetworkError,
                                          Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}));
    const QStringList fourth = polledKeys().mid(before);
    QVERIFY2(followsCycle(fourth, {"K2", "K3", "K4"}), qPrintable(fourth.join(QLatin1Char(' '))));
    // The confirmed key is the last one asked for: the sign-in ends the polling at once.
    QCOMPARE(fourth.last(), confirmed);
    QCOMPARE(account->loginResult(), int(Tumo::LR_SignedIn));
    QCOMPARE(account->loginErrorCode(), 0);
    QCOMPARE(account->m_nTid, 901);
    QCOMPARE(account->m_strToken, QStringLiteral("tok-901"));
    // The profile request already uses the session that the poll has just brought.
    QCOMPARE(m_server->requests(kProfile).first().formValue(QStringLiteral("t_id")), QStringLiteral("901"));
    // A second object reads the session from the store, so these checks show that the sign-in was
    // written there and not just kept in memory.
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 901);
    QCOMPARE(restarted.m_strToken, QStringLiteral("tok-901"));

    // The sign-in emptied the keys: the next wait asks for its own key only.
    setMode(Fail);
    // Taken after the sign-in has ended the wait, so that the mid() below leaves just the polls of
    // the new one.
    const int signedInAt = m_server->requestCount(kPoll);
    account->requestQrCode();
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError, Tumo::CB_QrCodeReady,
                                          Tumo::CB_NetworkError, Tumo::CB_QrCodeReady, Tumo::CB_NetworkError,
                                          Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded,
                                          Tumo::CB_QrCodeReady, Tumo::CB_NetworkError}));
    QCOMPARE(polledKeys().mid(signedInAt), QStringList{"K5"});
}

void tst_TumoWeixinPrivate::newObjectPollsEarlierKeys()
{
    m_server->setResponse(kPoll, pollFailure());
    {
        // The block ends the life of the first object before the second is made, so the keys must
        // survive outside the object. The account is declared after its recorder and therefore
        // goes first.
        CallbackRecorder calls;
        auto first = weixin(&calls);
        QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError}));
    }
    QCOMPARE(polledKeys(), QStringList{"K1"});

    // Three refusals and a failure make four polls, two full rounds of two keys. The final failure
    // stops the wait, so the list can be compared exactly.
    m_server->queueResponses(kPoll, {refusal(), refusal(), refusal(), pollFailure()});
    CallbackRecorder calls;
    auto second = weixin(&calls);
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError}));
    // The first entry is the poll of the first object. The QR counter went on, so the second
    // object received K2 and asks for K1 before it.
    QCOMPARE(polledKeys().mid(1), (QStringList{"K1", "K2", "K1", "K2"}));
}

void tst_TumoWeixinPrivate::refusedWaitEndsAfterHundredSeconds_data()
{
    // Where the clock stands, in ms after the image, when each refusal arrives.
    QTest::addColumn<QList<qint64>>("refusedAt");
    // The limit is inclusive: at 99999 ms the wait goes on, at 100000 ms it ends, which makes
    // three polls.
    QTest::newRow("exactly 100 s at the third refusal") << QList<qint64>{40000, 99999, 100000};
    // The time is judged when a refusal arrives, so even a wait far past the limit sends its first
    // poll and ends with the reply to it.
    QTest::newRow("past 100 s at the first refusal") << QList<qint64>{250000};
}

void tst_TumoWeixinPrivate::refusedWaitEndsAfterHundredSeconds()
{
    QFETCH(QList<qint64>, refusedAt);
    auto offset = std::make_shared<std::atomic<qint64>>(0);
    auto polls = std::make_shared<std::atomic<int>>(0);
    // The clock stands at 0 when the image arrives, so a value set later is also the time passed
    // since then.
    TumoWeixinPrivate::Testing::setClock([offset] { return offset->load(); });
    // The server moves the clock on before it answers; the last position holds after the table.
    m_server->setHandler(kPoll, [offset, polls, refusedAt](const TestHttpsServer::Request&) {
        // Poll 1 takes entry 0 of the table. With three entries, a fourth poll would be held at
        // entry 2 instead of reading past the end.
        const int n = ++*polls;
        *offset = refusedAt.at(qMin(n, refusedAt.size()) - 1);
        return refusal(40029);
    });

    CallbackRecorder calls;
    auto account = weixin(&calls);
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_QrCodeStale}));
    // The wait ends at the last entry of the table, so there are as many polls as entries.
    QCOMPARE(m_server->requestCount(kPoll), refusedAt.size());
    QCOMPARE(account->loginResult(), int(Tumo::LR_NotConfirmed));
    // The timeout shows in the callback alone; result and error code remain those of the last
    // refusal.
    QCOMPARE(account->loginErrorCode(), 40029);
    QTest::qWait(10 * kFastRetryMs);
    QCOMPARE(m_server->requestCount(kPoll), refusedAt.size());
    QCOMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_QrCodeStale}));

    // The timeout emptied the keys: a new wait asks for its own key only.
    TumoWeixinPrivate::Testing::setClock({});
    m_server->setResponse(kPoll, pollFailure());
    account->requestQrCode();
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_QrCodeStale, Tumo::CB_QrCodeReady,
                                          Tumo::CB_NetworkError}));
    QCOMPARE(polledKeys().mid(refusedAt.size()), QStringList{"K2"});
}

void tst_TumoWeixinPrivate::pollFailuresEndWait_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("loginResult");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QString>("logged");
    // The body is a complete sign-in, but the failed status decides: the session in it is not
    // taken.
    QTest::newRow("status 500 with a session")
        << 500 << QByteArray(R"({"error":0,"t_id":5,"token":"x"})") << int(Tumo::LR_NetworkError)
        << QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError} << "weixin login network error! key:K1";
    QTest::newRow("status 404") << 404 << QByteArray("gone") << int(Tumo::LR_NetworkError)
                                << QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_NetworkError}
                                << "weixin login network error! key:K1";
}

void tst_TumoWeixinPrivate::pollFailuresEndWait()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, loginResult);
    QFETCH(QList<int>, codes);
    QFETCH(QString, logged);
    m_server->setResponse(kPoll, TestHttpsServer::json(body, status));
    CallbackRecorder calls;
    auto account = weixin(&calls);
    // The account may start with a t_id that an earlier test stored, so the later check compares
    // with this value and not with 0.
    const qint64 tid = account->m_nTid;
    QTRY_COMPARE(m_server->requestCount(kPoll), 1);
    QTRY_VERIFY(noTransfers(*account));
    QCOMPARE(account->loginResult(), loginResult);
    QCOMPARE(calls.codes, codes);
    // The result is set before the host hears of it.
    const QList<int> afterImage = calls.loginResults.mid(1);
    // The first entry was noted at CB_QrCodeReady, before a poll was answered, and is therefore
    // left out.
    for (int seen : afterImage)
        QCOMPARE(seen, loginResult);
    if (!logged.isEmpty())
        QVERIFY2(LogRecorder::contains(logged), LogRecorder::dump());
    QCOMPARE(account->m_nTid, tid);
    // A network failure ends the wait for good: unlike a refusal it is not followed by a retry.
    QTest::qWait(10 * kFastRetryMs);
    QCOMPARE(m_server->requestCount(kPoll), 1);
    QCOMPARE(calls.codes, codes);
}

void tst_TumoWeixinPrivate::badPollReplyIsRetried_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("not json") << QByteArray("<html>busy</html>");
    QTest::newRow("empty object") << QByteArray("{}");
    // The error must be a JSON number. The string "1" is not read as error 1, so this counts as a
    // bad reply and not as a refusal.
    QTest::newRow("error as digit string") << QByteArray(R"({"error":"1"})");
    // Error 0 alone does not sign in. This row and the next leave out one half of the session
    // each.
    QTest::newRow("signed in without token") << QByteArray(R"({"error":0,"t_id":5})");
    QTest::newRow("signed in without t_id") << QByteArray(R"({"error":0,"token":"tok-5"})");
    // Cutting 5.5 down to 5 would sign in under the id of someone else, so the number must be
    // whole.
    QTest::newRow("signed in with a fractional t_id")
        << QByteArray(R"({"error":0,"t_id":5.5,"token":"tok-5"})");
    // A parser that calls itself for each level could run out of stack at this depth. The reply
    // must end as one more bad one.
    QTest::newRow("binary JSON nested 70000 deep")
        << BinaryJsonWriter::document(BinaryJsonWriter::nestedArrays(70000));
}

void tst_TumoWeixinPrivate::badPollReplyIsRetried()
{
    QFETCH(QByteArray, body);
    // Bad replies at 0 s and 50 s go on polling; the one at 100 s ends the wait as stale.
    auto offset = std::make_shared<std::atomic<qint64>>(0);
    auto polls = std::make_shared<std::atomic<int>>(0);
    TumoWeixinPrivate::Testing::setClock([offset] { return offset->load(); });
    m_server->setHandler(kPoll, [offset, polls, body](const TestHttpsServer::Request&) {
        // Poll 1 sets the clock to 0, poll 2 to 50000 and poll 3 to 100000, where qMin holds it
        // should more polls come.
        const int n = ++*polls;
        *offset = qMin(n - 1, 2) * 50000;
        return TestHttpsServer::json(body);
    });
    CallbackRecorder calls;
    auto account = weixin(&calls);
    const qint64 tid = account->m_nTid;
    // Until the wait has ended, by its callback or (a bad reply dropped) by its poll transfer gone.
    QTRY_VERIFY(calls.codes.size() >= 2 || (m_server->requestCount(kPoll) > 0 && noTransfers(*account)));
    QCOMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_QrCodeStale}));
    QCOMPARE(m_server->requestCount(kPoll), 3);
    // Unlike a wait that ends on a refusal, this one keeps LR_ReplyError, although the callback is
    // the same CB_QrCodeStale.
    QCOMPARE(account->loginResult(), int(Tumo::LR_ReplyError));
    QCOMPARE(calls.loginResults.last(), int(Tumo::LR_ReplyError));
    QVERIFY(LogRecorder::contains(QStringLiteral("weixin login reply error! key:K1")));
    // The rows that carry a t_id without a full session must leave the account's own t_id as it
    // was.
    QCOMPARE(account->m_nTid, tid);
    QTest::qWait(10 * kFastRetryMs);
    QCOMPARE(m_server->requestCount(kPoll), 3);
}

void tst_TumoWeixinPrivate::stopSkipsNextRetry()
{
    // The poll has to be on its way when stop() is called, so its reply is held back until then.
    m_server->setResponse(kPoll, stalled(refusal()));
    CallbackRecorder calls;
    auto account = weixin(&calls);
    QTRY_COMPARE(m_server->requestCount(kPoll), 1);
    account->stop();
    m_server->releaseStalls();
    // stop() does not cut off the running poll: its refusal is still taken in and sets the result.
    // What falls away is the retry after it.
    QTRY_COMPARE(account->loginResult(), int(Tumo::LR_NotConfirmed));
    QTest::qWait(10 * kFastRetryMs);
    QCOMPARE(m_server->requestCount(kPoll), 1);
    QCOMPARE(calls.codes, QList<int>{Tumo::CB_QrCodeReady});
}

void tst_TumoWeixinPrivate::imageAfterStopStartsNoWait()
{
    m_server->setResponse(kImage, stalled(image()));
    CallbackRecorder calls;
    auto account = weixin(&calls);
    QTRY_COMPARE(m_server->requestCount(kImage), 1);
    account->stop();
    m_server->releaseStalls();
    // The image that was on its way is still taken and announced after stop(); just the wait that
    // would follow is left out.
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_QrCodeReady});
    QCOMPARE(account->initResult(), int(Tumo::IR_Done));
    QCOMPARE(account->weichatQrCodeImage(), kImageBytes);
    QTest::qWait(100);
    QCOMPARE(m_server->requestCount(kPoll), 0);
    QVERIFY(noTransfers(*account));
}

void tst_TumoWeixinPrivate::signInWhileStoppedIsNotStored()
{
    m_server->setResponse(kPoll, stalled(confirmation(66, QStringLiteral("tok-66"))));
    CallbackRecorder calls;
    auto account = std::make_unique<Weixin>();
    calls.watch(account.get());
    // Puts a known session into the store, so that the end of the test can tell a store left alone
    // from one that was overwritten.
    account->setSession(55, QStringLiteral("tok-55"));
    account->init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    QTRY_COMPARE(m_server->requestCount(kPoll), 1);
    account->stop();
    m_server->releaseStalls();
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn}));
    QCOMPARE(account->loginResult(), int(Tumo::LR_SignedIn));
    QCOMPARE(account->loginErrorCode(), 0);
    // The confirmation does reach the object and the host, even though the wait was stopped.
    QCOMPARE(account->m_nTid, 66);
    QCOMPARE(account->m_strToken, QStringLiteral("tok-66"));
    QTest::qWait(100);
    // After stop() a sign-in does not load the profile, so CB_UserInfoLoaded does not follow
    // either.
    QCOMPARE(m_server->requestCount(kProfile), 0);
    QCOMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn}));
    // The running object has session 66 while a new one reads 55 from the store: a sign-in while
    // stopped changes the object but not the store.
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 55);
    QCOMPARE(restarted.m_strToken, QStringLiteral("tok-55"));
}

void tst_TumoWeixinPrivate::sessionIsStoredBeforeCallback()
{
    m_server->setResponse(kPoll, confirmation(88, QStringLiteral("tok-88")));
    CallbackRecorder calls;
    auto account = std::make_unique<Weixin>();
    calls.watch(account.get());
    // The old session differs from the new one, so finding 88 in the store proves that it was
    // written during this sign-in.
    account->setSession(87, QStringLiteral("tok-87"));
    account->init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}));
    // The callback is the last thing the reply does: the store already holds the new session (a host
    // that deletes its TumoUser there keeps the sign-in), and the result is set.
    QCOMPARE(calls.storedTidAtSignIn.toLongLong(), 88);
    // Codes and loginResults grow together, one entry per callback, so the index of CB_LoggedIn,
    // here 1, finds the result noted at that same callback.
    QCOMPARE(calls.loginResults.at(calls.codes.indexOf(Tumo::CB_LoggedIn)), int(Tumo::LR_SignedIn));
    AccountProbe<> restarted;
    QCOMPARE(restarted.m_nTid, 88);
    QCOMPARE(restarted.m_strToken, QStringLiteral("tok-88"));
}

void tst_TumoWeixinPrivate::pollLogNamesKeyNeverToken()
{
    // The space and the plus must both be encoded: a bare plus in a form body reads as a space,
    // and the key would come back changed.
    const QString key = QStringLiteral("K 1+");
    m_server->setResponse(kQrCode, TestHttpsServer::json(qrReply(key)));
    // One refusal and one confirmation bring out both kinds of reply message within exactly two
    // polls.
    m_server->queueResponses(kPoll, {refusal(4), confirmation(77, QStringLiteral("secret-token-77"))});
    CallbackRecorder calls;
    auto account = std::make_unique<Weixin>();
    calls.watch(account.get());
    // The old and the new token share the text "secret-token", so the search at the end catches
    // either of them in the log.
    account->setSession(70, QStringLiteral("secret-token-70"));
    account->init(Tumo::SU_Primary, CallbackRecorder::record, &calls);
    QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}));

    const QString id = account->installationId();
    const auto polls = m_server->requests(kPoll);
    QCOMPARE(polls.size(), 2);
    QCOMPARE(polls.first().body, "e_id=" + id.toLatin1() + "&key=K%201%2B");
    QCOMPARE(polls.first().formValue(QStringLiteral("key")), key);
    const QStringList log = LogRecorder::lines();
    const QString dump = log.join(QLatin1Char('\n'));
    // The request is logged with the key encoded as sent, once for each of the two polls, while
    // the reply messages below name it in plain form.
    QVERIFY2(log.count(QStringLiteral("weixin login post info: e_id=%1, key=K%201%2B").arg(id)) == 2,
             qPrintable(dump));
    QVERIFY2(log.contains(QStringLiteral("weixin login error code 4! key:K 1+")), qPrintable(dump));
    QVERIFY2(log.contains(QStringLiteral("weixin login succeed!  key:K 1+")), qPrintable(dump));
    for (const QString& line : log)
        QVERIFY2(!line.contains(QLatin1String("secret-token")), qPrintable(line));
}

void tst_TumoWeixinPrivate::qrLinkCannotForgeLogLines()
{
    // The link is logged when its image is asked for, and again with libcurl's words when the
    // transfer refuses it.
    const QString forged = QStringLiteral("\r\n[12:00:00], [forged]");
    // QJsonDocument escapes the line break for the transfer, so the account gets a link with a
    // real CR and LF in it.
    const QJsonObject reply{{"error", 0}, {"key", "KF"}, {"link", m_server->url(kImage) + forged}};
    m_server->setResponse(kQrCode,
                          TestHttpsServer::json(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    CallbackRecorder calls;
    auto account = weixin(&calls);
    // libcurl does not accept a URL with control characters, so the image ends as a failed
    // transfer.
    QTRY_COMPARE(calls.codes, QList<int>{Tumo::CB_NetworkError});
    QCOMPARE(account->initResult(), int(Tumo::IR_QrImageNetworkError));

    // The double backslashes give a visible backslash followed by r or n, so the message keeps the
    // whole link and still fits on one line.
    const QString escaped = QStringLiteral("\\r\\n[12:00:00], [forged]");
    const QByteArray dump = LogRecorder::dump();
    QStringList named;
    for (const QString& line : LogRecorder::lines()) {
        // Each recorded message is one entry, so a raw line break inside an entry would be a
        // second line in a log file.
        QVERIFY2(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')), dump.constData());
        if (line.contains(QLatin1String("[forged]")))
            named << line;
    }
    QCOMPARE(named.size(), 2);
    QCOMPARE(named.at(0), QStringLiteral("wei xin login QRcode. url=") + m_server->url(kImage) + escaped);
    QVERIFY2(
        named.at(1).startsWith(QStringLiteral("transfer failed: ") + m_server->url(kImage) + escaped + ": "),
        qPrintable(named.at(1)));

    // The file is checked as well as the recorder, since a message could still be split on its way
    // to the disk.
    const QByteArray file = TestEnvironment::readFile(m_env->logFile());
    QVERIFY(!file.contains('\r'));
    QByteArrayList fileNamed;
    for (const QByteArray& line : file.split('\n')) {
        if (line.contains("[forged]"))
            fileNamed << line;
    }
    QCOMPARE(fileNamed.size(), 2);
    // Had the line break been written raw, the line with the marker would lack the start of the
    // message and fail here. The part before the message is not compared.
    QVERIFY2(fileNamed.at(0).endsWith("], [" + named.at(0).toUtf8() + "]"), fileNamed.at(0).constData());
    QVERIFY2(fileNamed.at(1).endsWith("], [" + named.at(1).toUtf8() + "]"), fileNamed.at(1).constData());
}

void tst_TumoWeixinPrivate::staleRetryLeavesRunningPollAlone_data()
{
    // A confirmation shows that the running poll can still sign in; a refusal shows that the
    // second wait still has its own retry.
    QTest::addColumn<bool>("confirm");
    QTest::newRow("stalled poll confirmed") << true;
    QTest::newRow("stalled poll refused") << false;
}

void tst_TumoWeixinPrivate::staleRetryLeavesRunningPollAlone()
{
    QFETCH(bool, confirm);
    // The retries wait for the test, so that the first wait's retry comes while the second wait's
    // poll is running.
    TumoWeixinPrivate::Testing::setRetriesHeld(true);
    auto polls = std::make_shared<std::atomic<int>>(0);
    m_server->setHandler(kPoll, [polls, confirm](const TestHttpsServer::Request&) {
        // Poll 1 is refused and leaves a retry behind, poll 2 stalls as the running poll of the
        // second wait, and a later poll fails and so ends the test's traffic.
        const int n = ++*polls;
        if (n == 1)
            return refusal();
        if (n == 2)
            return stalled(confirm ? confirmation(321, QStringLiteral("tok-321")) : refusal());
        return pollFailure();
    });

    CallbackRecorder calls;
    auto account = weixin(&calls);
    QVERIFY(QTest::qWaitFor([&] { return account->loginResult() == Tumo::LR_NotConfirmed; }, 10000));
    // The refusal has asked for one retry, which is held and not sent. Without the hold it would
    // go out after 20 ms, before the second wait is set up.
    QCOMPARE(TumoWeixinPrivate::Testing::heldRetryCount(), 1);

    // The first wait's retry is pending; a new QR code starts a second wait whose poll stalls.
    account->requestQrCode();
    QTRY_COMPARE(m_server->requestCount(kPoll), 2);
    // The second wait starts at the oldest key again, so its stalled poll also asks for K1
    // although K2 is the newest.
    QCOMPARE(polledKeys(), (QStringList{"K1", "K1"}));
    // The first wait's retry, due now, is dropped: no poll, and nothing left to come.
    TumoWeixinPrivate::Testing::runHeldRetries();
    // A retry that had polled would either raise the request count or leave another retry held, so
    // both are checked.
    QCOMPARE(TumoWeixinPrivate::Testing::heldRetryCount(), 0);
    QCOMPARE(m_server->requestCount(kPoll), 2);
    QCOMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_QrCodeReady}));

    m_server->releaseStalls();
    if (confirm) {
        QTRY_COMPARE(calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn,
                                              Tumo::CB_UserInfoLoaded}));
        QCOMPARE(account->loginResult(), int(Tumo::LR_SignedIn));
        QCOMPARE(account->m_nTid, 321);
        QVERIFY(LogRecorder::lines().contains(QStringLiteral("weixin login succeed!  key:K1")));
        // The sign-in ends the second wait too, with no further poll and no retry left over.
        QCOMPARE(m_server->requestCount(kPoll), 2);
        QCOMPARE(TumoWeixinPrivate::Testing::heldRetryCount(), 0);
        return;
    }
    // The stalled poll's refusal names its own key; the dropped retry left no poll behind, so the
    // next one is the second wait's own retry, and asks for K2 from its own position.
    const QString refused = QStringLiteral("weixin login error code 1! key:K1");
    // One line comes from the first wait's poll and one from the stalled poll. The second shows
    // that the stalled reply has been handled.
    QTRY_COMPARE(LogRecorder::lines().count(refused), 2);
    QCOMPARE(TumoWeixinPrivate::Testing::heldRetryCount(), 1);
    QCOMPARE(m_server->requestCount(kPoll), 2);
    // Lifting the hold lets the second wait's retry go out. It gets the failure reply, which ends
    // the wait.
    TumoWeixinPrivate::Testing::setRetriesHeld(false);
    QTRY_COMPARE(calls.codes,
                 (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_QrCodeReady, Tumo::CB_NetworkError}));
    // The second wait asked for K1 first and now moves on to K2. Had the dropped retry moved its
    // position as well, it would be back at K1.
    QCOMPARE(polledKeys(), (QStringList{"K1", "K1", "K2"}));
}

// The class with Q_OBJECT is declared in a source file and not in a header, so the moc file has to
// be included after it; otherwise the program would not link.
QTEST_MAIN(tst_TumoWeixinPrivate)
#include "tst_tumoweixinprivate.moc"
