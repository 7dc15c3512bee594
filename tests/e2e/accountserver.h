#ifndef E2E_ACCOUNTSERVER_H
#define E2E_ACCOUNTSERVER_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The development account server as a child process of a test: a fresh data folder, loopback and an
// ephemeral port. Reads the start-up lines ("ca", "outbox", "listening") from its stdout and its
// request log (one line per request: time, peer, method, path, outcome) from its stderr, and calls
// its development endpoints with QNetworkAccessManager, trusting only the server's own CA.
class AccountServer
{
public:
    AccountServer();
    ~AccountServer(); // stops the server

    AccountServer(const AccountServer&) = delete;
    AccountServer& operator=(const AccountServer&) = delete;

    // Starts the server and waits for its "listening" line. Extra options go after the defaults.
    bool start(const QStringList& extraArguments = QStringList());
    // Stops the server; true when it ended by itself with status 0 (clean, and no leak under ASan).
    bool stop();
    // Why start() failed: the server's output so far.
    QString diagnostics() const;

    QString origin() const { return m_origin; }
    QString caFile() const { return m_caFile; }

    // Points the library in this process at the server: all four TUMO_SERVER_* and TUMO_CA_BUNDLE.
    void exportToLibrary() const;
    // The same settings added to env, for a child process.
    void addToEnvironment(QProcessEnvironment& env) const;

    // GET /dev/sms: the code last sent to the number, or an empty string (error says why).
    QString latestSmsCode(const QString& countryCode, const QString& number, QString* error = nullptr);
    // POST /dev/weixin/confirm: the scan on the phone. Returns the reply's "error", -1 without reply.
    int confirmQrKey(const QString& key, const QString& countryCode, const QString& number,
                     const QString& name);
    // POST /dev/clock: moves the server's clock forward by whole seconds. The server's time after the
    // move in seconds since 1970, or -1 when refused or unanswered (error says why).
    qint64 advanceClock(qint64 seconds, QString* error = nullptr);

    // The request log so far, one entry per line.
    QStringList requestLog();
    // How many requests named this path ("POST /v7/account/profile" or just the path).
    int requestCount(const QString& methodAndPath);
    // Spins the event loop until the path has been requested count times.
    bool waitForRequests(const QString& methodAndPath, int count, int timeoutMs = 10000);

private:
    QJsonObject devRequest(const QByteArray& method, const QString& path,
                           const QList<QPair<QString, QString>>& fields, QString* error);
    void readOutput();

    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
    QString m_origin;
    QString m_caFile;
};

// The text of the QR code in a PNG or other image file, through zbarimg; empty on failure (error
// says why).
QString decodeQrImage(const QByteArray& imageFile, QString* error = nullptr);

#endif // E2E_ACCOUNTSERVER_H
