/*
 * Runs cpp-httplib's HTTPS server on a listener thread and funnels its requests into one function
 * that records them and picks an answer by exact path. start() binds a port, hooks OpenSSL's
 * callbacks into the shared state and waits for the accept loop. Server threads and the test's own
 * thread meet in that state under one mutex, with one wait condition for arrivals, written
 * answers, released stalls and the stop. Settings such as the TLS limit must come before start(),
 * since they are read only there. The destructor raises the stop flag before it joins, so that
 * held-back answers let go.
 */
#include "testhttpsserver.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <QDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr size_t kChunkSize = 4096;

// The size is passed along, so bodies with NUL bytes, such as pictures, survive whole.
std::string toStd(const QByteArray& ba)
{
    return std::string(ba.constData(), size_t(ba.size()));
}

QByteArray fromStd(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

// Parameters and case do not matter: "Application/X-WWW-Form-Urlencoded; charset=UTF-8" is cut at
// the semicolon, trimmed and lowered before the comparison. An empty header gives one empty part,
// so constFirst() has something to return.
bool isFormContentType(const QByteArray& contentType)
{
    const QByteArray mime = contentType.split(';').constFirst().trimmed().toLower();
    return mime == "application/x-www-form-urlencoded";
}

// Slot on an SSL_CTX for the Private that owns it. OpenSSL's callbacks are plain functions without
// a context argument, so this is how they find their server. The index is reserved once per
// process; several servers share it, each with its own value.
int privateIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// On each connection's SSL: its number (from 1) and how many requests it has brought so far.
int connectionIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
// Counts are stored as the pointer value itself, so the null of a fresh connection reads as 0 and
// nothing has to be freed.
int requestsIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The log generation of the request a server thread is answering: cpp-httplib writes the answer
// and then calls the logger on the thread that ran the handler.
thread_local quint64 servedGeneration = ~quint64(0);

// What one path answers: the handler if there is one, otherwise the queue. The setters replace the
// whole Route, so the two are never both filled.
struct Route
{
    TestHttpsServer::Handler handler;
    QList<TestHttpsServer::Response> queue; // the last one repeats
};

} // namespace

// State shared by the test's thread, the server threads and OpenSSL's callbacks. The mutex guards
// the routes, the log, the sent counts, both generations and the stop flag; sessionMutex guards
// only the sessions; the handshake counters are atomic and need neither.
struct TestHttpsServer::Private
{
    explicit Private(Certificate c) : cert(c) {}

    void serve(const httplib::Request& req, httplib::Response& res);

