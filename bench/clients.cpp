/*
 * Times one request per call for each client and returns an Outcome of wall time and success, so
 * the measuring code can treat them alike. The library and QNetworkAccessManager paths run a
 * nested event loop on the calling thread until a callback, a signal or the time-out, while the
 * libcurl paths block inside the transfer. The two bare libcurl clients share their options and
 * their POST step, and differ in how long the handle lives. The last two functions price thread
 * creation and a synced file replacement separately.
 */
#include "bench.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>

#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace Bench {

namespace {

// libcurl calls this once per received chunk, so a reply can arrive in pieces; returning any other
// number than the bytes offered would abort the transfer with a write error.
size_t appendBody(char* data, size_t size, size_t count, void* userData)
{
    static_cast<QByteArray*>(userData)->append(data, int(size * count));
    return size * count;
}

// The options both bare clients set as the library's transfer does.
void setTransferOptions(CURL* c, const QByteArray& url, const QByteArray& caFile, QByteArray* reply)
{
    // libcurl copies string options, so the temporary user agent may die at once. The reply
    // pointer is kept as it is: the QByteArray must stay at its address until the last transfer.
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.toUtf8().constData());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
}

// Posts body through c; true when the transfer ended with status 200.
bool post(CURL* c, const QByteArray& body)
{
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the post fields; body only has to outlive the perform call below.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    const CURLcode result = curl_easy_perform(c);
    // Stays 0 when no response arrived, which then counts as failed.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return result == CURLE_OK && status == 200;
}

} // namespace

Outcome libraryProfile(TumoUser& user, Host& host)
{
    const int failuresBefore = g_transferFailures;
    host.reset();
    // A network error also ends the wait, so a failed load doesn't sit out the full time-out.
    Wait wait([&host] { return host.has(Tumo::CB_UserInfoLoaded) || host.has(Tumo::CB_NetworkError); });
    host.onCallback = [&wait] { wait.check(); };
    QElapsedTimer timer;
    timer.start();
    user.reLoadUserInfo();
    const bool done = wait.run();
    // The callback refers to the local wait; left in place, a later callback would reach a dead
    // object.
    host.onCallback = nullptr;
    return {elapsedMs(timer),
            done && host.has(Tumo::CB_UserInfoLoaded) && g_transferFailures == failuresBefore};
}

Outcome curlProfile(const QByteArray& url, const QByteArray& body, const QByteArray& caFile, CURLSH* share)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray reply;
    CURL* c = curl_easy_init();
    setTransferOptions(c, url, caFile, &reply);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    if (share) {
        // A null path switches off libcurl's built-in CA folder, leaving the bundle as the only
        // file-based trust.
        curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(c, CURLOPT_SHARE, share);
    }
    const bool posted = post(c, body);
    curl_easy_cleanup(c);
    // Parsed like the library parses it, so that the three rows do the same work.
    const bool parsed = QJsonDocument::fromJson(reply).isObject();
    return {elapsedMs(timer), posted && parsed};
}

KeptCurl::~KeptCurl()
{
    if (m_handle)
        curl_easy_cleanup(m_handle);
}

Outcome KeptCurl::once(const QByteArray& body)
{
    QElapsedTimer timer;
    timer.start();
    // Options are set once and persist across requests on the same handle, which points at m_reply
    // for good.
    if (!m_handle) {
        m_handle = curl_easy_init();
        setTransferOptions(m_handle, m_url, m_caFile, &m_reply);
        curl_easy_setopt(m_handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    // Without this the new JSON would be appended to the previous reply and fail to parse.
    m_reply.clear();
    const bool posted = post(m_handle, body);
    const bool parsed = QJsonDocument::fromJson(m_reply).isObject();
    return {elapsedMs(timer), posted && parsed};
}

Outcome qnamProfile(QNetworkAccessManager& manager, QNetworkRequest request, const QByteArray& body,
                    bool newConnection)
{
    // request is a by-value copy, so the header doesn't leak into the caller's later requests.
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
    // If finished had already been emitted, entering the loop would wait for the time-out.
    if (!reply->isFinished())
        loop.exec();
    const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError &&
                    QJsonDocument::fromJson(reply->readAll()).isObject();
    const double took = elapsedMs(timer);
    reply->deleteLater();
    return {took, ok};
}

Outcome onNewThread(const std::function<Outcome()>& f)
{
    Outcome o;
    QElapsedTimer timer;
    timer.start();
    std::thread([&] { o = f(); }).join();
    // Replaces the time f measured itself, so that starting and joining the thread count too.
    o.ms = elapsedMs(timer);
    return o;
}

Outcome durableReplace(const QString& folder, const QByteArray& content, bool syncFolder)
{
    const QByteArray target = QFile::encodeName(folder + QStringLiteral("/replaced.ini"));
    const QByteArray temporary = target + ".new";
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // A short write counts as failure. The data is synced before the rename, so the final name
        // can't come to stand for unsynced content.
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

} // namespace Bench
