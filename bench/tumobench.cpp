// Loopback HTTPS benchmarks of the account library, printed as Markdown tables: one request against
// bare libcurl and QNetworkAccessManager, trust stores, a process's first request (child processes
// of this program), a phone sign-in, destruction during a stall, a waiting QR sign-in, 100 and 1000
// accounts at once, leaving main with transfers running.
//
// Every figure is taken on the client side: the HTTPS fixture runs in this process, so its threads'
// CPU time is subtracted from the process's, and its threads from every thread count.
// Usage: tumobench [--quick]   (--quick: fewer repetitions, for a smoke run)

#include "login/tumoweixinprivate.h"
#include "testenvironment.h"
#include "testhttpsserver.h"
#include "tumouser.h"

// The trust seam is this library's; the same file builds against a library without it, which sets
// the production store up the way that library would meet it (see productionTrust()).
#if __has_include("transfer/tumotrust.h")
#include "transfer/tumotrust.h"
#define TUMOBENCH_TRUST_SEAM 1
#endif

// The exit guard is this library's; built against a library without it, the last table is left out.
#if __has_include("transfer/tumoexitguard.h")
#include "transfer/tumoexitguard.h"
#define TUMOBENCH_EXIT_GUARD 1
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

const QString kProfilePath = QStringLiteral("/v7/account/profile");
const QString kCodePath = QStringLiteral("/v7/account/authcode/phone/passless");
const QString kSignInPath = QStringLiteral("/v7/account/phone/passless");
const QString kQrPath = QStringLiteral("/v7/account/weixin/mp/qrcode");
const QString kPollPath = QStringLiteral("/v7/account/weixin/mp/login");
const QString kQrImagePath = QStringLiteral("/qr/bench.png");
const QString kUserAgent = QStringLiteral("7/TumoBench");
const int kWaitMs = 10000; // longest any single step may take before the run counts it failed
// libcurl's built-in bundle file on Debian: what a host without TUMO_CA_BUNDLE meets.
const QString kSystemBundle = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");

// Transfers the library has logged as failed ("transfer failed: ..."): a profile load that fell
// back to the kept copy still ends in callback 6, so the callbacks alone cannot tell.
std::atomic<int> g_transferFailures{0};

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

qint64 processCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

QVector<int> threadIds()
{
    QVector<int> ids;
    const QStringList names =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        ids << name.toInt();
    return ids;
}

// CPU time of one thread of this process, from the scheduler's statistics, in ns.
qint64 threadCpuNs(int tid)
{
    QFile f(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return f.readAll().split(' ').value(0).toLongLong();
}

struct ProcStatus
{
    int threads = 0;
    qint64 rssKb = 0;
    qint64 hwmKb = 0;
};

ProcStatus procStatus()
{
    ProcStatus s;
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return s;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() < 2)
            continue;
        if (parts[0] == "Threads:")
            s.threads = parts[1].toInt();
        else if (parts[0] == "VmRSS:")
            s.rssKb = parts[1].toLongLong();
        else if (parts[0] == "VmHWM:")
            s.hwmKb = parts[1].toLongLong();
    }
    return s;
}

// Connections the kernel refused into a full listen queue, system-wide (TcpExt ListenOverflows).
qint64 listenOverflows()
{
    QFile f(QStringLiteral("/proc/net/netstat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith("TcpExt:") || !lines[i + 1].startsWith("TcpExt:"))
            continue;
        const QList<QByteArray> names = lines[i].simplified().split(' ');
        const QList<QByteArray> values = lines[i + 1].simplified().split(' ');
        const int at = names.indexOf("ListenOverflows");
        return at >= 0 ? values.value(at).toLongLong() : -1;
    }
    return -1;
}

// Starts a new peak of the resident set size (VmHWM) from the current size.
void resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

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

double percentile(const QVector<double>& sorted, double p)
{
    if (sorted.isEmpty())
        return 0;
    const double rank = p * (sorted.size() - 1);
    const int low = int(std::floor(rank));
    const int high = std::min(low + 1, int(sorted.size()) - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (rank - low);
}

Stats stats(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    Stats s;
    s.n = values.size();
    s.median = percentile(values, 0.5);
    s.p10 = percentile(values, 0.1);
    s.p90 = percentile(values, 0.9);
    s.max = values.isEmpty() ? 0 : values.last();
    return s;
}

QString ms(double value)
{
    return QString::number(value, 'f', value < 10 ? 2 : 1);
}

void print(const QString& text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// ---- waiting on the owner thread ------------------------------------------------------------

double elapsedMs(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// One clock for every callback time stamp of the run.
QElapsedTimer& runClock()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock;
}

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

void runEventLoopFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// ---- the three ways to load a profile --------------------------------------------------------

struct Outcome
{
    double ms = 0;
    bool ok = false;
};

Outcome libraryProfile(TumoUser& user, Host& host)
{
    const int failuresBefore = g_transferFailures;
    host.reset();
    Wait wait([&host] { return host.has(Tumo::CB_UserInfoLoaded) || host.has(Tumo::CB_NetworkError); });
    host.onCallback = [&wait] { wait.check(); };
    QElapsedTimer timer;
    timer.start();
    user.reLoadUserInfo();
    const bool done = wait.run();
    host.onCallback = nullptr;
    return {elapsedMs(timer),
            done && host.has(Tumo::CB_UserInfoLoaded) && g_transferFailures == failuresBefore};
}

size_t appendBody(char* data, size_t size, size_t count, void* userData)
{
    static_cast<QByteArray*>(userData)->append(data, int(size * count));
    return size * count;
}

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
                    CURLSH* share = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray reply;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.toUtf8().constData());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    if (share) {
        curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(c, CURLOPT_SHARE, share);
    }
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    const CURLcode result = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // Parsed like the library parses it, so that the three rows do the same work.
    const bool parsed = QJsonDocument::fromJson(reply).isObject();
    return {elapsedMs(timer), result == CURLE_OK && status == 200 && parsed};
}

// One easy handle kept for every request, as a program that talks to one server would: libcurl keeps
// its connection, so each request after the first is a POST on a connection already open.
class KeptCurl
{
public:
    KeptCurl(const QByteArray& url, const QByteArray& caFile) : m_url(url), m_caFile(caFile) {}
    ~KeptCurl()
    {
        if (m_handle)
            curl_easy_cleanup(m_handle);
    }
    Outcome once(const QByteArray& body)
    {
        QElapsedTimer timer;
        timer.start();
        if (!m_handle) {
            m_handle = curl_easy_init();
            curl_easy_setopt(m_handle, CURLOPT_URL, m_url.constData());
            curl_easy_setopt(m_handle, CURLOPT_USERAGENT, kUserAgent.toUtf8().constData());
            curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &appendBody);
            curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &m_reply);
            curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(m_handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
            curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(m_handle, CURLOPT_CAINFO, m_caFile.constData());
            curl_easy_setopt(m_handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
        m_reply.clear();
        curl_easy_setopt(m_handle, CURLOPT_POST, 1L);
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        const CURLcode result = curl_easy_perform(m_handle);
        long status = 0;
        curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
        const bool parsed = QJsonDocument::fromJson(m_reply).isObject();
        return {elapsedMs(timer), result == CURLE_OK && status == 200 && parsed};
    }

private:
    QByteArray m_url;
    QByteArray m_caFile;
    QByteArray m_reply;
    CURL* m_handle = nullptr;
};

Outcome qnamProfile(QNetworkAccessManager& manager, QNetworkRequest request, const QByteArray& body,
                    bool newConnection)
{
    if (newConnection)
        request.setRawHeader("Connection", "close");
    QElapsedTimer timer;
    timer.start();
    QNetworkReply* reply = manager.post(request, body);
    QEventLoop loop;
    QTimer timeout;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(kWaitMs);
    if (!reply->isFinished())
        loop.exec();
    const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError &&
                    QJsonDocument::fromJson(reply->readAll()).isObject();
    const double took = elapsedMs(timer);
    reply->deleteLater();
    return {took, ok};
}

// ---- fixture --------------------------------------------------------------------------------

// variant > 0 changes the nickname: a reply the store does not hold yet.
QByteArray profileReply(int variant = 0)
{
    const QByteArray expire = QByteArray::number(QDateTime::currentSecsSinceEpoch() + 30 * 24 * 3600);
    // A profile as a real account carries it: session, contact data, two linked accounts and a small
    // avatar (about 1.5 kB of Base64).
    const QByteArray picture = QByteArray(1100, '\x5a').toBase64();
    return R"({"error":0,"session":{"type":"phone","expire":)" + expire + "}," +
           R"("email":"li.wei@example.com","phone_country_code":"86","phone_number":"13800138000",)" +
           R"("has_password":false,"3rdparty":[)" +
           R"({"platform":"weixin","platform_account_id":"o6_bmjrPTlm6_2sgVt7hMZOPfL2M","name":"Li Wei"},)" +
           R"({"platform":"qq","platform_account_id":"10001","name":"lw"}],)" + R"("picture":")" + picture +
           R"(","nickname":"Wei)" + (variant > 0 ? "-" + QByteArray::number(variant) : QByteArray()) +
           R"(","family_name":"Li","given_name":"Wei","gender":1,)" +
           R"("birthdate":"1990-05-17","country_code":"CN","address":"Beijing"})";
}