    // Works only after start() has put the Private on the context, which it does before it
    // listens.
    static Private* of(const SSL* ssl)
    {
        return static_cast<Private*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), privateIndex()));
    }
    // OpenSSL calls this for many handshake states; only the completed one counts. The new value
    // of the counter becomes the connection's number: the first gets 1, so a null slot can mean
    // "not numbered yet".
    static void noteHandshake(const SSL* ssl, int where, int)
    {
        if (!(where & SSL_CB_HANDSHAKE_DONE))
            return;
        if (SSL_session_reused(ssl) == 1)
            ++of(ssl)->resumedHandshakes;
        // Once per connection: TLS 1.3 may report a handshake done again after its tickets.
        auto* s = const_cast<SSL*>(ssl);
        if (!SSL_get_ex_data(s, connectionIndex()))
            SSL_set_ex_data(s, connectionIndex(), reinterpret_cast<void*>(intptr_t(++of(ssl)->connections)));
    }
    // Called by OpenSSL for a new session. A second session with the same id replaces the first,
    // whose copy is freed here so that the map holds exactly one reference per id.
    static int keepSession(SSL* ssl, SSL_SESSION* session)
    {
        Private* p = of(ssl);
        unsigned int length = 0;
        const unsigned char* id = SSL_SESSION_get_id(session, &length);
        // A copy: OpenSSL marks its own unresumable when the connection ends without a shutdown.
        SSL_SESSION* kept = SSL_SESSION_dup(session);
        QMutexLocker lock(&p->sessionMutex);
        SSL_SESSION*& slot = p->sessions[QByteArray(reinterpret_cast<const char*>(id), int(length))];
        if (slot)
            SSL_SESSION_free(slot);
        slot = kept;
        return 0; // OpenSSL keeps its reference to the original
    }
    // Looks up the session a client asks to resume; null makes OpenSSL do a full handshake.
    static SSL_SESSION* findSession(SSL* ssl, const unsigned char* id, int length, int* copy)
    {
        Private* p = of(ssl);
        QMutexLocker lock(&p->sessionMutex);
        SSL_SESSION* kept = p->sessions.value(QByteArray(reinterpret_cast<const char*>(id), length), nullptr);
        // A copy of its own for each connection, which OpenSSL owns and may mark as it likes.
        *copy = 0;
        return kept ? SSL_SESSION_dup(kept) : nullptr;
    }
    int countLocked(const QByteArray& path) const;
    bool isStopping() const;
    void noteSent(const httplib::Request& req);

    const Certificate cert;
    bool tls12 = false;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    int port = -1;

    mutable QMutex mutex;
    // Woken when a request arrives, when stalls are released and when the server stops.
    mutable QWaitCondition changed;
    QHash<QString, Route> routes;
    QList<Request> log;
    // Raised by releaseStalls(). A stalled request waits for as long as this still equals the
    // value it saw on arrival.
    quint64 stallGeneration = 0;
    bool stopping = false;
    // Answers written, by path, of the requests logged since clearRequests() (its generation).
    QHash<QByteArray, int> sent;
    // Raised by clearRequests(), so that an answer to a request from before it can be told from a
    // current one.
    quint64 logGeneration = 0;

    std::atomic<int> resumedHandshakes{0};
    std::atomic<int> connections{0};
    QMutex sessionMutex;
    QHash<QByteArray, SSL_SESSION*> sessions; // TLS 1.2 sessions by id
};

