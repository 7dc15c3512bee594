#ifndef TESTHTTPSSERVER_H
#define TESTHTTPSSERVER_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

// An HTTPS server on 127.0.0.1 and an ephemeral port for tests: fixed, queued or computed answers per
// exact path, every request recorded. Its certificates are generated into the build tree; tests make
// libcurl trust caBundlePath() through TUMO_CA_BUNDLE (exportToLibraryEnvironment() does that).
// All members are thread-safe; handlers run on the server's threads.
class TestHttpsServer
{
public:
    enum Certificate {
        Trusted,    // localhost and 127.0.0.1, signed by the test CA
        WrongHost,  // DNS:wrong.example only, signed by the test CA
        UntrustedCa // localhost and 127.0.0.1, signed by a CA no test trusts
    };

    struct Request
    {
        QByteArray method, path, userAgent, contentType;
        QByteArray target;                            // request target as sent, with the query
        QList<QPair<QByteArray, QByteArray>> headers; // sorted by name, repeats in wire order
        QByteArray body;                              // raw body bytes as received
        bool tlsResumed = false;                      // the connection resumed an earlier TLS session
        int connection = 0;                           // which accepted connection, from 1 (connections())
        bool keptConnection = false;                  // an earlier request came on the same connection
        // Fields of an application/x-www-form-urlencoded body in wire order, decoded as UTF-8.
        QList<QPair<QString, QString>> form;

        QString formValue(const QString& name) const;    // first value, or a null QString
        QByteArray header(const QByteArray& name) const; // first value, case-insensitive name
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;       // wait before answering
        bool stall = false;    // send nothing until releaseStalls() or the server stops
        bool chunked = false;  // chunked body without Content-Length
        QByteArray redirectTo; // when set: redirectStatus with Location: redirectTo
        int redirectStatus = 302;
        int trickleMs = 0;    // chunked, one byte of the body every trickleMs
        bool endless = false; // chunked, the body repeated without end
        // Reads the request (it is recorded) and closes the connection without an answer: always, or
        // only when an earlier request came on the same connection (a kept one that died).
        enum Drop { Answer, DropAlways, DropOnKeptConnection };
        Drop drop = Answer;
    };

    using Handler = std::function<Response(const Request&)>;

    // A JSON answer with the given status, the usual form of an account server's reply.
    static Response json(const QByteArray& body, int status = 200)
    {
        Response r;
        r.status = status;
        r.body = body;
        return r;
    }
    // A picture, as the QR image link answers.
    static Response png(const QByteArray& bytes)
    {
        Response r = json(bytes);
        r.contentType = "image/png";
        return r;
    }

    explicit TestHttpsServer(Certificate cert = Trusted);
    ~TestHttpsServer(); // stops, joins; stalled or delayed requests then get 503 {"error":503}
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    // Listens on 127.0.0.1, on an ephemeral port or the given one (another server's, once it stopped).
    bool start(int port = 0);
    // TLS 1.2 at most, with sessions resumed by id: the client keeps a session from the handshake
    // itself, before it has looked at the certificate. Before start().
    void limitToTls12();
    // Handshakes that resumed an earlier session, also of connections that sent no request.
    int resumedHandshakes() const;
    // TLS 1.2 sessions the server keeps for resumption (after limitToTls12()). A session is kept
    // once the server's side of its handshake is done, which may come after the client's.
    int keptSessions() const;
    // Connections whose TLS handshake completed, resumed or not.
    int connections() const;
    // Widens the listen queue (cpp-httplib's holds 5), for many clients connecting at once. Linux.
    bool setListenBacklog(int backlog);
    int port() const;
    QString origin() const;          // "https://127.0.0.1:<port>"
    QString originLocalhost() const; // "https://localhost:<port>"
    QString url(const QString& path) const;

    // Answers for an exact path (any method). Each call replaces what the path had before.
    void setResponse(const QString& path, const Response& r);
    void setHandler(const QString& path, Handler h);
    void queueResponses(const QString& path, QList<Response> rs); // in order, then the last repeats
    // Lets the requests stalled so far answer; later stalling requests stall again.
    void releaseStalls();

    QList<Request> requests() const; // all, in arrival order
    QList<Request> requests(const QString& path) const;
    int requestCount(const QString& path) const;
    // Blocks the caller until path has seen count requests; false on time-out. The caller's event
    // loop does not run meanwhile: a request its timers or queued calls would start needs QTRY_*
    // on requestCount().
    bool waitForRequests(const QString& path, int count, int timeoutMs = 5000) const;
    // Answers to the requests of path recorded since clearRequests() that the server has finished
    // writing, or failed to write to a client that had gone: a late or stalled answer counts once
    // it is out, which is when a test that checks that "nothing came of it" may look.
    int repliesSent(const QString& path) const;
    // Blocks the caller until path has count answers sent; false on time-out.
    bool waitForRepliesSent(const QString& path, int count, int timeoutMs = 5000) const;
    void clearRequests();

    // The words of libcurl's TLS backend for a certificate of an unknown CA: OpenSSL's on Linux,
    // Schannel's on Windows.
    static QString untrustedCaFailureText();

    static QString caBundlePath();          // the trusted test CA (PEM)
    static QString untrustedCaBundlePath(); // the CA that signed the UntrustedCa leaf (PEM)
    static QString certificatePath(Certificate cert);
    static QString privateKeyPath(Certificate cert);

    // Points the library at this server: TUMO_CA_BUNDLE to the test CA and TUMO_SERVER_PRIMARY,
    // TUMO_SERVER_PRIMARY_SANDBOX, TUMO_SERVER_SECONDARY, TUMO_SERVER_SECONDARY_SANDBOX to origin().
    void exportToLibraryEnvironment() const;

    // Splits an application/x-www-form-urlencoded body on '&' and the first '=', '+' as space,
    // then percent-decoding as UTF-8.
    static QList<QPair<QString, QString>> decodeForm(const QByteArray& body);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The answer r, held back until releaseStalls() or the server stops.
inline TestHttpsServer::Response stalled(TestHttpsServer::Response r)
{
    r.stall = true;
    return r;
}

#endif // TESTHTTPSSERVER_H
