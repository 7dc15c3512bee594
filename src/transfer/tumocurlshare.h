#ifndef TUMOCURLSHARE_H
#define TUMOCURLSHARE_H

#include <QByteArray>

#include <curl/curl.h>

// What the transfers of the process keep from one to the next: the TLS sessions and DNS answers
// (a share handle, used by every transfer at once), and the connections left open (kept in idle
// multi handles, each lent to one transfer at a time). libcurl's shared connection cache
// (CURL_LOCK_DATA_CONNECT) is not used: libcurl 7.88 does not support one connection cache for
// transfers running at once on several threads. A multi handle also keeps the CA store OpenSSL
// parsed from a bundle file, so a connection it makes later does not parse the bundle again.
//
// One cache per trust (TumoTrust::identity()): a session verified under one trust is never offered
// under another, a connection is never reused under another. The cache of the trust in force stays
// for the life of the process (until the trust changes) and is released at exit by TumoExitGuard,
// once the transfers have ended: never from the DLL entry point, where libcurl must not be cleaned
// up. At most kMaxIdleHandles multi handles are kept, each with at most kMaxConnectionsPerHandle
// connections; one idle for idleLimitMs() is closed by the next transfer that takes or gives one
// back, or at exit.
//
// A transfer holds it for the life of its easy handle:
//     TumoCurlShare share(trust.identity());   // before curl_easy_init
//     curl_easy_setopt(handle, CURLOPT_SHARE, share.handle());
//     CURLM* multi = share.takeConnections();   // add, perform, remove the easy handle
//     share.keepConnections(multi);
//     ... curl_easy_cleanup(handle);            // before the share goes
class TumoCurlShare
{
public:
    static constexpr int kMaxIdleHandles = 4;
    static constexpr long kMaxConnectionsPerHandle = 2;
    // How long a kept connection may stay unused, and how long it may live.
    static constexpr int kIdleLimitMs = 30000;
    static constexpr int kLifetimeLimitMs = 300000;

    explicit TumoCurlShare(const QByteArray& trust);
    ~TumoCurlShare();
    TumoCurlShare(const TumoCurlShare&) = delete;
    TumoCurlShare& operator=(const TumoCurlShare&) = delete;

    // Null when there is none to share (released already, or libcurl refused to make one).
    CURLSH* handle() const;

    // A multi handle for this transfer alone: the one given back last under this trust with the
    // connections it kept, or a new one. Null only when libcurl cannot make one.
    CURLM* takeConnections();
    // Gives it back, with no easy handle in it: kept for the next transfer under the same trust, or
    // cleaned up (its connections closed) when the trust is no longer in force, the exit guard has
    // run or kMaxIdleHandles are kept already.
    void keepConnections(CURLM* multi);

    // Releases every cache no transfer holds, and each of the others when its last transfer ends;
    // no cache is made afterwards. The last step of TumoExitGuard::run().
    static void releaseAll();

    struct Cache; // defined where it is used

    // Seams for tests (docs/design.md, "Test seams").
    struct Testing
    {
        // How many caches exist now, and how many multi handles they keep.
        static int liveCount();
        static int idleHandleCount();
        // The monotonic clock, in milliseconds, that idle times are measured on; null restores it.
        using Clock = qint64 (*)();
        static void setClock(Clock clock);
    };

private:
    Cache* m_pCache = nullptr;
};

#endif // TUMOCURLSHARE_H
