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

    // Seams for tests: the clock the 100-second limit is measured with (milliseconds from any fixed
    // start; null restores the default), the retry interval, and the process-wide recent keys.
    static void setClock(std::function<qint64()> nowMs);
    static void setRetryInterval(int milliseconds);
    static void forgetRecentKeys();

private slots:
    void slReplyFinished(bool bSucceed);
    void slLinkReplyFinished(bool bSucceed);
    void slLogInReply(bool bSucceed);
    void slWaitForUser();

private:
    friend class TumoReplyInjector; // lets fuzzers reach the transfer fields and the wait

    void fetchQrImage();
    void pollLogin();
    // After a refusal or a bad reply: the next poll, or the end of the wait after 100 s.
    void continueWait();
    void scheduleRetry();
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