TestHttpsServer::Response json(const QByteArray& body)
{
    TestHttpsServer::Response r;
    r.body = body;
    return r;
}

void answerEverything(TestHttpsServer& server)
{
    server.setResponse(kProfilePath, json(profileReply()));
    server.setResponse(kCodePath, json(R"({"error":0})"));
    const QByteArray expire = QByteArray::number(QDateTime::currentSecsSinceEpoch() + 86400);
    server.setResponse(kSignInPath, json(R"({"error":0,"t_id":1234567890123,"token":"bench-session-token",)" +
                                         QByteArray(R"("expire":)") + expire + "}"));
    server.setResponse(kQrPath, json(R"({"error":0,"key":"bench-qr-key","link":")" +
                                     server.url(kQrImagePath).toUtf8() + R"("})"));
    TestHttpsServer::Response image;
    image.contentType = "image/png";
    image.body = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAW9ZL2QAAAABJRU5ErkJggg==");
    server.setResponse(kQrImagePath, image);
    server.setResponse(kPollPath, json(R"({"error":4001})")); // never confirmed
}

// The trust a host meets with no TUMO_CA_BUNDLE: libcurl's bundle file and its CA folder. The test
// CA cannot go into the system's folder, so a private hashed folder that holds it stands in for that
// folder through the library's seam. A library without the seam gets the system bundle with the
// test CA appended as its bundle: it consults libcurl's CA folder beside any bundle, so that costs
// what its default store costs.
class ProductionTrust
{
public:
    explicit ProductionTrust(const QString& base)
    {
        m_folder = base + QStringLiteral("/ca-folder");
        m_combined = base + QStringLiteral("/system-bundle-and-test-ca.pem");
        QDir().mkpath(m_folder);
        QFile::remove(m_folder + QStringLiteral("/tumo-test-ca.pem"));
        const bool copied =
            QFile::copy(TestHttpsServer::caBundlePath(), m_folder + QStringLiteral("/tumo-test-ca.pem"));
        const bool hashed =
            copied && QProcess::execute(QStringLiteral("openssl"), {QStringLiteral("rehash"), m_folder}) == 0;
        QFile system(kSystemBundle);
        QFile test(TestHttpsServer::caBundlePath());
        QFile combined(m_combined);
        const bool joined = system.open(QIODevice::ReadOnly) && test.open(QIODevice::ReadOnly) &&
                            combined.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                            combined.write(system.readAll() + "\n" + test.readAll()) > 0;
        m_valid = hashed && joined;
    }
    bool isValid() const { return m_valid; }
    QString folder() const { return m_folder; }
    // libcurl's bundle file with the test CA appended, and how many certificates it holds.
    QString combinedBundle() const { return m_combined; }
    int combinedCount() const
    {
        QFile f(m_combined);
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count("-----BEGIN CERTIFICATE-----")) : 0;
    }
    static QString how()
    {
#ifdef TUMOBENCH_TRUST_SEAM
        return QStringLiteral("no TUMO_CA_BUNDLE; libcurl's bundle file %1 and, standing in for its CA "
                              "folder, a private hashed folder holding the test CA")
            .arg(kSystemBundle);
#else
        return QStringLiteral("TUMO_CA_BUNDLE = %1 with the test CA appended; libcurl's CA folder "
                              "consulted beside it as this library always does")
            .arg(kSystemBundle);
#endif
    }
    void enter()
    {
        m_saved = qgetenv("TUMO_CA_BUNDLE");
#ifdef TUMOBENCH_TRUST_SEAM
        qunsetenv("TUMO_CA_BUNDLE");
        TumoTrust::setSystemStore(kSystemBundle, m_folder);
#else
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(m_combined));
#endif
    }
    void leave()
    {
        qputenv("TUMO_CA_BUNDLE", m_saved);
#ifdef TUMOBENCH_TRUST_SEAM
        TumoTrust::resetSystemStore();
#endif
    }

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
    BlackHole()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, 128) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~BlackHole()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = -1;
};

