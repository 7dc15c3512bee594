#include "httpfrontend.h"

#include "apierror.h"
#include "connectionguard.h"
#include "peeraddress.h"
#include "router.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace TumoServer {

// What the TLS callbacks need, reached from the SSL_CTX.
struct TlsConnectionHook
{
    ConnectionGuard* guard = nullptr;
    int connectionIndex = -1; // the ex_data slot in which each TLS connection keeps its guard id
};

namespace {

std::mutex g_logMutex;

void logLine(const QByteArray& peer, const QByteArray& method, QByteArray path, const QByteArray& outcome)
{
    path = path.left(200);
    for (char& c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    const QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + ' ' + peer +
                            ' ' + method.left(16) + ' ' + path + ' ' + outcome + '\n';
    const std::lock_guard<std::mutex> lock(g_logMutex);
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}

// One line per request on stderr: time, peer, method, path and the answer's "error". Never the
// query or the body: they carry codes, keys and tokens.
void logRequest(const httplib::Request& request, const QByteArray& outcome)
{
    logLine(QByteArray::fromStdString(request.remote_addr), QByteArray::fromStdString(request.method),
            QByteArray::fromStdString(request.path), outcome);
}

// A connection closed before its request was read: no method, no path.
void logClosed(const QString& peer, ConnectionGuard::Reason reason, ConnectionGuard::Phase phase,
               const ConnectionGuard::Limits& limits)
{
    const QByteArray what = phase == ConnectionGuard::Phase::Head ? "head" : "body";
    QByteArray why;
    switch (reason) {
    case ConnectionGuard::Reason::HeadDeadline:
        why = "closed: no request head within " + QByteArray::number(limits.headDeadlineMs) + " ms";
        break;
    case ConnectionGuard::Reason::BodyDeadline:
        why = "closed: no whole request body within " + QByteArray::number(limits.bodyDeadlineMs) + " ms";
        break;
    case ConnectionGuard::Reason::BodyTooSlow:
        why = "closed: request body slower than " + QByteArray::number(limits.bodyMinBytesPerSecond) +
              " bytes a second";
        break;
    case ConnectionGuard::Reason::PeerLimit:
        why = "closed: slow request " + what + ", this client has too many waiting";
        break;
    case ConnectionGuard::Reason::Busy:
        why = "closed: slow request " + what + ", every worker is busy";
        break;
    case ConnectionGuard::Reason::Stopping:
        return;
    }
    logLine(peer.toLatin1(), "-", "-", why);
}

int contextIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

QString peerAddressOf(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = {};
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return QStringLiteral("unknown");
    return QString::fromLatin1(host);
}

// A TLS connection begins its handshake on a worker: from here on the guard watches it.
void onTlsInfo(const SSL* ssl, int where, int /*value*/)
{
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    const auto* hook =
        static_cast<const TlsConnectionHook*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    // Later handshakes on a known connection (TLS 1.3 key updates) change nothing.
    if (!hook || SSL_get_ex_data(ssl, hook->connectionIndex))
        return;
    const int socket = SSL_get_fd(ssl);
    const quint64 id = hook->guard->opened(socket, peerAddressOf(socket));
    SSL_set_ex_data(const_cast<SSL*>(ssl), hook->connectionIndex,
                    reinterpret_cast<void*>(static_cast<quintptr>(id)));
}

// The guard's id of the connection that carries a request; 0 when it has none.
quint64 connectionId(const httplib::Request& request, int connectionIndex)
{
    if (!request.ssl)
        return 0;
    return reinterpret_cast<quintptr>(SSL_get_ex_data(request.ssl, connectionIndex));
}

// httplib frees the SSL object before it closes the socket: the guard forgets the connection while
// the socket is still its own.
void forgetConnection(void* /*ssl*/, void* tag, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
                      void* guard)
{
    if (tag)
        static_cast<ConnectionGuard*>(guard)->closed(reinterpret_cast<quintptr>(tag));
}

// httplib listens with a backlog of 5, built into the library: a burst of clients then waits for
// the kernel to retry their handshakes, seconds later. This gives the listening socket a real one.
class ListeningServer : public httplib::SSLServer
{
public:
    using httplib::SSLServer::SSLServer;

    bool widenBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

// httplib's pool, with every job reported to the guard so that it knows when connections wait.
class GuardedPool : public httplib::TaskQueue
{
public:
    GuardedPool(int workers, ConnectionGuard& guard)
        : m_pool(static_cast<std::size_t>(workers)), m_guard(guard)
    {
    }

    void enqueue(std::function<void()> job) override
    {
        m_guard.jobQueued();
        m_pool.enqueue([this, job = std::move(job)] {
            m_guard.jobStarted();
            job();
            m_guard.jobFinished();
        });
    }

    void shutdown() override { m_pool.shutdown(); }

private:
    httplib::ThreadPool m_pool;
    ConnectionGuard& m_guard;
};

// httplib matches routes as regular expressions; the paths are plain text.
std::string literalPattern(const std::string& path)
{
    std::string pattern;
    for (char c : path) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

void setResponse(httplib::Response& response, const HttpResponse& answer)
{
    response.status = answer.status;
    response.set_content(answer.body.constData(), static_cast<std::size_t>(answer.body.size()),
                         answer.contentType.constData());
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    if (answer.contentType.startsWith("text/html"))
        response.set_header("Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
}

} // namespace

HttpFrontend::HttpFrontend(const Options& options, QObject* parent) : QObject(parent), m_options(options) {}

HttpFrontend::~HttpFrontend()
{
    stop();
    // Workers hand their requests to this thread: keep serving them until the last one is done.
    while (m_thread && !m_thread->wait(10))
        QCoreApplication::processEvents();
    delete m_thread;
    m_server.reset();
    if (m_tlsHook && m_tlsHook->connectionIndex >= 0)
        CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, m_tlsHook->connectionIndex);
}

int HttpFrontend::workers() const
{
    return m_guard ? m_guard->currentLimits().workers : 0;
}

bool HttpFrontend::bind(QString* error)
{
    auto server = std::make_unique<ListeningServer>(m_options.certificateFile.toLocal8Bit().constData(),
                                                    m_options.keyFile.toLocal8Bit().constData());
    ListeningServer* listening = server.get();
    m_server = std::move(server);
    if (!m_server->is_valid()) {
        *error = QStringLiteral("cannot load the server certificate %1").arg(m_options.certificateFile);
        return false;
    }
    const int workers = m_options.workers > 0 ? m_options.workers : ConnectionGuard::workersForMachine();
    const ConnectionGuard::Limits limits =
        ConnectionGuard::limits(workers, m_options.headDeadlineMs, m_options.bodyMinBytesPerSecond);
    m_guard = std::make_unique<ConnectionGuard>(
        limits,
        [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        },
        [limits](int socket, const QString& peer, ConnectionGuard::Reason reason,
                 ConnectionGuard::Phase phase) {
            // Ends the worker's wait for bytes at once; the worker then closes the socket. Nothing
            // more can be written either: httplib writes only to a socket that still reads.
            ::shutdown(socket, SHUT_RDWR);
            logClosed(peer, reason, phase, limits);
        });
    m_tlsHook = std::make_unique<TlsConnectionHook>();
    m_tlsHook->guard = m_guard.get();
    m_tlsHook->connectionIndex = SSL_get_ex_new_index(0, m_guard.get(), nullptr, nullptr, forgetConnection);
    SSL_CTX* context = m_server->ssl_context();
    if (m_tlsHook->connectionIndex < 0 || contextIndex() < 0 ||
        !SSL_CTX_set_ex_data(context, contextIndex(), m_tlsHook.get())) {
        *error = QStringLiteral("cannot set up the TLS connection watch");
        return false;
    }
    SSL_CTX_set_info_callback(context, onTlsInfo);
    // A renegotiation would be a handshake without deadline.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    m_server->new_task_queue = [this, workers] { return new GuardedPool(workers, *m_guard); };

    m_server->set_tcp_nodelay(true);
    m_server->set_payload_max_length(kMaxBodyBytes);
    // One request per connection: a refused request may leave its body unread on the socket, and
    // httplib would parse that as the next request. The library opens a connection per request anyway.
    m_server->set_keep_alive_max_count(1);
    m_server->set_read_timeout(5);
    m_server->set_write_timeout(5);
    installHandlers();

    const std::string address = m_options.address.toStdString();
    if (m_options.port == 0) {
        m_port = m_server->bind_to_any_port(address);
    } else {
        m_port = m_server->bind_to_port(address, m_options.port) ? m_options.port : -1;
    }
    if (m_port <= 0 || !listening->widenBacklog()) {
        *error = QStringLiteral("cannot listen on %1 port %2").arg(m_options.address).arg(m_options.port);
        return false;
    }
    return true;
}

void HttpFrontend::installHandlers()
{
    using httplib::Request;
    using httplib::Response;
    using HandlerResponse = httplib::Server::HandlerResponse;

    // Hands one request to the router on this object's thread and writes its answer.
    auto respond = [this](const Request& request, Response& response, QByteArray body, bool tooLarge,
                          bool incomplete) {
        // A request that the guard has cut has no way back to its client.
        if (!m_guard->requestRead(connectionId(request, m_tlsHook->connectionIndex)))
            return;
        if (m_options.latencyMs > 0 && Router::isLibraryPath(request.path))
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.latencyMs));
        HttpRequest call;
        call.method = QByteArray::fromStdString(request.method);
        call.path = QByteArray::fromStdString(request.path);
        if (const auto mark = request.target.find('?'); mark != std::string::npos)
            call.query = QByteArray::fromStdString(request.target.substr(mark + 1));
        for (auto [it, end] = request.headers.equal_range("Content-Type"); it != end; ++it)
            call.contentTypes << QByteArray::fromStdString(it->second);
        call.userAgent = QByteArray::fromStdString(request.get_header_value("User-Agent"));
        call.host = QByteArray::fromStdString(request.get_header_value("Host"));
        call.body = std::move(body);
        call.bodyTooLarge = tooLarge;
        call.bodyIncomplete = incomplete;
        call.peerAddress = QString::fromStdString(request.remote_addr);
        call.fromLoopback = isLoopbackAddress(call.peerAddress);
        HttpResponse answer;
        QMetaObject::invokeMethod(
            this, [&] { answer = m_router->handle(call); }, Qt::BlockingQueuedConnection);
        setResponse(response, answer);
        logRequest(request, "error " + QByteArray::number(answer.apiError));
    };

    // From the head on, the guard waits for the body; whatever reads it (a handler below, or httplib
    // itself for a body it only skips) is bounded by the body's deadline and rate.
    m_server->set_pre_routing_handler([this, respond](const Request& request, Response& response) {
        const quint64 id = connectionId(request, m_tlsHook->connectionIndex);
        m_guard->headRead(id);
        if (!Router::isKnownPath(request.path)) {
            respond(request, response, QByteArray(), false, false);
            return HandlerResponse::Handled;
        }
        if (Router::isLibraryPath(request.path) && m_options.dropPercent > 0 &&
            QRandomGenerator::global()->bounded(100) < m_options.dropPercent) {
            m_guard->requestRead(id);
            response.status = 503;
            logRequest(request, "dropped");
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    });

    // Failures that httplib answers itself (unreadable request, body over the limit) still get a
    // JSON answer with status 200; only deliberate drops keep their 503.
    const httplib::Server::HandlerWithResponse onError = [this](const Request& request, Response& response) {
        if (response.status == 503)
            return HandlerResponse::Unhandled;
        // A reader that failed because the guard cut the connection: nothing to answer or log.
        if (!m_guard->requestRead(connectionId(request, m_tlsHook->connectionIndex)))
            return HandlerResponse::Unhandled;
        const ApiError error = response.status == 413   ? ApiError::BodyTooLarge
                               : response.status == 404 ? ApiError::UnknownPath
                                                        : ApiError::BadRequest;
        setResponse(response, Router::jsonResponse(errorReply(error)));
        logRequest(request, "error " + QByteArray::number(static_cast<int>(error)));
        return HandlerResponse::Handled;
    };
    m_server->set_error_handler(onError);
    m_server->set_exception_handler([](const Request& request, Response& response, std::exception_ptr) {
        setResponse(response, Router::jsonResponse(errorReply(ApiError::InternalError)));
        logRequest(request, "error " + QByteArray::number(static_cast<int>(ApiError::InternalError)));
    });

    const auto plain = [respond](const Request& request, Response& response) {
        respond(request, response, QByteArray(), false, false);
    };
    // Bodies are read through a receiver so that the size limit also holds for chunked uploads,
    // which httplib would otherwise collect without bound.
    // The read timeout bounds each wait for bytes; the guard bounds a body that trickles in, from
    // the progress reported here.
    const auto withBody = [this, respond](const Request& request, Response& response,
                                          const httplib::ContentReader& reader) {
        const quint64 id = connectionId(request, m_tlsHook->connectionIndex);
        QByteArray body;
        bool tooLarge = false;
        bool incomplete = false;
        // Multipart bodies are refused by content type; httplib's reader cannot take them as bytes.
        const bool multipart = request.is_multipart_form_data();
        if (!multipart) {
            const bool read = reader([&](const char* data, std::size_t length) {
                if (static_cast<std::size_t>(body.size()) + length > kMaxBodyBytes) {
                    tooLarge = true;
                    return false;
                }
                m_guard->bodyReceived(id, static_cast<qint64>(length));
                body.append(data, static_cast<int>(length));
                return true;
            });
            if (!read && !tooLarge) {
                tooLarge = response.status == 413;
                incomplete = !tooLarge;
            }
        }
        respond(request, response, std::move(body), tooLarge, incomplete);
    };
    for (const std::string& path : Router::knownPaths()) {
        const std::string pattern = literalPattern(path);
        m_server->Get(pattern, plain);
        m_server->Options(pattern, plain);
        m_server->Post(pattern, withBody);
        m_server->Put(pattern, withBody);
        m_server->Patch(pattern, withBody);
        m_server->Delete(pattern, withBody);
    }
}

void HttpFrontend::start(Router* router)
{
    m_router = router;
    m_guard->startWatching();
    m_thread = QThread::create([this] {
        m_server->listen_after_bind();
        m_guard->stopWatching();
    });
    connect(m_thread, &QThread::finished, this, &HttpFrontend::finished);
    m_thread->start();
}

void HttpFrontend::stop()
{
    if (!m_server)
        return;
    m_server->stop();
    // Connections still waiting for their head have no request to answer.
    if (m_guard)
        m_guard->stop();
    // A stop that comes before the accept loop has begun does nothing: try again shortly.
    if (m_thread && m_thread->isRunning() && !m_server->is_running())
        QTimer::singleShot(20, this, &HttpFrontend::stop);
}

} // namespace TumoServer
