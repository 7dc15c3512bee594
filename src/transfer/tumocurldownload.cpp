#include "transfer/tumocurldownload.h"

#include "transfer/tumocurlshare.h"
#include "transfer/tumoexitguard.h"
#include "transfer/tumoproxy.h"
#include "transfer/tumotrust.h"
#include "transfer/tumowipe.h"

#include <QMutexLocker>

#include <curl/curl.h>

#include <atomic>

#ifdef TUMO_TLS_OPENSSL
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

// The classic progress callback and the double-valued size infos are deprecated in newer libcurl
// headers; they are what this transfer reports through, so they are allowed where used.
#if defined(__GNUC__)
#define TUMO_ALLOW_DEPRECATED_BEGIN                                                                          \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define TUMO_ALLOW_DEPRECATED_END _Pragma("GCC diagnostic pop")
#else
#define TUMO_ALLOW_DEPRECATED_BEGIN
#define TUMO_ALLOW_DEPRECATED_END
#endif

namespace {

std::atomic<int> g_connectLimitMs{10000};
std::atomic<int> g_totalLimitMs{60000};
std::atomic<int> g_lowSpeedSecs{20};

} // namespace

// One libcurl transfer, created on the stack of run() and gone when it returns. The easy handle is
// driven through a multi handle lent to it alone (TumoCurlShare keeps the connections in it), so that
// cancel() can wake a transfer that waits for data.
class CurlSession
{
public:
    enum State {
        Succeeded = 0,   // status 200 or 206
        Canceled = 1,    // the cancel flag was set when libcurl returned
        Failed = 2,      // libcurl failed, or the status could not be read
        OtherStatus = 3, // any other final status
        NotPerformed = 4
    };
    using ProgressFunction = bool (*)(qint64 received, qint64 expected, TumoCurlDownload* context);

    explicit CurlSession(const QString& userAgent) : m_strUserAgent(userAgent) {}
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    void setProgressRelay(ProgressFunction function, TumoCurlDownload* context)
    {
        m_pfnProgress = function;
        m_pContext = context;
    }

    void perform(const QString& url, const QByteArray& postData = QByteArray());

    // Any thread; safe as long as the session object lives.
    void cancel();

    void setMaxBodySize(qint64 bytes) { m_nMaxBody = bytes; }
    void setOneTime(bool oneTime) { m_bOneTime = oneTime; }

    int state() const { return m_nState; }
    long responseCode() const { return m_nResponseCode; }
    const QByteArray& body() const { return m_baBody; }
    // Why the transfer failed, for the log; empty after a success.
    QString errorText() const;

    static bool relay(qint64 received, qint64 expected, TumoCurlDownload* context)
    {
        return context ? context->relayProgress(received, expected) : true;
    }

private:
    bool setOptions(const TumoTrust& trust, CURLSH* share);
    CURLcode drive(CURLM* multi);
    void outcome(CURLcode result);

    static size_t writeCallback(char* data, size_t size, size_t count, void* userData);
    static int progressCallback(void* userData, double dlTotal, double dlNow, double ulTotal, double ulNow);

    QString m_strUrl;
    QString m_strUserAgent;
    CURL* m_pCurl = nullptr;
    ProgressFunction m_pfnProgress = nullptr;
    TumoCurlDownload* m_pContext = nullptr;
    std::atomic<bool> m_bCanceled{false};
    int m_nState = NotPerformed;
    long m_nResponseCode = 0;
    QByteArray m_baPostData;
    QByteArray m_baBody;
    qint64 m_nMaxBody = 0;
    bool m_bTooLarge = false;
    bool m_bOneTime = false;
    CURLcode m_nResult = CURLE_OK;
    char m_szError[CURL_ERROR_SIZE] = {};

    QMutex m_mtxMulti;         // guards m_pMulti against cancel() from another thread
    CURLM* m_pMulti = nullptr; // set only while drive() runs the transfer
};

