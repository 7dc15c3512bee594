#ifndef TUMOCURLDOWNLOAD_H
#define TUMOCURLDOWNLOAD_H

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

class CurlSession;

// One HTTP or HTTPS request on a thread of its own, body kept in memory.
// Construct, setUrl() or setUrlAndPostData(), connect finished(), start(); read replyData() in the
// slot. finished(true) only for status 200 or 206. Deleting a running transfer cancels it and
// waits for the thread. At exit TumoExitGuard cancels every running transfer; one started after
// that ends as failed without sending anything. A transfer also ends as failed when its connection
// (TCP and TLS) is not up within 10 s, when it has not ended within 60 s, or when it has received
// less than 1 byte a second for 20 s. What servers are verified against is TumoTrust's.
class TumoCurlDownload : public QThread
{
    Q_OBJECT
public:
    TumoCurlDownload(const QString& userAgent, QObject* parent);
    ~TumoCurlDownload() override;

    void setUrl(const QString& url);
    void setUrlAndPostData(const QString& url, const QByteArray& postData);
    void urlAndPostData(QString& url, QByteArray& postData) const;
    QByteArray replyData() const;
    // Why the last run failed, for the log: libcurl's error text, the HTTP status, or the size limit.
    // Never a header or a body. Empty after a success.
    QString errorText() const;

    // The largest body kept; a longer one ends the transfer as failed. Set before start().
    void setMaxReplySize(qint64 bytes);

    // A request the server acts on when it arrives (a code sent, a sign-in, a change, a poll that
    // hands out a session): sent on a new connection that is closed after it, so that it is never
    // sent twice. Any other request may go on a connection an earlier one left open, and libcurl
    // sends it again on a new one when that turns out closed before any answer. Set before start().
    void setOneTime(bool oneTime);

    // Thread-safe: ends a running transfer at once, or the next one before it sends anything.
    void cancel();

    // Readies the trust ahead of the first transfer, on a thread of its own: the TLS library's
    // start and, for a bundle file, its CA store, parsed once and kept with the connections of the
    // trust. Sends nothing anywhere. Once per process; later calls return at once.
    static void warmUp();

    // Seams for tests and fuzzers (docs/design.md, "Test seams").
    struct TimeLimits
    {
        int connectMs;
        int totalMs;
        int lowSpeedSecs;
    };
    struct Testing
    {
        // The time limits, process-wide: connectMs, totalMs and lowSpeedSecs in place of 10000,
        // 60000 and 20.
        static void setTimeLimits(int connectMs, int totalMs, int lowSpeedSecs = 20);
        static TimeLimits timeLimits(); // those in force
        // The outcome a finished run leaves behind, set without a network.
        static void setOutcome(TumoCurlDownload* transfer, const QByteArray& body, bool succeeded);
    };

signals:
    void progress(qlonglong nDownloaded, qlonglong nAll);
    void finished(bool bSucceeded);

protected:
    void run() override;

private:
    friend class CurlSession;
    bool relayProgress(qint64 received, qint64 expected);

    QString m_strUrl;
    bool m_bSucceeded = false;
    std::atomic<bool> m_bCanceled{false};
    QByteArray m_baPostData;
    QByteArray m_baReply;
    CurlSession* m_pSession = nullptr;
    QString m_strUserAgent;
    QString m_strError;
    qint64 m_nMaxReplySize = 0;
    bool m_bOneTime = false;
    QMutex m_mtxSession; // guards m_pSession against cancel() from the owner thread
};

#endif // TUMOCURLDOWNLOAD_H