// ---- the scenarios --------------------------------------------------------------------------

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
void measureInterleaved(Run& run, QVector<Method>& methods)
{
    for (Method& m : methods) { // libraries loaded, first handshakes done
        for (int i = 0; i < 3; ++i)
            m.once();
    }
    for (int round = 0; round < run.config.rounds; ++round) {
        for (Method& m : methods) {
            run.cpu.start();
            for (int i = 0; i < run.config.blockSize; ++i) {
                const Outcome o = m.once();
                m.latencies << o.ms;
                m.failed += o.ok ? 0 : 1;
            }
            m.cpuNs += run.cpu.clientNs();
        }
    }
}

void printMethods(Run& run, const QString& title, const QVector<Method>& methods)
{
    print(title + QLatin1Char('\n'));
    print(QStringLiteral(
        "| Client | n | median ms | p10 ms | p90 ms | max ms | client CPU ms/request | failed |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|"));
    for (const Method& m : methods) {
        const Stats s = stats(m.latencies);
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 |")
                  .arg(m.name)
                  .arg(s.n)
                  .arg(ms(s.median), ms(s.p10), ms(s.p90), ms(s.max), ms(m.cpuNs / 1e6 / s.n))
                  .arg(m.failed));
        run.failures += m.failed;
    }
}

double medianOf(const QVector<Method>& methods, const QString& name)
{
    for (const Method& m : methods) {
        if (m.name == name)
            return stats(m.latencies).median;
    }
    return 0;
}

QString ratio(double value, double base)
{
    return base > 0 ? QString::number(value / base, 'f', 2) + QStringLiteral("×") : QStringLiteral("–");
}

// What one durable replace of a store-sized file costs on this disk, without the library: a new file
// beside it written, its data synced, renamed over the old one, the folder synced.
Outcome durableReplace(const QString& folder, const QByteArray& content, bool syncFolder)
{
    const QByteArray target = QFile::encodeName(folder + QStringLiteral("/replaced.ini"));
    const QByteArray temporary = target + ".new";
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ok = ::write(fd, content.constData(), size_t(content.size())) == content.size() &&
             ::fdatasync(fd) == 0;
        ::close(fd);
    }
    ok = ok && ::rename(temporary.constData(), target.constData()) == 0;
    if (syncFolder) {
        const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0)
            ::close(dir);
    }
    return {elapsedMs(timer), ok};
}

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
Outcome onNewThread(const std::function<Outcome()>& f)
{
    Outcome o;
    QElapsedTimer timer;
    timer.start();
    std::thread([&] { o = f(); }).join();
    o.ms = elapsedMs(timer);
    return o;
}

const QString kUnchanged = QStringLiteral("TumoUser `reLoadUserInfo` → callback 6, reply unchanged");
const QString kChanged = QStringLiteral("the same, every reply changed");
const QString kCurlShared =
    QStringLiteral("bare libcurl, fresh easy handle on a new thread, TLS sessions shared, no CA folder");
const QString kCurlKept = QStringLiteral("bare libcurl, one easy handle kept, connection reused");
const QString kQnamKept = QStringLiteral("QNetworkAccessManager, connection kept alive");

// The library against bare libcurl and QNetworkAccessManager, all with the test CA as the bundle.
void requestLatency(Run& run)
{
    BenchUser bench;
    const QByteArray body = bench.form();
    const QByteArray url = run.server.url(kProfilePath).toUtf8();
    const QByteArray caFile = QFile::encodeName(TestHttpsServer::caBundlePath());

    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(QString::fromUtf8(url))};
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::UserAgentHeader, kUserAgent);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(QSslCertificate::fromPath(TestHttpsServer::caBundlePath()));
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(ssl);

    // Its own store, so that the rows with the unchanged reply keep theirs unchanged.
    const QString changedStore = QDir::homePath() + QStringLiteral("/changed-replies/store.ini");
    TumoUser::setLInfoSavePath(changedStore);
    BenchUser changed;
    TumoUser::setLInfoSavePath(QString());
    int variant = 0;
    CurlShare share;
    KeptCurl kept(url, caFile);

    QVector<Method> methods = {
        {kUnchanged, [&] { return libraryProfile(bench.user, bench.host); }},
        {kChanged,
         [&] {
             run.server.setResponse(kProfilePath, json(profileReply(++variant)));
             TumoUser::setLInfoSavePath(changedStore);
             const Outcome o = libraryProfile(changed.user, changed.host);
             TumoUser::setLInfoSavePath(QString());
             run.server.setResponse(kProfilePath, json(profileReply()));
             return o;
         }},
        {QStringLiteral("bare libcurl, fresh easy handle"), [&] { return curlProfile(url, body, caFile); }},
        {QStringLiteral("bare libcurl, fresh easy handle on a new thread"),
         [&] { return onNewThread([&] { return curlProfile(url, body, caFile); }); }},
        {kCurlShared,
         [&] { return onNewThread([&] { return curlProfile(url, body, caFile, share.handle()); }); }},
        {kCurlKept, [&] { return kept.once(body); }},
        {kQnamKept, [&] { return qnamProfile(manager, request, body, false); }},
        {QStringLiteral("QNetworkAccessManager, `Connection: close`"),
         [&] { return qnamProfile(manager, request, body, true); }},
    };
    // The same requests with the local store on a memory file system: what the store's writes cost.
    QTemporaryDir memoryFolder(QStringLiteral("/dev/shm/tumobench-XXXXXX"));
    const QString memoryStore = memoryFolder.path() + QStringLiteral("/store.ini");
    const QString memoryChangedStore = memoryFolder.path() + QStringLiteral("/changed.ini");
    std::unique_ptr<BenchUser> memory;
    std::unique_ptr<BenchUser> memoryChanged;
    if (memoryFolder.isValid()) {
        TumoUser::setLInfoSavePath(memoryStore);
        memory = std::make_unique<BenchUser>();
        TumoUser::setLInfoSavePath(memoryChangedStore);
        memoryChanged = std::make_unique<BenchUser>();
        TumoUser::setLInfoSavePath(QString());
        methods.insert(
            2, Method(QStringLiteral("the same, reply unchanged, local store on a memory file system"), [&] {
                TumoUser::setLInfoSavePath(memoryStore);
                const Outcome o = libraryProfile(memory->user, memory->host);
                TumoUser::setLInfoSavePath(QString());
                return o;
            }));
        methods.insert(
            3,
            Method(QStringLiteral("the same, every reply changed, local store on a memory file system"), [&] {
                run.server.setResponse(kProfilePath, json(profileReply(++variant)));
                TumoUser::setLInfoSavePath(memoryChangedStore);
                const Outcome o = libraryProfile(memoryChanged->user, memoryChanged->host);
                TumoUser::setLInfoSavePath(QString());
                run.server.setResponse(kProfilePath, json(profileReply()));
                return o;
            }));
    }
    // The floor of a changed reply on this disk: the durable replace alone, beside the store.
    const QString replaceFolder = QDir::homePath() + QStringLiteral("/durable-replace");
    QDir().mkpath(replaceFolder);
    const QByteArray storeSized(3 * 1024, 'x');
    methods << Method(QStringLiteral("no request: a 3 kB file written, `fdatasync`, renamed over the last, "
                                     "folder `fsync` (the disk's durable replace)"),
                      [&] { return durableReplace(replaceFolder, storeSized, true); })
            << Method(QStringLiteral("no request: the same without the folder `fsync`"),
                      [&] { return durableReplace(replaceFolder, storeSized, false); });
    measureInterleaved(run, methods);
    printMethods(run, QStringLiteral("### 1. One profile request on loopback HTTPS"), methods);

    const double unchanged = medianOf(methods, kUnchanged);
    const double changedMs = medianOf(methods, kChanged);
    print(
        QStringLiteral("\nReply unchanged against bare libcurl with TLS sessions shared on a new thread %1, "
                       "against bare libcurl on a kept connection %2, against QNetworkAccessManager with "
                       "its connection kept alive %3. Every reply changed: %4 against the shared-session "
                       "baseline, %5 ms more than an unchanged reply.\n")
            .arg(ratio(unchanged, medianOf(methods, kCurlShared)),
                 ratio(unchanged, medianOf(methods, kCurlKept)),
                 ratio(unchanged, medianOf(methods, kQnamKept)),
                 ratio(changedMs, medianOf(methods, kCurlShared)), ms(changedMs - unchanged)));
}

