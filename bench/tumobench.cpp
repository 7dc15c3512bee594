// Loopback HTTPS benchmarks of the account library, printed as Markdown tables.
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
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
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
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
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
    Wait wait([&host] { return host.has(6) || host.has(10); });
    host.onCallback = [&wait] { wait.check(); };
    QElapsedTimer timer;
    timer.start();
    user.reLoadUserInfo();
    const bool done = wait.run();
    host.onCallback = nullptr;
    return {elapsedMs(timer), done && host.has(6) && g_transferFailures == failuresBefore};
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

void requestLatency(Run& run)
{
    TumoUser user(Tumo::LT_Account);
    Host host;
    user.setProductID(7, QStringLiteral("TumoBench"));
    user.init(Tumo::SU_Primary, &Host::callback, &host);

    // The same form the library sends: installation id, then the session.
    const QByteArray installationId =
        user.valueUnderGuid(QStringLiteral("userid"), QVariant()).toString().toLatin1();
    const QByteArray body = "e_id=" + installationId + "&t_id=0&token=";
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

    struct Method
    {
        Method(const QString& n, std::function<Outcome()> f) : name(n), once(std::move(f)) {}
        QString name;
        std::function<Outcome()> once;
        QVector<double> latencies;
        qint64 cpuNs = 0;
        int failed = 0;
    };
    // Its own store, so that the rows with the unchanged reply keep theirs unchanged.
    const QString changedStore = QDir::homePath() + QStringLiteral("/changed-replies/store.ini");
    TumoUser::setLInfoSavePath(changedStore);
    TumoUser changedUser(Tumo::LT_Account);
    Host changedHost;
    changedUser.setProductID(7, QStringLiteral("TumoBench"));
    changedUser.init(Tumo::SU_Primary, &Host::callback, &changedHost);
    TumoUser::setLInfoSavePath(QString());
    int variant = 0;
    CurlShare share;

    QVector<Method> methods = {
        {QStringLiteral("TumoUser `reLoadUserInfo` → callback 6, reply unchanged"),
         [&] { return libraryProfile(user, host); }},
        {QStringLiteral("the same, every reply changed"),
         [&] {
             run.server.setResponse(kProfilePath, json(profileReply(++variant)));
             TumoUser::setLInfoSavePath(changedStore);
             const Outcome o = libraryProfile(changedUser, changedHost);
             TumoUser::setLInfoSavePath(QString());
             run.server.setResponse(kProfilePath, json(profileReply()));
             return o;
         }},
        {QStringLiteral("the same, reply unchanged, production trust store"),
         [&] {
             run.production.enter();
             const Outcome o = libraryProfile(user, host);
             run.production.leave();
             return o;
         }},
        {QStringLiteral("bare libcurl, fresh easy handle"), [&] { return curlProfile(url, body, caFile); }},
        {QStringLiteral("bare libcurl, fresh easy handle on a new thread"),
         [&] {
             Outcome o;
             QElapsedTimer timer;
             timer.start();
             std::thread([&] { o = curlProfile(url, body, caFile); }).join();
             o.ms = elapsedMs(timer);
             return o;
         }},
        {QStringLiteral("bare libcurl, fresh easy handle on a new thread, TLS sessions shared, no CA folder"),
         [&] {
             Outcome o;
             QElapsedTimer timer;
             timer.start();
             std::thread([&] { o = curlProfile(url, body, caFile, share.handle()); }).join();
             o.ms = elapsedMs(timer);
             return o;
         }},
        {QStringLiteral("QNetworkAccessManager, connection kept alive"),
         [&] { return qnamProfile(manager, request, body, false); }},
        {QStringLiteral("QNetworkAccessManager, `Connection: close`"),
         [&] { return qnamProfile(manager, request, body, true); }},
    };
    // The same request with the local store on a memory file system: what the store's writes cost.
    QTemporaryDir memoryFolder(QStringLiteral("/dev/shm/tumobench-XXXXXX"));
    const QString memoryStore = memoryFolder.path() + QStringLiteral("/store.ini");
    std::unique_ptr<TumoUser> memoryUser;
    Host memoryHost;
    if (memoryFolder.isValid()) {
        TumoUser::setLInfoSavePath(memoryStore);
        memoryUser = std::make_unique<TumoUser>(Tumo::LT_Account);
        memoryUser->setProductID(7, QStringLiteral("TumoBench"));
        memoryUser->init(Tumo::SU_Primary, &Host::callback, &memoryHost);
        TumoUser::setLInfoSavePath(QString());
        methods.insert(
            3, Method(QStringLiteral("the same, reply unchanged, local store on a memory file system"), [&] {
                TumoUser::setLInfoSavePath(memoryStore);
                const Outcome o = libraryProfile(*memoryUser, memoryHost);
                TumoUser::setLInfoSavePath(QString());
                return o;
            }));
    }
    for (Method& m : methods) { // warm-up: libraries loaded, first handshakes done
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

    print(QStringLiteral("### 1. One profile request on loopback HTTPS\n"));
    print(QStringLiteral(
        "| Client | n | median ms | p10 ms | p90 ms | max ms | client CPU ms/request | failed |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|"));
    for (const Method& m : qAsConst(methods)) {
        const Stats s = stats(m.latencies);
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 |")
                  .arg(m.name)
                  .arg(s.n)
                  .arg(ms(s.median), ms(s.p10), ms(s.p90), ms(s.max), ms(m.cpuNs / 1e6 / s.n))
                  .arg(m.failed));
        run.failures += m.failed;
    }
    // Against bare libcurl of the library's design: a thread and an easy handle per request, TLS
    // sessions shared.
    const auto medianOf = [&methods](int index) { return stats(methods[index].latencies).median; };
    const double bare = medianOf(methods.size() - 3);
    if (bare > 0)
        print(QStringLiteral("\nMedian against bare libcurl with TLS sessions shared on a new thread: reply "
                             "unchanged %1×, every reply changed %2×.")
                  .arg(medianOf(0) / bare, 0, 'f', 2)
                  .arg(medianOf(1) / bare, 0, 'f', 2));
    print(QStringLiteral("Production trust store: %1.").arg(ProductionTrust::how()));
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
        Wait codeWait([&host] { return host.has(5) || host.has(-1) || host.has(10); });
        host.onCallback = [&codeWait] { codeWait.check(); };
        const qint64 t0 = runClock().nsecsElapsed();
        const bool codeSent = user.getAuthCode(QStringLiteral("13800138000"), QStringLiteral("86")) &&
                              codeWait.run() && host.has(5);

        Wait signInWait([&host] { return host.has(6) || host.has(10) || host.has(4); });
        host.onCallback = [&signInWait] { signInWait.check(); };
        const qint64 t1 = runClock().nsecsElapsed();
        const bool signedIn = codeSent && user.login(QStringLiteral("123456")) && signInWait.run() &&
                              host.has(3) && host.has(6);
        host.onCallback = nullptr;
        const qint64 spent = run.cpu.clientNs();
        if (warmUp)
            continue;
        if (!signedIn) {
            ++failed;
            continue;
        }
        cpuNs += spent;
        code << (host.at(5) - t0) / 1e6;
        signIn << (host.at(3) - t1) / 1e6;
        profile << (host.at(6) - host.at(3)) / 1e6;
        total << (host.at(6) - t1) / 1e6;
    }

    print(QStringLiteral("### 2. Phone sign-in end to end\n"));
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

    print(QStringLiteral("### 3. Destroying a TumoUser whose profile transfer is stalled\n"));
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
    Wait shown([&host] { return host.has(1) || host.has(10); });
    host.onCallback = [&shown] { shown.check(); };
    user.init(Tumo::SU_Primary, &Host::callback, &host);
    bool ok = shown.run() && host.has(1);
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
    ok = ok && !host.has(2) && !host.has(10) && user.LoginResult() == 4 && transferFailures == 0;

    print(QStringLiteral("### 4. A waiting QR sign-in (every poll refused: not confirmed yet)\n"));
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

