#ifndef TUMOBENCH_BENCH_H
#define TUMOBENCH_BENCH_H

// What the scenarios of tumobench share: the fixture's paths and replies, the three ways to load a
// profile (the library, bare libcurl, QNetworkAccessManager), the meters and the tables.
//
//   main.cpp          the scenarios by name, the options, the run's header
//   measure.cpp       CPU, threads and memory; statistics; waiting on the owner thread; the tables
//   clients.cpp       the ways to load a profile
//   fixture.cpp       the fixture's replies, the production trust store, a port that never answers
//   requests.cpp      1. one profile request, 2. trust stores
//   firstrequest.cpp  3. a process's first request (child processes of this program)
//   phonesignin.cpp   4. a phone sign-in end to end
//   destroy.cpp       5. destroying a TumoUser whose transfer is stalled
//   qrwait.cpp        6. a waiting QR sign-in
//   crowd.cpp         7. and 8. many TumoUser objects at once
//   leavemain.cpp     9. leaving main with transfers running

#include "login/tumoweixinprivate.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumouser.h"

// The trust seam is this library's; the same bench builds against a library without it, which sets
// the production store up the way that library would meet it (see ProductionTrust).
#if __has_include("transfer/tumotrust.h")
#include "transfer/tumotrust.h"
#define TUMOBENCH_TRUST_SEAM 1
#endif

// The exit guard is this library's; built against a library without it, the last table is left out.
#if __has_include("transfer/tumoexitguard.h")
#include "transfer/tumoexitguard.h"
#define TUMOBENCH_EXIT_GUARD 1
#endif

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVector>

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace Bench {

inline const QString kProfilePath = QStringLiteral("/v7/account/profile");
inline const QString kCodePath = QStringLiteral("/v7/account/authcode/phone/passless");
inline const QString kSignInPath = QStringLiteral("/v7/account/phone/passless");
inline const QString kQrPath = QStringLiteral("/v7/account/weixin/mp/qrcode");
inline const QString kPollPath = QStringLiteral("/v7/account/weixin/mp/login");
inline const QString kQrImagePath = QStringLiteral("/qr/bench.png");
inline const QString kUserAgent = QStringLiteral("7/TumoBench");
constexpr int kWaitMs = 10000; // longest any single step may take before the run counts it failed
// libcurl's built-in bundle file on Debian: what a host without TUMO_CA_BUNDLE meets.
inline const QString kSystemBundle = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");

// Transfers the library has logged as failed ("transfer failed: ..."): a profile load that fell
// back to the kept copy still ends in callback 6, so the callbacks alone cannot tell.
extern std::atomic<int> g_transferFailures;
// Counts the failed transfers of the library's log and keeps the rest off the tables.
void dropMessage(QtMsgType type, const QMessageLogContext&, const QString& message);

struct Config
{
    int rounds = 5;     // request blocks per method, interleaved
    int blockSize = 40; // requests per block
    int signIns = 30;
    int destructions = 20;
    int fastPollMs = 3000; // how long the QR wait runs at the short interval
    int realPollMs = 5000; // and at the real 1000 ms interval
    int crowdRuns = 3;
    int crowdSize = 100;
    int bigCrowdRuns = 2;
    int bigCrowdSize = 1000;
    int firstRequests = 12; // child processes per kind of first request
};

// ---- measuring ----------------------------------------------------------------------------

qint64 processCpuNs();
QVector<int> threadIds();
// CPU time of one thread of this process, from the scheduler's statistics, in ns.
qint64 threadCpuNs(int tid);

struct ProcStatus
{
    int threads = 0;
    qint64 rssKb = 0;
    qint64 hwmKb = 0;
};

ProcStatus procStatus();
// Connections the kernel refused into a full listen queue, system-wide (TcpExt ListenOverflows).
qint64 listenOverflows();
// Starts a new peak of the resident set size (VmHWM) from the current size.
void resetPeakRss();

// Client CPU: the process's CPU time less that of the fixture's threads.
class CpuMeter
{
public:
    void setServerThreads(const QVector<int>& tids) { m_serverThreads = tids; }
    int serverThreadCount() const { return m_serverThreads.size(); }
    void start()
    {
        m_process = processCpuNs();
        m_server = serverNs();
    }
    qint64 clientNs() const { return (processCpuNs() - m_process) - (serverNs() - m_server); }

private:
    qint64 serverNs() const
    {
        qint64 sum = 0;
        for (int tid : m_serverThreads)
            sum += threadCpuNs(tid);
        return sum;
    }

    QVector<int> m_serverThreads;
    qint64 m_process = 0;
    qint64 m_server = 0;
};

struct Stats
{
    int n = 0;
    double median = 0, p10 = 0, p90 = 0, max = 0;
};

Stats stats(QVector<double> values);
QString ms(double value);
void print(const QString& text);

// ---- waiting on the owner thread ------------------------------------------------------------

double elapsedMs(const QElapsedTimer& timer);
// One clock for every callback time stamp of the run.
QElapsedTimer& runClock();

// The host side of one TumoUser: its callbacks with the time each arrived.
struct Host
{
    QVector<int> codes;
    QVector<qint64> atNs;
    std::function<void()> onCallback;

    void reset()
    {
        codes.clear();
        atNs.clear();
    }
    bool has(int code) const { return codes.contains(code); }
    qint64 at(int code) const { return atNs.value(codes.indexOf(code), -1); }

    static void callback(int code, void* userData)
    {
        auto* host = static_cast<Host*>(userData);
        host->codes << code;
        host->atNs << runClock().nsecsElapsed();
        if (host->onCallback)
            host->onCallback();
    }
};

// Runs the event loop until done() holds (checked after each callback of the hosts that call
// check()) or the time-out; true when done.
class Wait
{
public:
    explicit Wait(std::function<bool()> done) : m_done(std::move(done)) {}
    void check()
    {
        if (m_done())
            m_loop.quit();
    }
    bool run(int timeoutMs = kWaitMs)
    {
        if (m_done())
            return true;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &m_loop, &QEventLoop::quit);
        timeout.start(timeoutMs);
        m_loop.exec();
        return m_done();
    }

private:
    std::function<bool()> m_done;
    QEventLoop m_loop;
};

