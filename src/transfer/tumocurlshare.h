#ifndef TUMOCURLSHARE_H
#define TUMOCURLSHARE_H

#include <QByteArray>

#include <curl/curl.h>

// The TLS sessions and DNS answers that the transfers of the process share, so that a request
// resumes the TLS session of an earlier one instead of a full handshake. Connections are not shared:
// libcurl does not support one connection cache for transfers running at once on several threads.
//
// One cache per trust (TumoTrust::identity()): a session verified under one trust is never offered
// under another. The cache is made by the first transfer and released at exit by TumoExitGuard,
// once the transfers have ended: never from the DLL entry point, where libcurl must not be cleaned
// up.
//
// A transfer holds it for the life of its easy handle:
//     TumoCurlShare share(trust.identity());   // before curl_easy_init
//     curl_easy_setopt(handle, CURLOPT_SHARE, share.handle());
//     ... curl_easy_cleanup(handle);            // before the share goes
class TumoCurlShare
{
public:
    explicit TumoCurlShare(const QByteArray& trust);
    ~TumoCurlShare();
    TumoCurlShare(const TumoCurlShare&) = delete;
    TumoCurlShare& operator=(const TumoCurlShare&) = delete;

    // Null when there is none to share (released already, or libcurl refused to make one).
    CURLSH* handle() const;

    // Releases every cache no transfer holds, and each of the others when its last transfer ends;
    // no cache is made afterwards. The last step of TumoExitGuard::run().
    static void releaseAll();

    // How many caches exist now (tests).
    static int liveCount();

    struct Cache; // defined where it is used

private:
    Cache* m_pCache = nullptr;
};

#endif // TUMOCURLSHARE_H
