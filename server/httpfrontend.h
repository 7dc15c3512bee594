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

class Router;

// HTTPS in front of the router. cpp-httplib accepts and reads requests on its own worker threads;
// every request is then handed to the router on this object's thread (the thread with the event
// loop that owns the store), so the store is only ever touched from one thread.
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
    };

    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

    explicit HttpFrontend(const Options& options, QObject* parent = nullptr);
    ~HttpFrontend() override;

    // Binds the listening socket; port() is known afterwards.
    bool bind(QString* error);
    int port() const { return m_port; }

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
    std::unique_ptr<httplib::SSLServer> m_server;
    QThread* m_thread = nullptr;
};

} // namespace TumoServer

#endif // TUMOSERVER_HTTPFRONTEND_H
