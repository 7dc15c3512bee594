// The QR wait's 100 s limit against a wall clock that is set forward during the wait. This process
// defines the two calls through which the C library hands out the wall-clock time, so that the test
// can move the wall clock of its own process (and of nothing else) while the monotonic clock runs on.

#include "callbackrecorder.h"
#include "endpoints.h"
#include "login/tumoweixinprivate.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumouser.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

namespace {

std::atomic<long long> g_wallShiftSeconds{0};

} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* time)
{
    using Real = int (*)(clockid_t, struct timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = real(clock, time);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        time->tv_sec += g_wallShiftSeconds.load();
    return result;
}

extern "C" int gettimeofday(struct timeval* __restrict time, void* __restrict zone)
{
    using Real = int (*)(struct timeval*, void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
    const int result = real(time, zone);
    if (result == 0)
        time->tv_sec += g_wallShiftSeconds.load();
    return result;
}

class tst_QrWaitClock : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void wallClockSetForwardKeepsFreshCode();

private:
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<TestHttpsServer> m_server;
};

void tst_QrWaitClock::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<TestHttpsServer>();
    QVERIFY(m_server->start());
    m_server->exportToLibraryEnvironment();
    TumoWeixinPrivate::Testing::setRetryInterval(20);
}

void tst_QrWaitClock::wallClockSetForwardKeepsFreshCode()
{
    // The interposed calls are the ones this process reads the wall clock through.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    g_wallShiftSeconds = 3600;
    QVERIFY(QDateTime::currentSecsSinceEpoch() - before >= 3600);
    g_wallShiftSeconds = 0;

    const QJsonObject qr{{"error", 0}, {"key", "K1"}, {"link", m_server->url(kImage)}};
    m_server->setResponse(kQrCode, TestHttpsServer::json(QJsonDocument(qr).toJson(QJsonDocument::Compact)));
    m_server->setResponse(kImage, TestHttpsServer::png(QByteArray::fromHex("89504e470d0a1a0a")));
    m_server->setResponse(kProfile, TestHttpsServer::json(R"({"error":0})"));
    // At the first poll the wall clock jumps 200 s ahead; the user confirms at the fourth.
    auto polls = std::make_shared<std::atomic<int>>(0);
    m_server->setHandler(kPoll, [polls](const TestHttpsServer::Request&) {
        if (++*polls == 1)
            g_wallShiftSeconds = 200;
        return TestHttpsServer::json(*polls < 4 ? R"({"error":1})"
                                                : R"({"error":0,"t_id":5,"token":"tok-5"})");
    });

    CallbackRecorder calls;
    TumoUser user(Tumo::LT_Weixin);
    QVERIFY(user.init(Tumo::SU_Primary, CallbackRecorder::record, &calls));
    QTRY_COMPARE_WITH_TIMEOUT(
        calls.codes, (QList<int>{Tumo::CB_QrCodeReady, Tumo::CB_LoggedIn, Tumo::CB_UserInfoLoaded}), 10000);
    g_wallShiftSeconds = 0;
}

QTEST_MAIN(tst_QrWaitClock)
#include "tst_qrwaitclock.moc"