// The library and bare libcurl under three trusts: the one-CA test bundle, the production store (no
// TUMO_CA_BUNDLE), and Debian's 144-certificate bundle configured as TUMO_CA_BUNDLE.
void trustStores(Run& run)
{
    BenchUser bench;
    const QByteArray body = bench.form();
    const QByteArray url = run.server.url(kProfilePath).toUtf8();
    const QByteArray testCa = QFile::encodeName(TestHttpsServer::caBundlePath());
    const QByteArray bigBundle = QFile::encodeName(run.production.combinedBundle());
    const bool haveBig = QFileInfo::exists(kSystemBundle);
    CurlShare share;
    KeptCurl keptBig(url, bigBundle);
    auto withBundle = [&](const QByteArray& bundle, const std::function<Outcome()>& f) {
        const QByteArray saved = qgetenv("TUMO_CA_BUNDLE");
        qputenv("TUMO_CA_BUNDLE", bundle);
        const Outcome o = f();
        qputenv("TUMO_CA_BUNDLE", saved);
        return o;
    };
    QVector<Method> methods = {
        {QStringLiteral("TumoUser, reply unchanged, test CA bundle (1 certificate)"),
         [&] { return withBundle(testCa, [&] { return libraryProfile(bench.user, bench.host); }); }},
        {QStringLiteral("TumoUser, reply unchanged, production trust store"),
         [&] {
             run.production.enter();
             const Outcome o = libraryProfile(bench.user, bench.host);
             run.production.leave();
             return o;
         }},
    };
    if (haveBig) {
        methods
            << Method(QStringLiteral("TumoUser, reply unchanged, TUMO_CA_BUNDLE = Debian's bundle and the "
                                     "test CA (%1 certificates)")
                          .arg(run.production.combinedCount()),
                      [&] {
                          return withBundle(bigBundle,
                                            [&] { return libraryProfile(bench.user, bench.host); });
                      })
            << Method(QStringLiteral("bare libcurl, fresh easy handle on a new thread, TLS sessions shared, "
                                     "the same bundle"),
                      [&] {
                          return onNewThread(
                              [&] { return curlProfile(url, body, bigBundle, share.handle()); });
                      })
            << Method(
                   QStringLiteral("bare libcurl, one easy handle kept, connection reused, the same bundle"),
                   [&] { return keptBig.once(body); });
    }
    measureInterleaved(run, methods);
    printMethods(run, QStringLiteral("### 2. Trust stores"), methods);
    print(QStringLiteral("\nProduction trust store: %1.").arg(ProductionTrust::how()));
    if (!haveBig)
        print(QStringLiteral("%1 is absent: the configured-bundle rows are left out.").arg(kSystemBundle));
    print(QString());
}

// ---- a process's first request ---------------------------------------------------------------

// The child's side: one TumoUser (or bare libcurl) in a fresh process, its first profile request
// and three more. Prints "first use cpu later ok": the first request (call to callback), the first
// use (from making the TumoUser, or from curl_global_init), the process's CPU over the first use, the
// median of the later requests.
void dropMessage(QtMsgType type, const QMessageLogContext&, const QString& message);

