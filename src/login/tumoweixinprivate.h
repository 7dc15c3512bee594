#ifndef TUMOWEIXINPRIVATE_H
#define TUMOWEIXINPRIVATE_H

#include "account/tumouserinfo.h"

#include <QStringList>

#include <functional>

// Sign-in by a WeChat official-account QR code: the server hands out a key and an image link; while
// the user scans and confirms on the phone, the server is polled once a second for the key, for up
// to 100 seconds from the image. Every object of this class in a process must live on one thread:
// the recent keys are shared without a lock.
class TumoWeixinPrivate : public TumoUserInfo
{
    Q_OBJECT
public:
    TumoWeixinPrivate() = default;
    ~TumoWeixinPrivate() override;

    // Requests the first QR code at once when the server is known; always true.
    bool init(Tumo::ServerURL server, Callback callback, void* userData) override;
    void requestQrCode();
    QByteArray weichatQrCodeImage() const { return m_baQrImage; }

    // Seams for tests and fuzzers (docs/design.md, "Test seams").
    struct Testing
    {
        // The clock the 100-second limit is measured with: milliseconds from any fixed start; null
        // restores the monotonic one.
        static void setClock(std::function<qint64()> nowMs);
        // How long a poll waits after a refusal or a bad reply: 1000 ms.
        static void setRetryInterval(int milliseconds);
        // While held, every retry (also one waiting for its poll's thread to return) waits for
        // runHeldRetries() instead of its timer, so that a test decides what a retry comes after.
        // Releasing runs the held ones.
        static void setRetriesHeld(bool held);
        static int heldRetryCount();
        // Runs the held retries now, in the order they were due.
        static void runHeldRetries();
        // The process-wide recent keys, as a fresh process has them.
        static void forgetRecentKeys();

        static TumoCurlDownload*& qrTransfer(TumoWeixinPrivate& weixin) { return weixin.m_pQrcodeDownload; }
        static TumoCurlDownload*& pollTransfer(TumoWeixinPrivate& weixin) { return weixin.m_pPollDownload; }
        // The state slWaitForUser leaves: the wait has just begun.
        static void beginWait(TumoWeixinPrivate& weixin);
    };

private slots:
    void slReplyFinished(bool bSucceed);
    void slLinkReplyFinished(bool bSucceed);
    void slLogInReply(bool bSucceed);
    void slWaitForUser();

private:
    void fetchQrImage();
    void pollLogin();
    // After a refusal or a bad reply: the next poll, or the end of the wait after 100 s.
    void continueWait();
    void scheduleRetry();
    // True when a test holds retries (Testing::setRetriesHeld): the retry of wait is kept for it.
    bool holdRetry(int wait);
    static qint64 waitClockMs();
    void retryPoll(int wait);

    QString m_strKey;
    QString m_strPollKey;
    QString m_strLink;
    TumoCurlDownload* m_pQrcodeDownload = nullptr;
    TumoCurlDownload* m_pQrImageDownload = nullptr;
    TumoCurlDownload* m_pPollDownload = nullptr;
    QByteArray m_baQrImage;
    qint64 m_nWaitStartMs = 0;
    int m_nWait = 0; // counts waits, so that a retry of an earlier wait is dropped

    static QStringList m_lstRecentKeys;
    static int m_nPollIndex;
};

#endif // TUMOWEIXINPRIVATE_H
