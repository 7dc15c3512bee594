// TestHttpsServer for test programs under wine: the server runs on the build machine in
// tumo-fixture-relay (TUMO_TEST_FIXTURE_RELAY names its port), which records the requests and sends
// them back here for the paths whose answers a handler of this process computes.

#include "fixturerelaywire.h"
#include "testhttpsserver.h"

#include <QJsonArray>
#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

using FixtureRelayWire::LineSocket;

// Three threads meet here: callers of command(), the reader that sorts incoming messages, and the
// thread that runs handlers. The mutex guards the answers, the calls, the handlers, lastId and
// closed, and one condition serves all who wait.
struct TestHttpsServer::Private
{
    explicit Private(Certificate c) : cert(c) {}

    // Sends one operation and waits for its answer; an empty object when the relay is gone.
    QJsonObject command(QJsonObject message);
    void readMessages();
    void runHandlers();

    const Certificate cert;
    std::unique_ptr<LineSocket> socket;
    std::thread reader;
    std::thread handlerThread;
    int port = -1;
    bool tls12 = false;

    std::mutex mutex;
    std::condition_variable changed;
    // Answers not yet collected, by the id of their command; command() takes its own out again.
    std::map<int, QJsonObject> answers;
    // Requests that wait for a handler of this process, in the order the relay sent them.
    std::deque<QJsonObject> calls;
    std::map<QString, Handler> handlers;
    int lastId = 0;
    bool closed = false;
};

// Can be called from several threads at once, since each waits for its own id: if 7 and 8 are
// under way, the answer to 8 may come first and only its caller goes on. Before start() there is
// no socket and the result is empty too.
QJsonObject TestHttpsServer::Private::command(QJsonObject message)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (closed || !socket)
        return QJsonObject();
    const int id = ++lastId;
    message.insert("id", id);
    // The reader needs the mutex to deliver messages, so it is not held during the send.
    lock.unlock();
    if (!socket->send(message))
        return QJsonObject();
    lock.lock();
    changed.wait(lock, [&] { return closed || answers.count(id); });
    // An answer that arrived before the connection closed is still returned; closed alone does not
    // discard it.
    if (!answers.count(id))
        return QJsonObject();
    const QJsonObject answer = answers[id];
    answers.erase(id);
    return answer;
}

// Body of the reader thread. A message with "call" asks for a handler's answer, and the others
// answer a command. It ends when receive() fails.
void TestHttpsServer::Private::readMessages()
{
    QJsonObject message;
    while (socket->receive(&message)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (message.contains("call"))
            calls.push_back(message);
        else
            answers[message.value("id").toInt()] = message;
        // Commands and the handler thread wait on the same condition, so all are woken and each
        // checks its own case.
        changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Releases every command still waiting and lets runHandlers() end; without it the destructor's
    // join would hang.
    closed = true;
    changed.notify_all();
}

// Handlers run here, not on the reader, so that a handler may itself ask the server something.
void TestHttpsServer::Private::runHandlers()
{
    for (;;) {
        QJsonObject call;
        Handler handler;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return closed || !calls.empty(); });
            // An empty queue here means that the connection has closed. Calls queued before that
            // are still worked off first.
            if (calls.empty())
                return;
            call = calls.front();
            calls.pop_front();
            // The handler is copied out so that it runs without the mutex: it may call command(),
            // which locks it, and the test may replace the entry meanwhile.
            const auto it = handlers.find(call.value("path").toString());
            if (it != handlers.end())
                handler = it->second;
        }
        // A path without a handler gets the same 404 answer as an unknown path.
        const Response response =
            handler ? handler(FixtureRelayWire::requestFromJson(call.value("request").toObject()))
                    : json(R"({"error":404})", 404);
        // The call's own number goes back with the response, which ties it to the request it
        // answers.
        socket->send({{"return", call.value("call")}, {"response", FixtureRelayWire::toJson(response)}});
    }
}

TestHttpsServer::TestHttpsServer(Certificate cert) : d(std::make_unique<Private>(cert)) {}

TestHttpsServer::~TestHttpsServer()
{
    // Without a socket no thread was started, so there is nothing to stop or join.
    if (!d->socket)
        return;
    // The relay stops the server first, which answers what still stalls.
    d->command({{"op", "stop"}});
    // Comes after the stop has been answered, as handlers may have to reply until then. The reader
    // then leaves its loop and sets closed, which in turn ends the handler thread.
    d->socket->shutdown();
    d->reader.join();
    d->handlerThread.join();
}