int firstRequestChild(const QStringList& args)
{
    qInstallMessageHandler(&dropMessage);
    QStandardPaths::setTestModeEnabled(true); // the parent's folders, through its HOME
    const QString kind = args.value(2);
    if (kind == QLatin1String("production")) {
#ifdef TUMOBENCH_TRUST_SEAM
        qunsetenv("TUMO_CA_BUNDLE");
        TumoTrust::setSystemStore(kSystemBundle, args.value(3));
#else
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(args.value(4)));
#endif
    } else if (kind == QLatin1String("bundle")) {
        qputenv("TUMO_CA_BUNDLE", QFile::encodeName(args.value(3)));
    }
    double first = 0, use = 0, cpu = 0;
    QVector<double> later;
    bool ok = true;
    const qint64 cpuBefore = processCpuNs();
    QElapsedTimer timer;
    timer.start();
    if (kind == QLatin1String("curl")) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const QByteArray url = qgetenv("TUMO_SERVER_PRIMARY") + kProfilePath.toUtf8();
        const QByteArray ca = qgetenv("TUMO_CA_BUNDLE");
        const QByteArray body = "e_id=0123456789abcdef0123456789abcdef&t_id=0&token=";
        const Outcome o = curlProfile(url, body, ca);
        first = o.ms;
        use = elapsedMs(timer);
        cpu = (processCpuNs() - cpuBefore) / 1e6;
        ok = o.ok;
        for (int i = 0; i < 3; ++i) {
            const Outcome next = curlProfile(url, body, ca);
            later << next.ms;
            ok = ok && next.ok;
        }
        curl_global_cleanup();
    } else {
        TumoUser user(Tumo::LT_Account);
        Host host;
        user.setProductID(7, QStringLiteral("TumoBench"));
        user.init(Tumo::SU_Primary, &Host::callback, &host);
        if (args.contains(QLatin1String("--idle"))) // a host that shows its window first
            runEventLoopFor(200);
        const Outcome o = libraryProfile(user, host);
        first = o.ms;
        use = elapsedMs(timer);
        cpu = (processCpuNs() - cpuBefore) / 1e6;
        ok = o.ok;
        for (int i = 0; i < 3; ++i) {
            const Outcome next = libraryProfile(user, host);
            later << next.ms;
            ok = ok && next.ok;
        }
    }
    std::printf("%f %f %f %f %d\n", first, use, cpu, stats(later).median, ok ? 1 : 0);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// The parent's side: fresh child processes of this program, each kind in turn.
void firstRequest(Run& run)
{
    struct Kind
    {
        Kind(const QString& n, const QStringList& a) : name(n), args(a) {}
        QString name;
        QStringList args;
        QVector<double> first, use, cpu, later;
        int failed = 0;
    };
    QVector<Kind> kinds = {
        {QStringLiteral("TumoUser, test CA bundle"), {QStringLiteral("test")}},
        {QStringLiteral("TumoUser, production trust store"),
         {QStringLiteral("production"), run.production.folder(), run.production.combinedBundle()}},
    };
    kinds << Kind(
        QStringLiteral("TumoUser, production trust store, first request 200 ms after the TumoUser is made"),
        {QStringLiteral("production"), run.production.folder(), run.production.combinedBundle(),
         QStringLiteral("--idle")});
    if (QFileInfo::exists(kSystemBundle))
        kinds << Kind(
            QStringLiteral("TumoUser, TUMO_CA_BUNDLE = Debian's bundle and the test CA (%1 certificates)")
                .arg(run.production.combinedCount()),
            {QStringLiteral("bundle"), run.production.combinedBundle()});
    kinds << Kind(QStringLiteral("bare libcurl, fresh easy handle, test CA bundle"),
                  {QStringLiteral("curl")});
    for (int i = 0; i < run.config.firstRequests; ++i) {
        for (Kind& kind : kinds) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(),
                        QStringList{QStringLiteral("--first-request")} + kind.args);
            const bool ended = child.waitForFinished(30000);
            const QList<QByteArray> figures = child.readAllStandardOutput().simplified().split(' ');
            if (!ended || child.exitCode() != 0 || figures.size() != 5 || figures[4] != "1") {
                ++kind.failed;
                continue;
            }
            kind.first << figures[0].toDouble();
            kind.use << figures[1].toDouble();
            kind.cpu << figures[2].toDouble();
            kind.later << figures[3].toDouble();
        }
    }
    print(QStringLiteral("### 3. A process's first request\n"));
    print(
        QStringLiteral("Each a fresh child process of the bench (the fixture stays in the parent): its first "
                       "profile request, then three more.\n"));
    print(
        QStringLiteral("| Client | n | first request, median ms | p90 ms | from making the TumoUser "
                       "(or curl_global_init), median ms | process CPU to there, median ms | later requests, "
                       "median ms | first − later ms | failed |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|---:|"));
    for (const Kind& kind : qAsConst(kinds)) {
        const Stats first = stats(kind.first);
        const double later = stats(kind.later).median;
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 |")
                  .arg(kind.name)
                  .arg(first.n)
                  .arg(ms(first.median), ms(first.p90), ms(stats(kind.use).median),
                       ms(stats(kind.cpu).median), ms(later), ms(first.median - later))
                  .arg(kind.failed));
        run.failures += kind.failed;
    }
    print(QString());
}

void phoneSignIn(Run& run)
{
    TumoUser user(Tumo::LT_Phone);
    Host host;
    user.setProductID(7, QStringLiteral("TumoBench"));
    user.init(Tumo::SU_Primary, &Host::callback, &host);

    QVector<double> code, signIn, profile, total;
    qint64 cpuNs = 0;
    int failed = 0;
    for (int i = 0; i < run.config.signIns + 2; ++i) {
        const bool warmUp = i < 2;
        host.reset();
        run.cpu.start();
        Wait codeWait([&host] {
            return host.has(Tumo::CB_AuthCodeSent) || host.has(Tumo::CB_AuthCodeRefused) ||
                   host.has(Tumo::CB_NetworkError);
        });
        host.onCallback = [&codeWait] { codeWait.check(); };
        const qint64 t0 = runClock().nsecsElapsed();
        const bool codeSent = user.getAuthCode(QStringLiteral("13800138000"), QStringLiteral("86")) &&
                              codeWait.run() && host.has(Tumo::CB_AuthCodeSent);

        Wait signInWait([&host] {
            return host.has(Tumo::CB_UserInfoLoaded) || host.has(Tumo::CB_NetworkError) ||
                   host.has(Tumo::CB_PhoneLoginRefused);
        });
        host.onCallback = [&signInWait] { signInWait.check(); };
        const qint64 t1 = runClock().nsecsElapsed();
        const bool signedIn = codeSent && user.login(QStringLiteral("123456")) && signInWait.run() &&
                              host.has(Tumo::CB_LoggedIn) && host.has(Tumo::CB_UserInfoLoaded);
        host.onCallback = nullptr;
        const qint64 spent = run.cpu.clientNs();
        if (warmUp)
            continue;
        if (!signedIn) {
            ++failed;
            continue;
        }
        cpuNs += spent;
        code << (host.at(Tumo::CB_AuthCodeSent) - t0) / 1e6;
        signIn << (host.at(Tumo::CB_LoggedIn) - t1) / 1e6;
        profile << (host.at(Tumo::CB_UserInfoLoaded) - host.at(Tumo::CB_LoggedIn)) / 1e6;
        total << (host.at(Tumo::CB_UserInfoLoaded) - t1) / 1e6;
    }

    print(QStringLiteral("### 4. Phone sign-in end to end\n"));
    print(QStringLiteral("| Step | n | median ms | p10 ms | p90 ms | max ms |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|"));
    const QList<QPair<QString, QVector<double>>> rows = {
        {QStringLiteral("`getAuthCode` → callback 5 (code sent)"), code},
        {QStringLiteral("`login` → callback 3 (signed in)"), signIn},
        {QStringLiteral("callback 3 → callback 6 (session stored, profile loaded)"), profile},
        {QStringLiteral("`login` → callback 6, end to end"), total},
    };
    for (const auto& row : rows) {
        const Stats s = stats(row.second);
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |")
                  .arg(row.first)
                  .arg(s.n)
                  .arg(ms(s.median), ms(s.p10), ms(s.p90), ms(s.max)));
    }
    const int n = total.size();
    print(QStringLiteral("\nClient CPU per whole sign-in (code, sign-in, profile): %1 ms; failed: %2\n")
              .arg(ms(n ? cpuNs / 1e6 / n : 0))
              .arg(failed));
    run.failures += failed;
}

