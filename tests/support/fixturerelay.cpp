// tumo-fixture-relay: runs the HTTPS test fixture on the build machine for test programs under wine.
// Each connection on its loopback port gets a TestHttpsServer of its own; the program drives it with
// the operations of the class (fixturerelaywire.h), and its handlers run in the program.
//
//   tumo-fixture-relay      prints "listening PORT" and "certs DIR", then serves until killed
//
// TUMO_TEST_FIXTURE_CERTS names the certificate folder of the Windows build it serves.

#include "fixturerelaywire.h"
#include "testhttpsserver.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

using FixtureRelayWire::LineSocket;

namespace {

// A handler that has not answered by then is taken as gone; the request gets a 503.
constexpr auto kHandlerTimeout = std::chrono::seconds(60);

// One program's connection. The thread in serve() only reads, a worker runs commands in order, and
// server threads wait in call() for the program's answers. Reading apart from running matters: a
// command such as waitForRequests may block until a handler has answered, and that answer arrives
// on the same socket.
class Connection
{
public:
    explicit Connection(LineSocket::Handle handle) : m_socket(handle) {}

    // Blocks until receive() fails, which ends the connection. A message with "return" answers a
    // handler call; any other message is queued as a command.
    void serve()
    {
        std::thread worker([this] { runCommands(); });
        QJsonObject message;
        while (m_socket.receive(&message)) {
            if (message.contains("return")) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Filed under the id that call() sent: {"return": 1, "response": {...}} wakes the
                // handler waiting for id 1.
                m_returns[message.value("return").toInt()] = message.value("response").toObject();
                // The worker and any number of handlers share this condition variable, so waking
                // just one could pick a thread whose condition is still false.
                m_changed.notify_all();
            } else {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_commands.push_back(message);
                m_changed.notify_all();
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Ends the worker's wait and every handler's wait, so that neither the join nor the
            // server's destruction has to sit out kHandlerTimeout.
            m_closed = true;
            m_changed.notify_all();
        }
        // The worker uses m_server, so it must have finished before the server is destroyed.
        worker.join();
        m_server.reset(); // answers what still stalls, after the handlers have been let go
    }

private:
    void runCommands()
    {
        for (;;) {
            QJsonObject command;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_closed || !m_commands.empty(); });
                // Closing wins over queued commands: those left are dropped, as nobody is there to
                // read their answers.
                if (m_closed)
                    return;
                command = m_commands.front();
                m_commands.pop_front();
            }
            // Runs without the lock, since the reader and call() need it while a command blocks.
            QJsonObject answer = run(command);
            // The program's own id goes back unchanged, so it can match the answer to its command.
            answer.insert("id", command.value("id"));
            m_socket.send(answer);
        }
    }

    // Carries out one command and returns its answer, without the id. "ok" is false for an unknown
    // operation, for any operation but start while no server exists, and when the operation itself
    // reports failure.
    QJsonObject run(const QJsonObject& command)
    {
        const QString op = command.value("op").toString();
        const QString path = command.value("path").toString();
        if (op == QLatin1String("start")) {
            // Assigning destroys a previous server before start() below is called, so the new one
            // can take over its port.
            m_server = std::make_unique<TestHttpsServer>(
                TestHttpsServer::Certificate(command.value("certificate").toInt()));
            if (command.value("tls12").toBool())
                m_server->limitToTls12();
            const bool ok = m_server->start(command.value("port").toInt());
            // The port is reported from the server rather than echoed from the command.
            return {{"ok", ok}, {"port", m_server->port()}};
        }
        if (!m_server)
            return {{"ok", false}};
        if (op == QLatin1String("stop")) {
            m_server.reset();
        } else if (op == QLatin1String("queueResponses")) {
            QList<TestHttpsServer::Response> responses;
            for (const QJsonValue& r : command.value("responses").toArray())
                responses.append(FixtureRelayWire::responseFromJson(r.toObject()));
            m_server->queueResponses(path, responses);
        } else if (op == QLatin1String("setHandler")) {
            // The path is captured by value because the handler outlives this command. It runs
            // later, on a server thread, and uses this Connection, which therefore has to outlive
            // the server.
            m_server->setHandler(
                path, [this, path](const TestHttpsServer::Request& request) { return call(path, request); });
        } else if (op == QLatin1String("releaseStalls")) {
            m_server->releaseStalls();
        } else if (op == QLatin1String("requests")) {
            QJsonArray requests;
            // An absent "path" asks for the requests of all paths, which differs from a path that
            // is present but empty.
            const auto all = command.contains("path") ? m_server->requests(path) : m_server->requests();
            for (const TestHttpsServer::Request& r : all)
                requests.append(FixtureRelayWire::toJson(r));
            return {{"ok", true}, {"requests", requests}};
        } else if (op == QLatin1String("requestCount")) {
            return {{"ok", true}, {"count", m_server->requestCount(path)}};
        } else if (op == QLatin1String("waitForRequests")) {
            return {{"ok", m_server->waitForRequests(path, command.value("count").toInt(),
                                                     command.value("timeoutMs").toInt())}};
        } else if (op == QLatin1String("repliesSent")) {
            return {{"ok", true}, {"count", m_server->repliesSent(path)}};
        } else if (op == QLatin1String("waitForRepliesSent")) {
            return {{"ok", m_server->waitForRepliesSent(path, command.value("count").toInt(),
                                                        command.value("timeoutMs").toInt())}};
        } else if (op == QLatin1String("resumedHandshakes")) {
            return {{"ok", true}, {"count", m_server->resumedHandshakes()}};
        } else if (op == QLatin1String("keptSessions")) {
            return {{"ok", true}, {"count", m_server->keptSessions()}};
        } else if (op == QLatin1String("connections")) {
            return {{"ok", true}, {"count", m_server->connections()}};
        } else if (op == QLatin1String("setListenBacklog")) {
            return {{"ok", m_server->setListenBacklog(command.value("backlog").toInt())}};
        } else if (op == QLatin1String("clearRequests")) {
            m_server->clearRequests();
        } else {
            return {{"ok", false}};
        }
        return {{"ok", true}};
    }

    // On a server thread: the program's handler answers the request.
    TestHttpsServer::Response call(const QString& path, const TestHttpsServer::Request& request)
    {
        int id = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Numbered under the lock because several server threads can be here at once; the
            // first call gets id 1.
            id = ++m_lastCall;
        }
        // Sent with the lock released, so the reader can file returns meanwhile. A return that
        // arrives before the wait below is not lost, as the predicate checks m_returns first.
        m_socket.send({{"call", id}, {"path", path}, {"request", FixtureRelayWire::toJson(request)}});
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool answered =
            m_changed.wait_for(lock, kHandlerTimeout, [&] { return m_closed || m_returns.count(id); });
        // Closing also ends the wait, so the id is looked up again; a return already filed is
        // still used after closing.
        if (!answered || !m_returns.count(id))
            return TestHttpsServer::json(R"({"error":503})", 503);
        const QJsonObject response = m_returns[id];
        m_returns.erase(id);
        return FixtureRelayWire::responseFromJson(response);
    }

    LineSocket m_socket;
    std::unique_ptr<TestHttpsServer> m_server; // used by the command thread only

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QJsonObject> m_commands;
    // Handler answers by call id, each held from its arrival until call() takes it out.
    std::map<int, QJsonObject> m_returns;
    int m_lastCall = 0;
    bool m_closed = false;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one; getsockname() then writes it back into
    // this struct for printing.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("tumo-fixture-relay");
        return 1;
    }
    std::printf("listening %d\ncerts %s\n", ntohs(address.sin_port),
                qPrintable(QFileInfo(TestHttpsServer::caBundlePath()).absolutePath()));
    // Output to a pipe is buffered in full, so without the flush a parent process would wait for
    // these lines while accept() blocks.
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        // The Connection lives inside its detached thread and is destroyed when serve() returns,
        // so programs are served side by side and main() never joins them.
        std::thread([client] { Connection(client).serve(); }).detach();
    }
}