void CurlSession::perform(const QString& url, const QByteArray& postData)
{
    m_strUrl = url;
    m_baPostData = postData;

    const TumoTrust trust = TumoTrust::current();
    // Held past curl_easy_cleanup, which is where libcurl lets go of it.
    TumoCurlShare share(trust.identity());
    m_pCurl = curl_easy_init();
    if (!m_pCurl) {
        m_nState = Failed;
        return;
    }
    CURLcode result = CURLE_FAILED_INIT;
    if (setOptions(trust, share.handle())) {
        // The connections earlier transfers under this trust left open, for this transfer alone.
        CURLM* const multi = share.takeConnections();
        result = multi ? drive(multi) : CURLE_OUT_OF_MEMORY;
        share.keepConnections(multi);
    }
    outcome(result);
    curl_easy_cleanup(m_pCurl);
    m_pCurl = nullptr;
}

bool CurlSession::setOptions(const TumoTrust& trust, CURLSH* share)
{
    CURL* const c = m_pCurl;
    const bool post = !m_baPostData.isEmpty();
    // The options that guard the peer must take effect, or the transfer does not start.
    bool guarded = true;
    curl_easy_setopt(c, CURLOPT_URL, m_strUrl.toUtf8().constData());
    if (!m_strUserAgent.isEmpty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, m_strUserAgent.toUtf8().constData());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, m_szError);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlSession::writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    TUMO_ALLOW_DEPRECATED_BEGIN
    curl_easy_setopt(c, CURLOPT_PROGRESSFUNCTION, &CurlSession::progressCallback);
    curl_easy_setopt(c, CURLOPT_PROGRESSDATA, this);
    TUMO_ALLOW_DEPRECATED_END
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(g_lowSpeedSecs.load()));
    // A trickle above the low-speed rule must end too: no request here is long-polling.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g_connectLimitMs.load()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(g_totalLimitMs.load()));
    if (m_nMaxBody > 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_nMaxBody));
    // A POST is not sent on: a 307 or 308 would repeat its form (installation id, session) to
    // wherever the answer points. A GET follows a few redirects, over HTTPS only.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, post ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    guarded = guarded && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    guarded = guarded && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    // Neither the request nor a redirect may leave HTTPS: no plain HTTP, no file://, no other scheme.
    guarded = guarded && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    guarded = guarded && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    guarded = guarded && trust.apply(c);
    // A proxy setting that did not take would send the request where the user did not choose.
    guarded = guarded && TumoProxy::current().apply(c, m_strUrl);
    // TLS sessions and DNS answers of earlier transfers; a transfer without them only costs more.
    if (share)
        curl_easy_setopt(c, CURLOPT_SHARE, share);
    // libcurl sends a request again on a new connection when a kept one turns out closed before any
    // answer. A one-time request is never sent twice: it goes on a new connection, not kept after it.
    if (m_bOneTime) {
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
    // A kept connection unused for the idle limit is not reused, nor one past its lifetime.
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(TumoCurlShare::kIdleLimitMs / 1000));
    curl_easy_setopt(c, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(TumoCurlShare::kLifetimeLimitMs / 1000));

    if (post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // Not copied by libcurl: m_baPostData outlives the transfer.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, m_baPostData.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_baPostData.size()));
    }
    return guarded;
}

CURLcode CurlSession::drive(CURLM* multi)
{
    if (curl_multi_add_handle(multi, m_pCurl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    {
        QMutexLocker lock(&m_mtxMulti);
        m_pMulti = multi;
    }

    CURLcode result = CURLE_FAILED_INIT;
    // cancel() wakes the poll; a cancel from before m_pMulti was published is seen here as well.
    while (!m_bCanceled) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        bool done = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_pCurl) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        // libcurl shortens the wait to its own timers (progress, low-speed check).
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
            break;
    }

    // A transfer ended early closes its connection here; a finished one stays in the multi handle.
    curl_multi_remove_handle(multi, m_pCurl);
    {
        QMutexLocker lock(&m_mtxMulti);
        m_pMulti = nullptr;
    }
    return result;
}

void CurlSession::outcome(CURLcode result)
{
    m_nResult = result;
    if (m_bCanceled) {
        m_nState = Canceled;
    } else if (result != CURLE_OK) {
        m_nState = Failed;
    } else if (curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &m_nResponseCode) != CURLE_OK) {
        m_nState = Failed;
    } else if (m_nResponseCode == 200 || m_nResponseCode == 206) {
        m_nState = Succeeded;
    } else {
        m_nState = OtherStatus;
    }
}