void destroyStalled(Run& run)
{
    BlackHole blackHole;
    struct Case
    {
        Case(const QString& n, bool h) : name(n), handshake(h) {}
        QString name;
        bool handshake; // stalled in the TLS handshake rather than waiting for the response
        QVector<double> blocked;
        int failed = 0;
    };
    QVector<Case> cases = {
        {QStringLiteral("request sent, the server never answers"), false},
        {QStringLiteral("TLS handshake never answered"), true},
    };

    TestHttpsServer::Response stall;
    stall.stall = true;
    run.server.setResponse(kProfilePath, stall);
    for (Case& c : cases) {
        for (int i = 0; i < run.config.destructions; ++i) {
            if (c.handshake)
                qputenv("TUMO_SERVER_PRIMARY",
                        QByteArray("https://127.0.0.1:") + QByteArray::number(blackHole.port()));
            auto user = std::make_unique<TumoUser>(Tumo::LT_Account);
            Host host;
            user->init(Tumo::SU_Primary, &Host::callback, &host);
            run.server.exportToLibraryEnvironment();
            const int before = run.server.requestCount(kProfilePath);
            user->reLoadUserInfo();
            // Let the transfer reach its stall: the fixture has the request, or the handshake began.
            if (c.handshake)
                QThread::msleep(30);
            else if (!run.server.waitForRequests(kProfilePath, before + 1, kWaitMs))
                ++c.failed;
            QThread::msleep(10);
            QElapsedTimer timer;
            timer.start();
            user.reset();
            c.blocked << elapsedMs(timer);
            if (!host.codes.isEmpty())
                ++c.failed; // the destructor promises no callback
            run.server.releaseStalls();
        }
    }
    answerEverything(run.server);

    print(QStringLiteral("### 5. Destroying a TumoUser whose profile transfer is stalled\n"));
    print(QStringLiteral("| Transfer state | n | median ms | p90 ms | max ms | failed |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|"));
    for (const Case& c : qAsConst(cases)) {
        const Stats s = stats(c.blocked);
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |")
                  .arg(c.name)
                  .arg(s.n)
                  .arg(ms(s.median), ms(s.p90), ms(s.max))
                  .arg(c.failed));
        run.failures += c.failed;
    }
    print(QString());
}

void qrWait(Run& run)
{
    struct Phase
    {
        int intervalMs;
        int runMs;
        bool production; // under the production trust store rather than the test CA as the bundle
        int polls = 0;
        qint64 cpuNs = 0;
    };
    QVector<Phase> phases = {{20, run.config.fastPollMs, false},
                             {20, run.config.fastPollMs, true},
                             {1000, run.config.realPollMs, false},
                             {1000, run.config.realPollMs, true}};
    const int failuresBefore = g_transferFailures;

    TumoWeixinPrivate::setRetryInterval(phases[0].intervalMs);
    TumoUser user(Tumo::LT_Weixin);
    Host host;
    Wait shown([&host] { return host.has(Tumo::CB_QrCodeReady) || host.has(Tumo::CB_NetworkError); });
    host.onCallback = [&shown] { shown.check(); };
    user.init(Tumo::SU_Primary, &Host::callback, &host);
    bool ok = shown.run() && host.has(Tumo::CB_QrCodeReady);
    host.onCallback = nullptr;
    runEventLoopFor(200); // the wait has begun and settled into its retries

    int previousInterval = phases[0].intervalMs;
    for (Phase& phase : phases) {
        if (phase.production)
            run.production.enter();
        TumoWeixinPrivate::setRetryInterval(phase.intervalMs);
        // The retry already scheduled keeps the old interval.
        runEventLoopFor(std::max(previousInterval, phase.intervalMs) + 50);
        previousInterval = phase.intervalMs;
        const int before = run.server.requestCount(kPollPath);
        run.cpu.start();
        runEventLoopFor(phase.runMs);
        phase.cpuNs = run.cpu.clientNs();
        phase.polls = run.server.requestCount(kPollPath) - before;
        if (phase.production)
            run.production.leave();
        ok = ok && phase.polls > 0;
    }
    TumoWeixinPrivate::setRetryInterval(1000);
    const int transferFailures = g_transferFailures - failuresBefore;
    ok = ok && !host.has(Tumo::CB_QrCodeStale) && !host.has(Tumo::CB_NetworkError) &&
         user.LoginResult() == Tumo::LR_NotConfirmed && transferFailures == 0;

    print(QStringLiteral("### 6. A waiting QR sign-in (every poll refused: not confirmed yet)\n"));
    print(QStringLiteral("| Trust store | Retry interval | measured over | polls | client CPU per poll | "
                         "client CPU per minute |"));
    print(QStringLiteral("|---|---|---:|---:|---:|---:|"));
    for (const Phase& phase : qAsConst(phases)) {
        const QString trust =
            phase.production ? QStringLiteral("production") : QStringLiteral("test CA bundle");
        const double perPollMs = phase.polls ? phase.cpuNs / 1e6 / phase.polls : 0;
        if (phase.intervalMs != 1000)
            print(QStringLiteral("| %1 | %2 ms (seam) | %3 s | %4 | %5 ms | %6 ms extrapolated to one poll a "
                                 "second |")
                      .arg(trust)
                      .arg(phase.intervalMs)
                      .arg(phase.runMs / 1000.0)
                      .arg(phase.polls)
                      .arg(ms(perPollMs), ms(perPollMs * 60)));
        else
            print(QStringLiteral("| %1 | %2 ms (real) | %3 s | %4 | %5 ms | %6 ms measured |")
                      .arg(trust)
                      .arg(phase.intervalMs)
                      .arg(phase.runMs / 1000.0)
                      .arg(phase.polls)
                      .arg(ms(perPollMs), ms(phase.cpuNs / 1e6 * 60000.0 / phase.runMs)));
    }
    print(QStringLiteral("\nThe wait ran as it should (callback 1, no callback 2 or 10, LoginResult 4, no "
                         "failed transfer): %1; failed transfers: %2\n")
              .arg(ok ? QStringLiteral("yes") : QStringLiteral("no"))
              .arg(transferFailures));
    run.failures += ok ? 0 : 1;
}