void runEventLoopFor(int milliseconds);

// ---- the three ways to load a profile --------------------------------------------------------

struct Outcome
{
    double ms = 0;
    bool ok = false;
};

Outcome libraryProfile(TumoUser& user, Host& host);

// TLS sessions and DNS answers shared between easy handles, one mutex per kind of data.
class CurlShare
{
public:
    CurlShare()
    {
        m_handle = curl_share_init();
        curl_share_setopt(m_handle, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
        curl_share_setopt(m_handle, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
        curl_share_setopt(m_handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(m_handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~CurlShare() { curl_share_cleanup(m_handle); }
    CURLSH* handle() const { return m_handle; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<CurlShare*>(self)->m_locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<CurlShare*>(self)->m_locks[data].unlock();
    }
    CURLSH* m_handle = nullptr;
    std::mutex m_locks[CURL_LOCK_DATA_LAST];
};

// A fresh easy handle with the options the library's transfer sets, on the calling thread; with a
// share, also its TLS sessions and without the CA folder beside the bundle, as the library now does.
Outcome curlProfile(const QByteArray& url, const QByteArray& body, const QByteArray& caFile,
                    CURLSH* share = nullptr);

// One easy handle kept for every request, as a program that talks to one server would: libcurl keeps
// its connection, so each request after the first is a POST on a connection already open.
class KeptCurl
{
public:
    KeptCurl(const QByteArray& url, const QByteArray& caFile) : m_url(url), m_caFile(caFile) {}
    ~KeptCurl();
    KeptCurl(const KeptCurl&) = delete;
    KeptCurl& operator=(const KeptCurl&) = delete;
    Outcome once(const QByteArray& body);

private:
    QByteArray m_url;
    QByteArray m_caFile;
    QByteArray m_reply;
    CURL* m_handle = nullptr;
};

Outcome qnamProfile(QNetworkAccessManager& manager, QNetworkRequest request, const QByteArray& body,
                    bool newConnection);

// A TumoUser of its own on the default store; its installation id makes the form bare clients send.
struct BenchUser
{
    BenchUser()
    {
        user.setProductID(7, QStringLiteral("TumoBench"));
        user.init(Tumo::SU_Primary, &Host::callback, &host);
    }
    QByteArray form()
    {
        const QByteArray installationId =
            user.valueUnderGuid(QStringLiteral("userid"), QVariant()).toString().toLatin1();
        return "e_id=" + installationId + "&t_id=0&token=";
    }
    TumoUser user{Tumo::LT_Account};
    Host host;
};

// Runs f on a new thread, as the library runs each transfer, and times the whole.
Outcome onNewThread(const std::function<Outcome()>& f);

// What one durable replace of a store-sized file costs on this disk, without the library: a new file
// beside it written, its data synced, renamed over the old one, the folder synced.
Outcome durableReplace(const QString& folder, const QByteArray& content, bool syncFolder);

// ---- fixture --------------------------------------------------------------------------------

// variant > 0 changes the nickname: a reply the store does not hold yet.
QByteArray profileReply(int variant = 0);
TestHttpsServer::Response json(const QByteArray& body);
void answerEverything(TestHttpsServer& server);

// The trust a host meets with no TUMO_CA_BUNDLE: libcurl's bundle file and its CA folder. The test
// CA cannot go into the system's folder, so a private hashed folder that holds it stands in for that
// folder through the library's seam. A library without the seam gets the system bundle with the
// test CA appended as its bundle: it consults libcurl's CA folder beside any bundle, so that costs
// what its default store costs.
class ProductionTrust
{
public:
    explicit ProductionTrust(const QString& base);
    bool isValid() const { return m_valid; }
    QString folder() const { return m_folder; }
    // libcurl's bundle file with the test CA appended, and how many certificates it holds.
    QString combinedBundle() const { return m_combined; }
    int combinedCount() const;
    static QString how();
    void enter();
    void leave();

private:
    QString m_folder;
    QString m_combined;
    QByteArray m_saved;
    bool m_valid = false;
};

// A TCP port that takes connections into its backlog and never accepts them: a TLS handshake
// there waits for ever.
class BlackHole
{
public:
    BlackHole();
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = -1;
};

// ---- the tables of the scenarios -------------------------------------------------------------

struct Run
{
    Config config;
    TestHttpsServer& server;
    CpuMeter& cpu;
    ProductionTrust& production;
    int failures = 0;
};

// One way to make a request, measured in interleaved blocks.
struct Method
{
    Method(const QString& n, std::function<Outcome()> f) : name(n), once(std::move(f)) {}
    QString name;
    std::function<Outcome()> once;
    QVector<double> latencies;
    qint64 cpuNs = 0;
    int failed = 0;
};

// 3 warm-up requests each, then rounds of blocks, one block per method in turn.
void measureInterleaved(Run& run, QVector<Method>& methods);
void printMethods(Run& run, const QString& title, const QVector<Method>& methods);
// The median of the row of that name; 0 when the table has none.
double medianOf(const QVector<Method>& methods, const QString& name);
QString ratio(double value, double base);

// ---- the scenarios, each printing its own numbered section ----------------------------------

void requestLatency(Run& run); // 1
void trustStores(Run& run);    // 2
void firstRequest(Run& run);   // 3
// The child process of firstRequest(): its arguments, after "--first-request".
int firstRequestChild(const QStringList& args);
void phoneSignIn(Run& run);    // 4
void destroyStalled(Run& run); // 5
void qrWait(Run& run);         // 6
// size users load at once, runs times; the first crowd also meets the fixture's own listen queue first
// and ends with the store on a memory file system.
void crowd(Run& run, int section, int size, int runs, bool first); // 7 and 8
#ifdef TUMOBENCH_EXIT_GUARD
void leaveWithTransfersRunning(Run& run); // 9
#endif

} // namespace Bench

#endif // TUMOBENCH_BENCH_H
