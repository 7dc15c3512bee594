#ifndef TUMOSERVER_CONNECTIONGUARD_H
#define TUMOSERVER_CONNECTIONGUARD_H

#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <QThread>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace TumoServer {

// Keeps slow clients from holding the server's workers. Each connection that holds a worker is
// known from the start of its TLS handshake until it is closed, and counts as waiting until its
// whole request (head, then body) has been read. A waiting connection is closed
//   - when it has waited the head deadline (about 10 s) for its head;
//   - when its body has taken three times as long, or comes slower than the minimum rate once
//     it has had the head deadline to get going;
//   - when its client (peer group) has more waiting connections than its share, oldest first;
//   - when connections are queued for a worker and none is free, oldest first.
// The last two only close connections that have waited a tenth of the deadline: an honest client
// needs milliseconds for its handshake and request, so it is never the one closed.
// Closing shuts the socket down, which ends the worker's blocking read at once. The socket is only
// touched while the connection is known, that is before its worker closes it.
class ConnectionGuard
{
public:
    enum class Reason { HeadDeadline, BodyDeadline, BodyTooSlow, PeerLimit, Busy, Stopping };
    // What the server was waiting for when it closed the connection.
    enum class Phase { Head, Body };

    struct Limits
    {
        int workers = 16;
        qint64 headDeadlineMs = 10000;
        qint64 bodyDeadlineMs = 30000;       // from the end of the head
        qint64 bodyGraceMs = 10000;          // before the minimum rate applies
        qint64 bodyMinBytesPerSecond = 1024; // 0: no minimum
        qint64 slowAfterMs = 1000;
        int waitingPerPeer = 4;
    };

    using Clock = std::function<qint64()>; // monotonic milliseconds
    // Called with the guard's lock held; must not call back into the guard.
    using Closer = std::function<void(int socket, const QString& peer, Reason reason, Phase phase)>;

    static constexpr qint64 kDefaultHeadDeadlineMs = 10000;
    static constexpr int kBodyDeadlineFactor = 3;
    static constexpr qint64 kDefaultBodyMinBytesPerSecond = 1024;

    // The worker count for this machine: workers mostly wait on sockets, so several per core.
    static int workersForMachine();
    // The limits for a pool of this size, a head deadline and a minimum body rate.
    static Limits limits(int workers, qint64 headDeadlineMs,
                         qint64 bodyMinBytesPerSecond = kDefaultBodyMinBytesPerSecond);

    ConnectionGuard(const Limits& limits, Clock clock, Closer closer);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    const Limits& currentLimits() const { return m_limits; }

    // A worker took the connection and its handshake begins; peer is the client's address.
    quint64 opened(int socket, const QString& peer);
    // Its request head has been read: the wait for its body begins.
    void headRead(quint64 id);
    // Body bytes that reached the server's reader.
    void bodyReceived(quint64 id, qint64 bytes);
    // Its whole request has been read, or given up on: no rule applies any more. False when the
    // guard has closed the connection, which then has no one to answer.
    bool requestRead(quint64 id);
    // Its worker is about to close the socket.
    void closed(quint64 id);

    // The worker pool's queue: a connection queued for a worker, taken by one, done.
    void jobQueued();
    void jobStarted();
    void jobFinished();

    // Applies the rules now; the watcher does it every few milliseconds.
    void enforce();
    // The server stops: every connection waiting for its head is closed, and so is every new one.
    // Requests whose head has come are still read and answered.
    void stop();

    void startWatching();
    void stopWatching();

    int waitingCount() const;

private:
    struct Connection
    {
        int socket = -1;
        QString peer;
        QString group;
        qint64 openedMs = 0;
        Phase phase = Phase::Head;
        qint64 bodyStartMs = 0;
        qint64 bodyBytes = 0;
        bool waiting = true;
        bool closing = false;
    };

    void enforceLocked();
    void closeLocked(Connection& connection, Reason reason);
    // The deadline or the rate that the connection has missed, if any.
    std::optional<Reason> brokenTimeLimit(const Connection& connection, qint64 nowMs) const;
    bool isSlow(const Connection& connection, qint64 nowMs) const;

    const Limits m_limits;
    const Clock m_clock;
    const Closer m_closer;

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    std::map<quint64, Connection> m_connections; // ids grow with time: oldest first
    quint64 m_nextId = 1;
    int m_queued = 0;
    int m_busy = 0;
    bool m_stopping = false;
    bool m_watching = false;
    std::unique_ptr<QThread> m_watcher;
};

} // namespace TumoServer

#endif // TUMOSERVER_CONNECTIONGUARD_H
