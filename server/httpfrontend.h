#ifndef TUMOSERVER_HTTPFRONTEND_H
#define TUMOSERVER_HTTPFRONTEND_H

#include <QObject>
#include <QString>

#include <memory>

namespace httplib {
class SSLServer;
}

class QThread;

namespace TumoServer {

class ConnectionGuard;
class Router;
struct TlsConnectionHook;

// HTTPS in front of the router. cpp-httplib accepts and reads requests on its own worker threads;
// every request is then handed to the router on this object's thread (the thread with the event
// loop that owns the store), so the store is only ever touched from one thread.
// The workers are a pool sized from the machine, watched by a ConnectionGuard: a connection gets a
// deadline for its TLS handshake and request head, its body a deadline and a minimum rate, and slow
// ones are closed first when one client holds too many workers or all are busy.
class HttpFrontend : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString address;
        int port = 0;
        QString certificateFile;
        QString keyFile;
        int latencyMs = 0;
        int dropPercent = 0;
        int workers = 0; // 0: sized from the machine
        // For the TLS handshake and the request head; the body then gets three times as long.
        qint64 headDeadlineMs = 10000;
        // The average a body must keep up once it has had the head deadline; 0: none.
        qint64 bodyMinBytesPerSecond = 1024;
    };

    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

    explicit HttpFrontend(const Options& options, QObject* parent = nullptr);
    ~HttpFrontend() override;

    // Binds the listening socket; port() is known afterwards.
    bool bind(QString* error);
    int port() const { return m_port; }
    // The size of the worker pool; known after bind().
    int workers() const;

    // Serves requests on a thread of its own until stop().
    void start(Router* router);
    // Stops accepting; requests in progress are answered, then finished() follows.
    void stop();

signals:
    void finished();

private:
    void installHandlers();

    Options m_options;
    int m_port = 0;
    Router* m_router = nullptr;
    // Declared before the server, which calls into them until it is gone.
    std::unique_ptr<ConnectionGuard> m_guard;
    std::unique_ptr<TlsConnectionHook> m_tlsHook;
    std::unique_ptr<httplib::SSLServer> m_server;
    QThread* m_thread = nullptr;
};

} // namespace TumoServer

#endif // TUMOSERVER_HTTPFRONTEND_H
