#include "testhttpsserver.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

constexpr size_t kChunkSize = 4096;

std::string toStd(const QByteArray& ba)
{
    return std::string(ba.constData(), size_t(ba.size()));
}

QByteArray fromStd(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

bool isFormContentType(const QByteArray& contentType)
{
    const QByteArray mime = contentType.split(';').constFirst().trimmed().toLower();
    return mime == "application/x-www-form-urlencoded";
}

struct Route
{
    TestHttpsServer::Handler handler;
    QList<TestHttpsServer::Response> queue; // the last one repeats
};

} // namespace

struct TestHttpsServer::Private
{
    explicit Private(Certificate c) : cert(c) {}

    void serve(const httplib::Request& req, httplib::Response& res);
    int countLocked(const QByteArray& path) const;
    bool isStopping() const;

    const Certificate cert;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    int port = -1;

    mutable QMutex mutex;
    // Woken when a request arrives, when stalls are released and when the server stops.
    mutable QWaitCondition changed;
    QHash<QString, Route> routes;
    QList<Request> log;
    quint64 stallGeneration = 0;
    bool stopping = false;
};

void TestHttpsServer::Private::serve(const httplib::Request& req, httplib::Response& res)
{
    Request r;
    r.method = fromStd(req.method);
    r.path = fromStd(req.path);
    r.target = fromStd(req.target);
    for (const auto& h : req.headers)
        r.headers.append({fromStd(h.first), fromStd(h.second)});
    r.userAgent = fromStd(req.get_header_value("User-Agent"));
    r.contentType = fromStd(req.get_header_value("Content-Type"));
    r.body = fromStd(req.body);
    if (isFormContentType(r.contentType))
        r.form = decodeForm(r.body);

    Handler handler;
    Response answer;
    bool known = false;
    quint64 generation = 0;
    {
        QMutexLocker lock(&mutex);
        log.append(r);
        generation = stallGeneration;
        changed.wakeAll();
        const auto it = routes.find(QString::fromUtf8(r.path));
        if (it != routes.end()) {
            if (it->handler) {
                handler = it->handler;
                known = true;
            } else if (!it->queue.isEmpty()) {
                answer = it->queue.size() > 1 ? it->queue.takeFirst() : it->queue.constFirst();
                known = true;
            }
        }
    }
    // The handler may call back into the server, so it runs unlocked.
    if (handler)
        answer = handler(r);
    if (!known) {
        answer = Response();
        answer.status = 404;
        answer.body = "{\"error\":404}";
    }

    if (answer.delayMs > 0 || answer.stall) {
        QMutexLocker lock(&mutex);
        const QDeadlineTimer deadline(answer.delayMs);
        while (!stopping && !deadline.hasExpired())
            changed.wait(&mutex, deadline);
        while (answer.stall && !stopping && generation == stallGeneration)
            changed.wait(&mutex);
        // A request cut short by the stop must not look like the answer it was waiting to give.
        if (stopping) {
            answer = Response();
            answer.status = 503;
            answer.body = "{\"error\":503}";
        }
    }

    res.status = answer.status;
    for (const auto& h : answer.headers)
        res.set_header(toStd(h.first), toStd(h.second));
    if (!answer.redirectTo.isEmpty())
        res.set_redirect(toStd(answer.redirectTo), answer.redirectStatus);
    const auto body = std::make_shared<std::string>(toStd(answer.body));
    if (answer.endless) {
        // Until the client gives up or the server stops.
        res.set_chunked_content_provider(toStd(answer.contentType),
                                         [this, body](size_t, httplib::DataSink& sink) {
                                             if (isStopping() || body->empty())
                                                 return false;
                                             return sink.write(body->data(), body->size());
                                         });
    } else if (answer.trickleMs > 0) {
        const int interval = answer.trickleMs;
        res.set_chunked_content_provider(toStd(answer.contentType),
                                         [this, body, interval](size_t offset, httplib::DataSink& sink) {
                                             if (offset >= body->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             QMutexLocker lock(&mutex);
                                             if (!stopping)
                                                 changed.wait(&mutex, QDeadlineTimer(interval));
                                             if (stopping)
                                                 return false;
                                             lock.unlock();
                                             return sink.write(body->data() + offset, 1);
                                         });
    } else if (answer.chunked) {
        res.set_chunked_content_provider(toStd(answer.contentType),
                                         [body](size_t offset, httplib::DataSink& sink) {
                                             if (offset < body->size()) {
                                                 const size_t n = std::min(kChunkSize, body->size() - offset);
                                                 return sink.write(body->data() + offset, n);
                                             }
                                             sink.done();
                                             return true;
                                         });
    } else {
        res.set_content(*body, toStd(answer.contentType));
    }
}

bool TestHttpsServer::Private::isStopping() const
{
    QMutexLocker lock(&mutex);
    return stopping;
}

int TestHttpsServer::Private::countLocked(const QByteArray& path) const
{
    return int(std::count_if(log.cbegin(), log.cend(), [&](const Request& r) { return r.path == path; }));
}

TestHttpsServer::TestHttpsServer(Certificate cert) : d(std::make_unique<Private>(cert)) {}

TestHttpsServer::~TestHttpsServer()
{
    {
        QMutexLocker lock(&d->mutex);
        d->stopping = true;
        d->changed.wakeAll();
    }
    if (d->server)
        d->server->stop();
    if (d->listener.joinable())
        d->listener.join();
}

bool TestHttpsServer::start()
{
    if (d->server)
        return false;
    const QByteArray cert = QFile::encodeName(certificatePath(d->cert));
    const QByteArray key = QFile::encodeName(privateKeyPath(d->cert));
    d->server = std::make_unique<httplib::SSLServer>(cert.constData(), key.constData());
    if (!d->server->is_valid())
        return false;

    Private* p = d.get();
    const auto handler = [p](const httplib::Request& req, httplib::Response& res) { p->serve(req, res); };
    // Every path goes through serve(), which matches paths exactly and answers 404 itself.
    const std::string any = ".*";
    d->server->Get(any, handler);
    d->server->Post(any, handler);
    d->server->Put(any, handler);
    d->server->Patch(any, handler);
    d->server->Delete(any, handler);
    d->server->Options(any, handler);
    d->server->set_tcp_nodelay(true);

    d->port = d->server->bind_to_any_port("127.0.0.1");
    if (d->port < 0)
        return false;
    httplib::SSLServer* server = d->server.get();
    d->listener = std::thread([server] { server->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so the destructor could not end it earlier.
    const QDeadlineTimer deadline(5000);
    while (!server->is_running() && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server->is_running();
}

int TestHttpsServer::port() const
{
    return d->port;
}

QString TestHttpsServer::origin() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(d->port);
}

QString TestHttpsServer::originLocalhost() const
{
    return QStringLiteral("https://localhost:%1").arg(d->port);
}

QString TestHttpsServer::url(const QString& path) const
{
    return origin() + path;
}

void TestHttpsServer::setResponse(const QString& path, const Response& r)
{
    queueResponses(path, {r});
}

void TestHttpsServer::setHandler(const QString& path, Handler h)
{
    QMutexLocker lock(&d->mutex);
    d->routes[path] = Route{std::move(h), {}};
}

void TestHttpsServer::queueResponses(const QString& path, QList<Response> rs)
{
    QMutexLocker lock(&d->mutex);
    d->routes[path] = Route{Handler(), std::move(rs)};
}

void TestHttpsServer::releaseStalls()
{
    QMutexLocker lock(&d->mutex);
    ++d->stallGeneration;
    d->changed.wakeAll();
}

QList<TestHttpsServer::Request> TestHttpsServer::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->log;
}

QList<TestHttpsServer::Request> TestHttpsServer::requests(const QString& path) const
{
    const QByteArray wanted = path.toUtf8();
    QMutexLocker lock(&d->mutex);
    QList<Request> matching;
    for (const Request& r : qAsConst(d->log)) {
        if (r.path == wanted)
            matching.append(r);
    }
    return matching;
}

int TestHttpsServer::requestCount(const QString& path) const
{
    const QByteArray wanted = path.toUtf8();
    QMutexLocker lock(&d->mutex);
    return d->countLocked(wanted);
}

bool TestHttpsServer::waitForRequests(const QString& path, int count, int timeoutMs) const
{
    const QByteArray wanted = path.toUtf8();
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&d->mutex);
    while (d->countLocked(wanted) < count) {
        if (!d->changed.wait(&d->mutex, deadline))
            return d->countLocked(wanted) >= count;
    }
    return true;
}

void TestHttpsServer::clearRequests()
{
    QMutexLocker lock(&d->mutex);
    d->log.clear();
}
