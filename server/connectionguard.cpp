/*
 * Tracks the connections that hold workers and shuts down the slow ones so that others get their
 * turn. A connection enters the map in opened(), moves from head to body in headRead(), stops
 * waiting in requestRead() and leaves in closed(); the job counters follow the pool's queue beside
 * it. Rules are applied when a connection opens, when a job is queued, on enforce() and by the
 * watcher thread. One mutex covers the map, the counters and the flags, and methods ending in
 * Locked expect it to be held already.
 */
#include "connectionguard.h"

#include "peeraddress.h"

#include <QHash>
#include <QMutexLocker>

#include <algorithm>

namespace TumoServer {

int ConnectionGuard::workersForMachine()
{
    // 2 cores give 8, raised to 16; 8 cores give 32; 40 cores give 160, cut to 128.
    return std::clamp(4 * QThread::idealThreadCount(), 16, 128);
}

// With 16 workers and a head deadline of 10000 ms, the body gets 30000 ms, a connection is slow
// after 1000 ms and a peer group may have 4 waiting. The lower bounds keep zero or negative
// arguments usable.
ConnectionGuard::Limits ConnectionGuard::limits(int workers, qint64 headDeadlineMs,
                                                qint64 bodyMinBytesPerSecond)
{
    Limits limits;
    limits.workers = std::max(1, workers);
    limits.headDeadlineMs = std::max<qint64>(1, headDeadlineMs);
    limits.bodyDeadlineMs = kBodyDeadlineFactor * limits.headDeadlineMs;
    limits.bodyGraceMs = limits.headDeadlineMs;
    limits.bodyMinBytesPerSecond = std::max<qint64>(0, bodyMinBytesPerSecond);
    limits.slowAfterMs = std::max<qint64>(1, headDeadlineMs / 10);
    // One client may keep a quarter of the workers waiting; the others stay for everyone else.
    limits.waitingPerPeer = std::max(2, limits.workers / 4);
    return limits;
}

ConnectionGuard::ConnectionGuard(const Limits& limits, Clock clock, Closer closer)
    : m_limits(limits), m_clock(std::move(clock)), m_closer(std::move(closer))
{
}

ConnectionGuard::~ConnectionGuard()
{
    // The watcher thread uses this object, so it must have ended before the members go.
    stopWatching();
}

quint64 ConnectionGuard::opened(int socket, const QString& peer)
{
    QMutexLocker locker(&m_mutex);
    const quint64 id = m_nextId++;
    Connection& connection = m_connections[id];
    connection.socket = socket;
    connection.peer = peer;
    connection.group = peerGroup(peer);
    connection.openedMs = m_clock();
    if (m_stopping)
        closeLocked(connection, Reason::Stopping);
    else
        enforceLocked();
    return id;
}

void ConnectionGuard::headRead(quint64 id)
{
    QMutexLocker locker(&m_mutex);
    // The phase check keeps a repeated call from restarting the body's clock.
    if (const auto it = m_connections.find(id);
        it != m_connections.end() && it->second.phase == Phase::Head) {
        it->second.phase = Phase::Body;
        it->second.bodyStartMs = m_clock();
    }
}

void ConnectionGuard::bodyReceived(quint64 id, qint64 bytes)
{
    QMutexLocker locker(&m_mutex);
    if (const auto it = m_connections.find(id); it != m_connections.end())
        it->second.bodyBytes += bytes;
}

bool ConnectionGuard::requestRead(quint64 id)
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_connections.find(id);
    // An id that is not in the map was not closed by the guard as far as it can tell, so the
    // caller may go on.
    if (it == m_connections.end())
        return true;
    it->second.waiting = false;
    return !it->second.closing;
}

void ConnectionGuard::closed(quint64 id)
{
    QMutexLocker locker(&m_mutex);
    m_connections.erase(id);
}

void ConnectionGuard::jobQueued()
{
    QMutexLocker locker(&m_mutex);
    ++m_queued;
    // A new job may be the one that finds no free worker, so the rules run at once instead of at
    // the watcher's next round.
    enforceLocked();
}

void ConnectionGuard::jobStarted()
{
    QMutexLocker locker(&m_mutex);
    --m_queued;
    ++m_busy;
}

void ConnectionGuard::jobFinished()
{
    QMutexLocker locker(&m_mutex);
    --m_busy;
}

void ConnectionGuard::enforce()
{
    QMutexLocker locker(&m_mutex);
    enforceLocked();
}

void ConnectionGuard::stop()
{
    QMutexLocker locker(&m_mutex);
    m_stopping = true;
    for (auto& [id, connection] : m_connections) {
        if (connection.waiting && connection.phase == Phase::Head && !connection.closing)
            closeLocked(connection, Reason::Stopping);
    }
}