// Runs on a server thread: records the request, chooses the answer, then drops, delays or stalls
// it, and last hands the body to cpp-httplib. The mutex is held for the record and the choice, and
// again while waiting, but not while a handler runs.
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
    r.tlsResumed = req.ssl && SSL_session_reused(req.ssl) == 1;
    if (req.ssl) {
        // cpp-httplib hands the connection's SSL as const; the count is the fixture's own.
        SSL* const ssl = const_cast<SSL*>(req.ssl);
        r.connection = int(reinterpret_cast<intptr_t>(SSL_get_ex_data(ssl, connectionIndex())));
        // The first request on a connection reads 0 and stores 1, so it is not a kept one; the
        // second reads 1 and is.
        const intptr_t before = reinterpret_cast<intptr_t>(SSL_get_ex_data(ssl, requestsIndex()));
        SSL_set_ex_data(ssl, requestsIndex(), reinterpret_cast<void*>(before + 1));
        r.keptConnection = before > 0;
    }
    if (isFormContentType(r.contentType))
        r.form = decodeForm(r.body);

    Handler handler;
    Response answer;
    bool known = false;
    quint64 generation = 0;
    {
        // Log entry and both generations are taken under one lock. A releaseStalls() that comes
        // after the request is visible in the log therefore frees it, even if it has not begun to
        // wait.
        QMutexLocker lock(&mutex);
        log.append(r);
        servedGeneration = logGeneration;
        generation = stallGeneration;
        changed.wakeAll();
        const auto it = routes.find(QString::fromUtf8(r.path));
        if (it != routes.end()) {
            if (it->handler) {
                handler = it->handler;
                known = true;
            } else if (!it->queue.isEmpty()) {
                // With A, B and C queued, the answers are A, B, C, C and so on: the last entry is
                // read but not taken out. An empty queue leaves the path unknown, hence 404.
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

    // Decided ahead of delayMs and stall, so a dropped request is not held back by them.
    if (req.ssl && (answer.drop == Response::DropAlways ||
                    (answer.drop == Response::DropOnKeptConnection && r.keptConnection))) {
        // The client sees the connection end before any byte of an answer; what cpp-httplib then
        // writes goes nowhere.
        ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        res.status = 500;
        return;
    }

    if (answer.delayMs > 0 || answer.stall) {
        QMutexLocker lock(&mutex);
        const QDeadlineTimer deadline(answer.delayMs);
        // The loop is needed because each arriving request wakes this condition too; the fixed
        // deadline keeps such wakes from stretching the delay. With delayMs 0 it has expired
        // already and only the stall below waits.
        while (!stopping && !deadline.hasExpired())
            changed.wait(&mutex, deadline);
        // A request that arrived at generation 0 goes on once releaseStalls() makes it 1; one
        // arriving after that notes 1 and waits for 2.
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
    // set_redirect() sets a status of its own, so it must follow the plain status above.
    if (!answer.redirectTo.isEmpty())
        res.set_redirect(toStd(answer.redirectTo), answer.redirectStatus);
    // The content providers run after serve() has returned, so they share ownership of the body;
    // copying a provider copies the pointer and not the bytes.
    const auto body = std::make_shared<std::string>(toStd(answer.body));
    // When several body modes are set, endless wins over trickleMs, and trickleMs over chunked.
    if (answer.endless) {
        // Until the client gives up or the server stops.
        res.set_chunked_content_provider(toStd(answer.contentType),
                                         [this, body](size_t, httplib::DataSink& sink) {
                                             // Returning false ends the transfer. An empty body
                                             // has nothing to repeat and would otherwise spin
                                             // here.
                                             if (isStopping() || body->empty())
                                                 return false;
                                             return sink.write(body->data(), body->size());
                                         });
    } else if (answer.trickleMs > 0) {
        const int interval = answer.trickleMs;
        res.set_chunked_content_provider(toStd(answer.contentType),
                                         [this, body, interval](size_t offset, httplib::DataSink& sink) {
                                             // The offset counts the bytes sent so far. For "abc"
                                             // the provider waits and sends one byte at offsets 0,
                                             // 1 and 2, then finishes at 3. The wait comes before
                                             // the byte, so the first one is held back as well.
                                             if (offset >= body->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             QMutexLocker lock(&mutex);
                                             if (!stopping)
                                                 changed.wait(&mutex, QDeadlineTimer(interval));
                                             if (stopping)
                                                 return false;
                                             // A write to a slow client may block, and holding the
                                             // mutex would then stall every other request and the
                                             // test itself.
                                             lock.unlock();
                                             return sink.write(body->data() + offset, 1);
                                         });
    } else if (answer.chunked) {
        res.set_chunked_content_provider(toStd(answer.contentType),
                                         [body](size_t offset, httplib::DataSink& sink) {
                                             if (offset < body->size()) {
                                                 // A body of 10000 bytes goes out as 4096, 4096 and
                                                 // 1808. An empty one goes straight to done().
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

// Takes the mutex, which is not recursive, so it must not be called with it held.
bool TestHttpsServer::Private::isStopping() const
{
    QMutexLocker lock(&mutex);
    return stopping;
}

// cpp-httplib's logger, called once the answer has been written (or its write has failed).
void TestHttpsServer::Private::noteSent(const httplib::Request& req)
{
    QMutexLocker lock(&mutex);
    // Example: a request logged at generation 0 is still stalled when clearRequests() makes it 1.
    // Its late answer finds 0 against 1 and is left out of the new counts.
    const bool current = servedGeneration == logGeneration;
    servedGeneration = ~quint64(0); // an answer cpp-httplib gives without serve() is not counted
    if (!current)
        return; // a request from before clearRequests()
    ++sent[fromStd(req.path)];
    changed.wakeAll();
}

// The caller must hold the mutex; the waiting functions call this between waits on it.
int TestHttpsServer::Private::countLocked(const QByteArray& path) const
{
    return int(std::count_if(log.cbegin(), log.cend(), [&](const Request& r) { return r.path == path; }));
}

TestHttpsServer::TestHttpsServer(Certificate cert) : d(std::make_unique<Private>(cert)) {}

// The order matters. The flag and the wake free threads that wait in serve() or in a trickling
// body, stop() ends the accept loop, and the join waits for it to finish. The kept sessions are
// freed last, as handshakes still running could look them up.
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
    for (SSL_SESSION* session : qAsConst(d->sessions))
        SSL_SESSION_free(session);
}

int TestHttpsServer::resumedHandshakes() const
{
    return d->resumedHandshakes.load();
}

int TestHttpsServer::keptSessions() const
{
    QMutexLocker lock(&d->sessionMutex);
    return d->sessions.size();
}

int TestHttpsServer::connections() const
{
    return d->connections.load();
}

// Read once by start(); setting it later changes nothing.
void TestHttpsServer::limitToTls12()
{
    d->tls12 = true;
}

// Returns false when no listening IPv4 socket of this process has the server's port, as before
// start().
bool TestHttpsServer::setListenBacklog(int backlog)
{
    // Listening again on the server's own socket widens its queue.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& name : fds) {
        const int fd = name.toInt();
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        int listening = 0;
        socklen_t size = sizeof(listening);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != d->port)
            continue;
        // Accepted connections have the same local port as the listening socket, so the port alone
        // does not single it out.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            return ::listen(fd, backlog) == 0;
    }
    return false;
}

// Can be called once per object: the server stays set after a failure too, and a further call
// returns false.
bool TestHttpsServer::start(int port)
{
    if (d->server)
        return false;
    const QByteArray cert = QFile::encodeName(certificatePath(d->cert));
    const QByteArray key = QFile::encodeName(privateKeyPath(d->cert));
    d->server = std::make_unique<httplib::SSLServer>(cert.constData(), key.constData());
    if (!d->server->is_valid())
        return false;
    SSL_CTX* ctx = d->server->ssl_context();
    // Must be in place before the first handshake, since the callbacks reach the Private through
    // it.
    SSL_CTX_set_ex_data(ctx, privateIndex(), d.get());
    SSL_CTX_set_info_callback(ctx, &Private::noteHandshake);
    if (d->tls12) {
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        // Sessions by id in a cache of this server's own: OpenSSL's would drop a session whose
        // connection ends without a TLS shutdown, as cpp-httplib ends them.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        // NO_INTERNAL turns OpenSSL's own storing and lookup off, so resumption rests on the two
        // callbacks below alone.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
        SSL_CTX_sess_set_new_cb(ctx, &Private::keepSession);
        SSL_CTX_sess_set_get_cb(ctx, &Private::findSession);
    }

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
    // Sends small writes at once, such as the single bytes of a trickled body, instead of
    // gathering them.
    d->server->set_tcp_nodelay(true);
    d->server->set_logger([p](const httplib::Request& req, const httplib::Response&) { p->noteSent(req); });

    // Binding is separate from listening so that the port is known here, before the thread starts.
    // Both ways of binding end in -1 on failure, for instance when the given port is taken.
    if (port > 0)
        d->port = d->server->bind_to_port("127.0.0.1", port) ? port : -1;
    else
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

// A queue of one: its only entry is also the last, so it repeats for every request.
void TestHttpsServer::setResponse(const QString& path, const Response& r)
{
    queueResponses(path, {r});
}

// Replaces the path's Route whole, so answers still queued there are gone. A request that already
// copied the old handler finishes with it.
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

// Returns a snapshot; requests that arrive later do not show up in it.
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

// Satisfied by at least count requests. The deadline is fixed at the start, so wakes for other
// paths do not extend the time-out, and after a time-out the count is checked once more in case
// the last request came just then.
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

int TestHttpsServer::repliesSent(const QString& path) const
{
    QMutexLocker lock(&d->mutex);
    // A path without an answer so far yields 0.
    return d->sent.value(path.toUtf8());
}

// Works like waitForRequests(), but on answers noted by noteSent(), so it returns later than that
// one for a delayed or stalled path.
bool TestHttpsServer::waitForRepliesSent(const QString& path, int count, int timeoutMs) const
{
    const QByteArray wanted = path.toUtf8();
    const QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&d->mutex);
    while (d->sent.value(wanted) < count) {
        if (!d->changed.wait(&d->mutex, deadline))
            return d->sent.value(wanted) >= count;
    }
    return true;
}

// All three change under one lock, so no request can fall between an emptied log and the old
// generation. Routes and stalls stay as they are.
void TestHttpsServer::clearRequests()
{
    QMutexLocker lock(&d->mutex);
    d->log.clear();
    d->sent.clear();
    ++d->logGeneration;
}
