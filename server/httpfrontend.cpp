#include "httpfrontend.h"

#include "apierror.h"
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
#include <thread>

namespace TumoServer {

namespace {

std::mutex g_logMutex;

// One line per request on stderr: time, peer, method, path and the answer's "error". Never the
// query or the body: they carry codes, keys and tokens.
void logRequest(const httplib::Request& request, const QByteArray& outcome)
{
    QByteArray path = QByteArray::fromStdString(request.path).left(200);
    for (char& c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    const QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + ' ' +
                            QByteArray::fromStdString(request.remote_addr) + ' ' +
                            QByteArray::fromStdString(request.method).left(16) + ' ' + path + ' ' + outcome +
                            '\n';
    const std::lock_guard<std::mutex> lock(g_logMutex);
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}

bool isLoopbackPeer(const std::string& address)
{
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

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
}

bool HttpFrontend::bind(QString* error)
{
    m_server = std::make_unique<httplib::SSLServer>(m_options.certificateFile.toLocal8Bit().constData(),
                                                    m_options.keyFile.toLocal8Bit().constData());
    if (!m_server->is_valid()) {
        *error = QStringLiteral("cannot load the server certificate %1").arg(m_options.certificateFile);
        return false;
    }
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
    if (m_port <= 0) {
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
        HttpRequest call;
        call.method = QByteArray::fromStdString(request.method);
        call.path = QByteArray::fromStdString(request.path);
        if (const auto mark = request.target.find('?'); mark != std::string::npos)
            call.query = QByteArray::fromStdString(request.target.substr(mark + 1));
        for (auto [it, end] = request.headers.equal_range("Content-Type"); it != end; ++it)
            call.contentTypes << QByteArray::fromStdString(it->second);
        call.userAgent = QByteArray::fromStdString(request.get_header_value("User-Agent"));
        call.body = std::move(body);
        call.bodyTooLarge = tooLarge;
        call.bodyIncomplete = incomplete;
        call.fromLoopback = isLoopbackPeer(request.remote_addr);
        HttpResponse answer;
        QMetaObject::invokeMethod(
            this, [&] { answer = m_router->handle(call); }, Qt::BlockingQueuedConnection);
        setResponse(response, answer);
        logRequest(request, "error " + QByteArray::number(answer.apiError));
    };

    m_server->set_pre_routing_handler([this, respond](const Request& request, Response& response) {
        if (!Router::isKnownPath(request.path)) {
            respond(request, response, QByteArray(), false, false);
            return HandlerResponse::Handled;
        }
        if (Router::isLibraryPath(request.path)) {
            if (m_options.dropPercent > 0 &&
                QRandomGenerator::global()->bounded(100) < m_options.dropPercent) {
                response.status = 503;
                logRequest(request, "dropped");
                return HandlerResponse::Handled;
            }
            if (m_options.latencyMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_options.latencyMs));
        }
        return HandlerResponse::Unhandled;
    });

    // Failures that httplib answers itself (unreadable request, body over the limit) still get a
    // JSON answer with status 200; only deliberate drops keep their 503.
    const httplib::Server::HandlerWithResponse onError = [](const Request& request, Response& response) {
        if (response.status == 503)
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
    const auto withBody = [respond](const Request& request, Response& response,
                                    const httplib::ContentReader& reader) {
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
    m_thread = QThread::create([this] { m_server->listen_after_bind(); });
    connect(m_thread, &QThread::finished, this, &HttpFrontend::finished);
    m_thread->start();
}

void HttpFrontend::stop()
{
    if (!m_server)
        return;
    m_server->stop();
    // A stop that comes before the accept loop has begun does nothing: try again shortly.
    if (m_thread && m_thread->isRunning() && !m_server->is_running())
        QTimer::singleShot(20, this, &HttpFrontend::stop);
}

} // namespace TumoServer