// size users load at once, runs times; the first crowd also meets the fixture's own listen queue first
// and ends with the store on a memory file system.
void crowd(Run& run, int section, int size, int runs, bool first)
{
    print(QStringLiteral("### %1. %2 TumoUser objects loading their profiles at once\n")
              .arg(section)
              .arg(size));
    print(QStringLiteral("| Run | last callback ms | median ms | p90 ms | failed | peak threads (library) | "
                         "peak VmHWM MiB | RSS growth MiB | threads left after | listen-queue overflows |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"));
    // The first run meets the fixture's own listen queue, the others a wide one; the last keeps the
    // local store on a memory file system.
    QTemporaryDir memoryFolder(QStringLiteral("/dev/shm/tumobench-XXXXXX"));
    const int memoryRun = first && memoryFolder.isValid() ? runs + 1 : -1;
    const int lastRun = memoryRun > 0 ? memoryRun : runs;
    for (int r = first ? 0 : 1; r <= lastRun; ++r) {
        QString label = QString::number(r);
        if (r == 0)
            label += QStringLiteral(" (fixture backlog 5)");
        if (r == 1 && !run.server.setListenBacklog(std::max(256, 2 * size)))
            print(QStringLiteral("(the fixture's listen queue could not be widened)"));
        if (r == memoryRun) {
            label += QStringLiteral(" (store on a memory file system)");
            TumoUser::setLInfoSavePath(memoryFolder.path() + QStringLiteral("/store.ini"));
        }
        std::atomic<bool> sampling{true};
        std::atomic<int> peakThreads{0};
        std::thread sampler([&] {
            while (sampling) {
                const int threads = procStatus().threads;
                if (threads > peakThreads)
                    peakThreads = threads;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const ProcStatus before = procStatus(); // the sampler included
        const qint64 overflowsBefore = listenOverflows();
        resetPeakRss();

        std::vector<std::unique_ptr<TumoUser>> users;
        std::vector<std::unique_ptr<Host>> hosts;
        int finished = 0;
        Wait all([&] { return finished == size; });
        for (int i = 0; i < size; ++i) {
            hosts.push_back(std::make_unique<Host>());
            Host* host = hosts.back().get();
            host->onCallback = [&finished, &all] {
                ++finished;
                all.check();
            };
            users.push_back(std::make_unique<TumoUser>(Tumo::LT_Account));
            users.back()->init(Tumo::SU_Primary, &Host::callback, host);
        }
        QElapsedTimer timer;
        timer.start();
        const int failuresBefore = g_transferFailures;
        const qint64 startNs = runClock().nsecsElapsed();
        for (auto& user : users)
            user->reLoadUserInfo();
        all.run(30000);
        const double lastMs = elapsedMs(timer);
        sampling = false;
        sampler.join();

        QVector<double> doneMs;
        int withoutProfile = 0;
        for (int i = 0; i < size; ++i) {
            const Host& host = *hosts[size_t(i)];
            if (!host.has(Tumo::CB_UserInfoLoaded)) {
                ++withoutProfile;
                continue;
            }
            doneMs << (host.at(Tumo::CB_UserInfoLoaded) - startNs) / 1e6;
        }
        // A failed transfer ends in callback 6 all the same when a kept copy stands in for it.
        const int failed = std::max(g_transferFailures - failuresBefore, withoutProfile);
        const ProcStatus peak = procStatus();
        const qint64 overflows = listenOverflows() - overflowsBefore;
        users.clear();
        // The transfers' threads are joined by the destructors; give the OS a moment to reap them.
        QElapsedTimer settle;
        settle.start();
        ProcStatus after = procStatus();
        while (after.threads > before.threads - 1 && settle.elapsed() < 2000) {
            QThread::msleep(5);
            after = procStatus();
        }
        const int left = after.threads - (before.threads - 1); // the sampler has ended
        const Stats done = stats(doneMs);
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 |")
                  .arg(label)
                  .arg(ms(lastMs), ms(done.median), ms(done.p90))
                  .arg(failed)
                  .arg(peakThreads - before.threads)
                  .arg(QString::number(peak.hwmKb / 1024.0, 'f', 1),
                       QString::number((peak.hwmKb - before.rssKb) / 1024.0, 'f', 1))
                  .arg(left)
                  .arg(overflows));
        run.failures += failed + (left != 0 ? 1 : 0);
    }
    TumoUser::setLInfoSavePath(QString());
    print(QString());
}

#ifdef TUMOBENCH_EXIT_GUARD
// What the end of the application object does when the host leaves main with users whose transfers
// are stalled: the guard cancels them and waits for their threads. Once only: no transfer starts
// after it, so it comes last.
void leaveWithTransfersRunning(Run& run)
{
    const int perState = 6;
    BlackHole blackHole;
    TestHttpsServer::Response stall;
    stall.stall = true;
    run.server.setResponse(kProfilePath, stall);
    const ProcStatus before = procStatus();
    const int requestsBefore = run.server.requestCount(kProfilePath);
    std::vector<std::unique_ptr<TumoUser>> users;
    for (int i = 0; i < 2 * perState; ++i) {
        if (i == perState) // the rest wait for a TLS handshake that never comes
            qputenv("TUMO_SERVER_PRIMARY",
                    QByteArray("https://127.0.0.1:") + QByteArray::number(blackHole.port()));
        users.push_back(std::make_unique<TumoUser>(Tumo::LT_Account));
        users.back()->init(Tumo::SU_Primary, nullptr, nullptr);
        users.back()->reLoadUserInfo();
    }
    run.server.exportToLibraryEnvironment();
    int failed = run.server.waitForRequests(kProfilePath, requestsBefore + perState, kWaitMs) ? 0 : 1;
    QThread::msleep(300); // past libcurl's first wake after connecting

    QElapsedTimer timer;
    timer.start();
    TumoExitGuard::run();
    const double guardMs = elapsedMs(timer);
    // The transfer threads have ended; the OS may take a moment to reap them.
    QElapsedTimer settle;
    settle.start();
    ProcStatus after = procStatus();
    while (after.threads > before.threads && settle.elapsed() < 2000) {
        QThread::msleep(5);
        after = procStatus();
    }
    const int left = after.threads - before.threads;
    timer.restart();
    users.clear();
    const double deleteMs = elapsedMs(timer);
    run.server.releaseStalls();
    answerEverything(run.server);
    failed += left != 0 ? 1 : 0;

    print(QStringLiteral("### 9. Leaving main with %1 transfers running\n").arg(2 * perState));
    print(QStringLiteral("%1 users wait for the profile the fixture holds, %1 for a TLS handshake that never "
                         "comes; the application object ends (`TumoExitGuard::run()`, its post routine), "
                         "then the users are deleted.\n")
              .arg(perState));
    print(QStringLiteral("| Step | ms | transfer threads left | failed |"));
    print(QStringLiteral("|---|---:|---:|---:|"));
    print(QStringLiteral("| the guard cancels every transfer and waits for its thread | %1 | %2 | %3 |")
              .arg(ms(guardMs))
              .arg(left)
              .arg(failed));
    print(
        QStringLiteral("| deleting the %1 users afterwards | %2 | | |").arg(2 * perState).arg(ms(deleteMs)));
    print(QString());
    run.failures += failed;
}
#endif

QString cpuModel()
{
    QFile f(QStringLiteral("/proc/cpuinfo"));
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    return QStringLiteral("unknown");
}

QString memoryTotal()
{
    QFile f(QStringLiteral("/proc/meminfo"));
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = f.readLine().simplified().split(' ');
        if (parts.size() >= 2)
            return QStringLiteral("%1 GiB").arg(parts[1].toLongLong() / 1024.0 / 1024.0, 0, 'f', 1);
    }
    return QStringLiteral("unknown");
}

void dropMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (message.contains(QLatin1String("transfer failed: ")))
        ++g_transferFailures;
    if (type == QtFatalMsg || type == QtCriticalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char** argv)
{
    // A run that hangs must not hold a CI machine.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::minutes(5));
        std::fprintf(stderr, "tumobench: still running after 5 minutes, giving up\n");
        std::_Exit(3);
    }).detach();

    // The token key lives in a key file, not a Secret Service, so that runs compare across machines.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (argc > 1 && std::strcmp(argv[1], "--first-request") == 0) { // a child of firstRequest()
        QCoreApplication app(argc, argv);
        return firstRequestChild(app.arguments());
    }
    TestEnvironment environment;
    QCoreApplication app(argc, argv);
    // The library logs to Qt's debug output when the host sets no log callback; keep it off the table.
    qInstallMessageHandler(&dropMessage);

    Config config;
    if (app.arguments().contains(QStringLiteral("--quick"))) {
        config.rounds = 1;
        config.blockSize = 10;
        config.signIns = 5;
        config.destructions = 5;
        config.fastPollMs = 500;
        config.realPollMs = 2100;
        config.crowdRuns = 1;
        config.bigCrowdRuns = 1;
        config.firstRequests = 3;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const QVector<int> ownThreads = threadIds();
    TestHttpsServer server;
    if (!server.start()) {
        std::fprintf(stderr, "tumobench: the HTTPS fixture did not start\n");
        return 1;
    }
    QThread::msleep(100); // its thread pool is up
    QVector<int> serverThreads;
    for (int tid : threadIds()) {
        if (!ownThreads.contains(tid))
            serverThreads << tid;
    }
    CpuMeter cpu;
    cpu.setServerThreads(serverThreads);
    server.exportToLibraryEnvironment();
    answerEverything(server);

    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    print(QStringLiteral("## tumobench run, %1\n").arg(QDateTime::currentDateTime().toString(Qt::ISODate)));
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int nproc = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 0;
    print(QStringLiteral("- machine: %1 cores (nproc), %2, %3 memory; kernel %4")
              .arg(nproc)
              .arg(cpuModel(), memoryTotal(), QSysInfo::kernelVersion()));
    print(QStringLiteral("- Qt %1, libcurl %2 (%3); store folder %4")
              .arg(QString::fromLatin1(qVersion()), QString::fromLatin1(curl->version),
                   QString::fromLatin1(curl->ssl_version), environment.home()));
    print(
        QStringLiteral("- fixture: TestHttpsServer on 127.0.0.1 in this process, %1 threads (not counted)\n")
            .arg(cpu.serverThreadCount()));

    ProductionTrust production(environment.home() + QStringLiteral("/production-trust"));
    if (!production.isValid()) {
        std::fprintf(stderr, "tumobench: the production trust store could not be set up\n");
        return 1;
    }
    Run run{config, server, cpu, production};
    QElapsedTimer total;
    total.start();
    requestLatency(run);
    trustStores(run);
    firstRequest(run);
    phoneSignIn(run);
    destroyStalled(run);
    qrWait(run);
    crowd(run, 7, config.crowdSize, config.crowdRuns, true);
    crowd(run, 8, config.bigCrowdSize, config.bigCrowdRuns, false);
#ifdef TUMOBENCH_EXIT_GUARD
    leaveWithTransfersRunning(run);
#endif
    print(QStringLiteral("Whole run: %1 s; failed measurements: %2")
              .arg(total.elapsed() / 1000.0, 0, 'f', 1)
              .arg(run.failures));
    curl_global_cleanup();
    return run.failures == 0 ? 0 : 1;
}