QString CurlSession::errorText() const
{
    switch (m_nState) {
    case Succeeded:
        return QString();
    case Canceled:
        return QStringLiteral("canceled");
    case OtherStatus:
        return QStringLiteral("HTTP status %1").arg(m_nResponseCode);
    default:
        break;
    }
    if (m_bTooLarge || m_nResult == CURLE_FILESIZE_EXCEEDED)
        return QStringLiteral("reply larger than %1 bytes").arg(m_nMaxBody);
    const QString detail = QString::fromUtf8(m_szError).trimmed();
    const QString code = QString::fromUtf8(curl_easy_strerror(m_nResult));
    return detail.isEmpty() ? code : QStringLiteral("%1 (%2)").arg(detail, code);
}

void CurlSession::cancel()
{
    m_bCanceled = true;
    QMutexLocker lock(&m_mtxMulti);
    if (m_pMulti)
        curl_multi_wakeup(m_pMulti);
}

size_t CurlSession::writeCallback(char* data, size_t size, size_t count, void* userData)
{
    auto* session = static_cast<CurlSession*>(userData);
    bool proceed = true;
    if (session->m_pfnProgress) {
        double received = 0;
        double expected = 0;
        TUMO_ALLOW_DEPRECATED_BEGIN
        const bool known =
            curl_easy_getinfo(session->m_pCurl, CURLINFO_SIZE_DOWNLOAD, &received) == CURLE_OK &&
            curl_easy_getinfo(session->m_pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &expected) == CURLE_OK;
        TUMO_ALLOW_DEPRECATED_END
        if (known && received != expected)
            proceed = session->m_pfnProgress(qint64(received), qint64(expected), session->m_pContext);
    }
    // 0 makes libcurl end the transfer with a write error.
    const qint64 bytes = qint64(size) * qint64(count);
    if (session->m_nMaxBody > 0 && session->m_baBody.size() + bytes > session->m_nMaxBody) {
        session->m_bTooLarge = true; // the length was not announced, or not truthfully
        return 0;
    }
    session->m_baBody.append(data, int(bytes));
    return (session->m_bCanceled || !proceed) ? 0 : count;
}

int CurlSession::progressCallback(void* userData, double, double, double, double)
{
    return static_cast<CurlSession*>(userData)->m_bCanceled ? 1 : 0;
}

TumoCurlDownload::TumoCurlDownload(const QString& userAgent, QObject* parent)
    : QThread(parent), m_strUserAgent(userAgent)
{
    TumoExitGuard::add(this);
}

TumoCurlDownload::~TumoCurlDownload()
{
    cancel();
    wait();
    // A form may carry the session token, a sign-in reply brings one: their bytes are zeroed once
    // the thread that used them has ended, unless a copy of the array is still held elsewhere.
    TumoWipe::unshared(m_baPostData);
    TumoWipe::unshared(m_baReply);
    TumoExitGuard::remove(this);
}

void TumoCurlDownload::setUrl(const QString& url)
{
    m_strUrl = url;
    m_baPostData.clear();
}

void TumoCurlDownload::setUrlAndPostData(const QString& url, const QByteArray& postData)
{
    m_strUrl = url;
    m_baPostData = postData;
}

void TumoCurlDownload::urlAndPostData(QString& url, QByteArray& postData) const
{
    url = m_strUrl;
    postData = m_baPostData;
}

QByteArray TumoCurlDownload::replyData() const
{
    return m_baReply;
}

void TumoCurlDownload::cancel()
{
    m_bCanceled = true;
    QMutexLocker lock(&m_mtxSession);
    if (m_pSession)
        m_pSession->cancel();
}

QString TumoCurlDownload::errorText() const
{
    return m_strError;
}

void TumoCurlDownload::setMaxReplySize(qint64 bytes)
{
    m_nMaxReplySize = bytes;
}

void TumoCurlDownload::setOneTime(bool oneTime)
{
    m_bOneTime = oneTime;
}

void TumoCurlDownload::Testing::setTimeLimits(int connectMs, int totalMs, int lowSpeedSecs)
{
    g_connectLimitMs = connectMs;
    g_totalLimitMs = totalMs;
    g_lowSpeedSecs = lowSpeedSecs;
}