// Connects to the relay, starts both threads and asks for a server with this object's settings.
// Once connected, the socket stays set even if the relay refuses, so a second call returns false.
bool TestHttpsServer::start(int port)
{
    if (d->socket)
        return false;
    // An unset or non-numeric variable reads as 0, which counts as no relay.
    const int relayPort = qEnvironmentVariableIntValue("TUMO_TEST_FIXTURE_RELAY");
    const LineSocket::Handle handle =
        relayPort > 0 ? LineSocket::connectLoopback(relayPort) : LineSocket::kInvalid;
    if (handle == LineSocket::kInvalid) {
        qWarning("TestHttpsServer: no tumo-fixture-relay at TUMO_TEST_FIXTURE_RELAY=%d; "
                 "scripts/check-windows.sh starts one",
                 relayPort);
        return false;
    }
    d->socket = std::make_unique<LineSocket>(handle);
    Private* p = d.get();
    // The threads must run before the first command, because the reader is what delivers its
    // answer.
    d->reader = std::thread([p] { p->readMessages(); });
    d->handlerThread = std::thread([p] { p->runHandlers(); });
    const QJsonObject answer =
        d->command({{"op", "start"}, {"certificate", int(d->cert)}, {"port", port}, {"tls12", d->tls12}});
    // An empty answer, from a lost connection, leaves the port at -1 and makes start() return
    // false.
    d->port = answer.value("port").toInt(-1);
    return answer.value("ok").toBool();
}

// Only noted here; it travels to the relay with the start command, so it has no effect afterwards.
void TestHttpsServer::limitToTls12()
{
    d->tls12 = true;
}

// Reads 0 when the relay is gone, as the other counts do, so that case looks the same as no
// handshakes.
int TestHttpsServer::resumedHandshakes() const
{
    return d->command({{"op", "resumedHandshakes"}}).value("count").toInt();
}

int TestHttpsServer::keptSessions() const
{
    return d->command({{"op", "keptSessions"}}).value("count").toInt();
}

int TestHttpsServer::connections() const
{
    return d->command({{"op", "connections"}}).value("count").toInt();
}

bool TestHttpsServer::setListenBacklog(int backlog)
{
    return d->command({{"op", "setListenBacklog"}, {"backlog", backlog}}).value("ok").toBool();
}

int TestHttpsServer::port() const
{
    return d->port;
}

// Schannel under wine does not match an IP address in a certificate: the fixture is "localhost".
QString TestHttpsServer::origin() const
{
    return originLocalhost();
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

// The handler is stored before the relay hears of it. The other way round, a request could be sent
// back here before its handler was known and would get a 404. The relay receives just the path, as
// the function itself stays in this process.
void TestHttpsServer::setHandler(const QString& path, Handler h)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->handlers[path] = std::move(h);
    }
    // Outside the block above, since command() locks the same mutex.
    d->command({{"op", "setHandler"}, {"path", path}});
}

// The reverse order of setHandler(): the relay switches to the fixed answers first and the handler
// goes afterwards, so calls sent until the switch still find it.
void TestHttpsServer::queueResponses(const QString& path, QList<Response> rs)
{
    QJsonArray responses;
    for (const Response& r : rs)
        responses.append(FixtureRelayWire::toJson(r));
    d->command({{"op", "queueResponses"}, {"path", path}, {"responses", responses}});
    std::lock_guard<std::mutex> lock(d->mutex);
    d->handlers.erase(path);
}

void TestHttpsServer::releaseStalls()
{
    d->command({{"op", "releaseStalls"}});
}

QList<TestHttpsServer::Request> TestHttpsServer::requests() const
{
    QList<Request> requests;
    for (const QJsonValue& r : d->command({{"op", "requests"}}).value("requests").toArray())
        requests.append(FixtureRelayWire::requestFromJson(r.toObject()));
    return requests;
}

// The relay does the filtering, so only matching requests cross the connection.
QList<TestHttpsServer::Request> TestHttpsServer::requests(const QString& path) const
{
    QList<Request> requests;
    for (const QJsonValue& r : d->command({{"op", "requests"}, {"path", path}}).value("requests").toArray())
        requests.append(FixtureRelayWire::requestFromJson(r.toObject()));
    return requests;
}

int TestHttpsServer::requestCount(const QString& path) const
{
    return d->command({{"op", "requestCount"}, {"path", path}}).value("count").toInt();
}

// The waiting and its time-out happen in the relay; command() itself has no time limit. Handlers
// go on answering meanwhile, on their own thread. A lost connection gives false, like a time-out.
bool TestHttpsServer::waitForRequests(const QString& path, int count, int timeoutMs) const
{
    return d->command({{"op", "waitForRequests"}, {"path", path}, {"count", count}, {"timeoutMs", timeoutMs}})
        .value("ok")
        .toBool();
}

int TestHttpsServer::repliesSent(const QString& path) const
{
    return d->command({{"op", "repliesSent"}, {"path", path}}).value("count").toInt();
}

bool TestHttpsServer::waitForRepliesSent(const QString& path, int count, int timeoutMs) const
{
    return d
        ->command({{"op", "waitForRepliesSent"}, {"path", path}, {"count", count}, {"timeoutMs", timeoutMs}})
        .value("ok")
        .toBool();
}

// command() waits for the relay's answer, so the clearing has been dealt with before the caller
// goes on to its next request.
void TestHttpsServer::clearRequests()
{
    d->command({{"op", "clearRequests"}});
}