void crowd(Run& run)
{
    print(QStringLiteral("### 5. %1 TumoUser objects loading their profiles at once\n")
              .arg(run.config.crowdSize));
    print(QStringLiteral("| Run | last callback ms | median ms | p90 ms | failed | peak threads (library) | "
                         "peak VmHWM MiB | RSS growth MiB | threads left after | listen-queue overflows |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"));
    // The first run meets the fixture's own listen queue, the others a wide one; the last keeps the
    // local store on a memory file system.
    QTemporaryDir memoryFolder(QStringLiteral("/dev/shm/tumobench-XXXXXX"));
    const int memoryRun = run.config.crowdRuns + 1;
    const int lastRun = memoryFolder.isValid() ? memoryRun : run.config.crowdRuns;
    for (int r = 0; r <= lastRun; ++r) {
        QString label = QString::number(r);
        if (r == 0)
            label += QStringLiteral(" (fixture backlog 5)");
        if (r == 1 && !run.server.setListenBacklog(256))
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
        Wait all([&] { return finished == run.config.crowdSize; });
        for (int i = 0; i < run.config.crowdSize; ++i) {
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
        for (int i = 0; i < run.config.crowdSize; ++i) {
            const Host& host = *hosts[size_t(i)];
            if (!host.has(6)) {
                ++withoutProfile;
                continue;
            }
            doneMs << (host.at(6) - startNs) / 1e6;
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

    print(QStringLiteral("### 6. Leaving main with %1 transfers running\n").arg(2 * perState));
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
    phoneSignIn(run);
    destroyStalled(run);
    qrWait(run);
    crowd(run);
#ifdef TUMOBENCH_EXIT_GUARD
    leaveWithTransfersRunning(run);
#endif
    print(QStringLiteral("Whole run: %1 s; failed measurements: %2")
              .arg(total.elapsed() / 1000.0, 0, 'f', 1)
              .arg(run.failures));
    curl_global_cleanup();
    return run.failures == 0 ? 0 : 1;
}