TumoCurlDownload::TimeLimits TumoCurlDownload::Testing::timeLimits()
{
    return {g_connectLimitMs.load(), g_totalLimitMs.load(), g_lowSpeedSecs.load()};
}

void TumoCurlDownload::Testing::setOutcome(TumoCurlDownload* transfer, const QByteArray& body, bool succeeded)
{
    transfer->m_bSucceeded = succeeded;
    transfer->m_baReply = succeeded ? body : QByteArray();
}

void TumoCurlDownload::run()
{
    // A restarted transfer must not report the outcome of its previous run.
    m_bSucceeded = false;
    m_baReply.clear();
    m_strError.clear();
    if (m_strUrl.isEmpty())
        return;

    // Past the exit guard libcurl and its TLS library may be torn down at any moment.
    if (TumoExitGuard::hasRun()) {
        m_strError = QStringLiteral("not started: the process is exiting");
        emit finished(false);
        return;
    }
    CurlSession session(m_strUserAgent);
    session.setProgressRelay(&CurlSession::relay, this);
    session.setMaxBodySize(m_nMaxReplySize);
    session.setOneTime(m_bOneTime);
    {
        QMutexLocker lock(&m_mtxSession);
        m_pSession = &session;
        // A cancel from before the session existed ends it too, also when no chunk is reported.
        if (m_bCanceled)
            session.cancel();
    }
    if (m_baPostData.isEmpty())
        session.perform(m_strUrl);
    else
        session.perform(m_strUrl, m_baPostData);
    {
        QMutexLocker lock(&m_mtxSession);
        m_pSession = nullptr;
    }

    if (session.state() == CurlSession::Succeeded) {
        m_bSucceeded = true;
        m_baReply = session.body();
    } else {
        m_strError = session.errorText();
    }
    emit finished(m_bSucceeded);
    // After the signal, so that the reply slot need not wait for it.
    TumoExitGuard::releaseThreadState();
}

#ifdef TUMO_TLS_OPENSSL
namespace {

// A socket that closes with its scope.
struct Socket
{
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// libcurl loads the CA store after it has sent its ClientHello, and keeps it with the multi handle
// when it comes from a bundle file alone. So a handshake begins with a listener of this process on
// loopback, which reads the ClientHello and answers nothing; the multi handle then goes to the
// trust's idle ones for the first transfer.
void warmTrust()
{
    Socket listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.fd, 1) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;

    const TumoTrust trust = TumoTrust::current();
    TumoCurlShare share(trust.identity());
    CURL* const c = curl_easy_init();
    if (!c)
        return;
    const QByteArray url = "https://127.0.0.1:" + QByteArray::number(ntohs(address.sin_port)) + '/';
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
    CURLM* const multi = trust.apply(c) ? share.takeConnections() : nullptr;
    if (multi && curl_multi_add_handle(multi, c) == CURLM_OK) {
        Socket peer;
        bool helloRead = false;
        int running = 1;
        for (int round = 0; round < 200 && running && !helloRead && !TumoExitGuard::hasRun(); ++round) {
            if (curl_multi_perform(multi, &running) != CURLM_OK)
                break;
            if (peer.fd < 0)
                peer.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            char hello[512];
            // The store is loaded in the same step that sent what arrives here.
            helloRead = peer.fd >= 0 && ::recv(peer.fd, hello, sizeof(hello), 0) > 0;
            if (!helloRead) {
                curl_waitfd wait{peer.fd >= 0 ? peer.fd : listener.fd, CURL_WAIT_POLLIN, 0};
                curl_multi_poll(multi, &wait, 1, 10, nullptr);
            }
        }
        curl_multi_remove_handle(multi, c);
    }
    share.keepConnections(multi);
    curl_easy_cleanup(c);
}

} // namespace
#endif

void TumoCurlDownload::warmUp()
{
#ifdef TUMO_TLS_OPENSSL
    TumoExitGuard::runAside(&warmTrust);
#else
    // Schannel keeps no CA store between handshakes: libcurl's start is all there is to ready.
    TumoExitGuard::runAside([] {});
#endif
}

bool TumoCurlDownload::relayProgress(qint64 received, qint64 expected)
{
    emit progress(received, expected);
    return !m_bCanceled;
}