int ConnectionGuard::waitingCount() const
{
    QMutexLocker locker(&m_mutex);
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(), [](const auto& entry) {
        return entry.second.waiting && !entry.second.closing;
    }));
}

// At 1024 bytes per second, a body 12000 ms old needs 12288 bytes: with 12000 received, 12000000
// is below 12288000 and it is too slow.
std::optional<ConnectionGuard::Reason> ConnectionGuard::brokenTimeLimit(const Connection& connection,
                                                                        qint64 nowMs) const
{
    if (connection.phase == Phase::Head) {
        if (nowMs - connection.openedMs >= m_limits.headDeadlineMs)
            return Reason::HeadDeadline;
        return std::nullopt;
    }
    const qint64 bodyMs = nowMs - connection.bodyStartMs;
    if (bodyMs >= m_limits.bodyDeadlineMs)
        return Reason::BodyDeadline;
    // The average since the head: a burst buys time, and a pause alone does not end the body.
    if (m_limits.bodyMinBytesPerSecond > 0 && bodyMs >= m_limits.bodyGraceMs &&
        connection.bodyBytes * 1000 < m_limits.bodyMinBytesPerSecond * bodyMs)
        return Reason::BodyTooSlow;
    return std::nullopt;
}

bool ConnectionGuard::isSlow(const Connection& connection, qint64 nowMs) const
{
    return connection.waiting && !connection.closing && nowMs - connection.openedMs >= m_limits.slowAfterMs;
}

void ConnectionGuard::closeLocked(Connection& connection, Reason reason)
{
    // Set first, and kept until closed() erases the entry, so that no later round shuts the same
    // socket down twice.
    connection.closing = true;
    m_closer(connection.socket, connection.peer, reason, connection.phase);
}

// Three passes, in this order: time limits, peer shares, then starving jobs. Each counts on the
// closings of the one before it.
void ConnectionGuard::enforceLocked()
{
    const qint64 now = m_clock();
    QHash<QString, int> waitingByGroup;
    for (auto& [id, connection] : m_connections) {
        if (!connection.waiting || connection.closing)
            continue;
        if (const std::optional<Reason> reason = brokenTimeLimit(connection, now))
            closeLocked(connection, *reason);
        else
            ++waitingByGroup[connection.group];
    }

    for (auto& [id, connection] : m_connections) {
        // With 6 slow connections in a group and a share of 4, the two oldest go: each closing
        // lowers the count until it reaches 4.
        int& waiting = waitingByGroup[connection.group];
        if (waiting > m_limits.waitingPerPeer && isSlow(connection, now)) {
            closeLocked(connection, Reason::PeerLimit);
            --waiting;
        }
    }

    // A closing connection frees its worker in a moment: count it as free already.
    int freeSoon = m_limits.workers - m_busy;
    for (const auto& [id, connection] : m_connections)
        freeSoon += connection.closing ? 1 : 0;
    // With 16 workers all busy, 1 connection closing and 3 jobs queued, freeSoon is 1 and up to 2
    // more connections are closed.
    int starved = m_queued - freeSoon;
    for (auto it = m_connections.begin(); starved > 0 && it != m_connections.end(); ++it) {
        if (isSlow(it->second, now)) {
            closeLocked(it->second, Reason::Busy);
            --starved;
        }
    }
}

void ConnectionGuard::startWatching()
{
    QMutexLocker locker(&m_mutex);
    if (m_watcher)
        return;
    m_watching = true;
    // A quarter of the slow threshold, within 5 to 100 ms: 1000 ms would give 250, so the watcher
    // wakes every 100 ms.
    const unsigned long intervalMs =
        static_cast<unsigned long>(std::clamp<qint64>(m_limits.slowAfterMs / 4, 5, 100));
    m_watcher.reset(QThread::create([this, intervalMs] {
        QMutexLocker watchLocker(&m_mutex);
        while (m_watching) {
            // wait() releases the mutex while sleeping, so the other methods can run, and holds it
            // again on return, as enforceLocked() needs.
            m_wake.wait(&m_mutex, intervalMs);
            if (m_watching)
                enforceLocked();
        }
    }));
    m_watcher->start();
}

void ConnectionGuard::stopWatching()
{
    {
        QMutexLocker locker(&m_mutex);
        if (!m_watcher)
            return;
        m_watching = false;
        m_wake.wakeAll();
    }
    // Waits outside the block above because the thread needs the mutex to wake up and see
    // m_watching cleared; holding it here would deadlock.
    m_watcher->wait();
    m_watcher.reset();
}

} // namespace TumoServer
