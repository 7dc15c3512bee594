#include "connectionguard.h"

#include "peeraddress.h"

#include <QHash>
#include <QMutexLocker>

#include <algorithm>

namespace TumoServer {

int ConnectionGuard::workersForMachine()
{
    return std::clamp(4 * QThread::idealThreadCount(), 16, 128);
}

ConnectionGuard::Limits ConnectionGuard::limits(int workers, qint64 headDeadlineMs)
{
    Limits limits;
    limits.workers = std::max(1, workers);
    limits.headDeadlineMs = std::max<qint64>(1, headDeadlineMs);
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
    if (const auto it = m_connections.find(id); it != m_connections.end())
        it->second.waiting = false;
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
        if (connection.waiting && !connection.closing)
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

bool ConnectionGuard::isSlow(const Connection& connection, qint64 nowMs) const
{
    return connection.waiting && !connection.closing && nowMs - connection.openedMs >= m_limits.slowAfterMs;
}

void ConnectionGuard::closeLocked(Connection& connection, Reason reason)
{
    connection.closing = true;
    m_closer(connection.socket, connection.peer, reason);
}

void ConnectionGuard::enforceLocked()
{
    const qint64 now = m_clock();
    QHash<QString, int> waitingByGroup;
    for (auto& [id, connection] : m_connections) {
        if (!connection.waiting || connection.closing)
            continue;
        if (now - connection.openedMs >= m_limits.headDeadlineMs)
            closeLocked(connection, Reason::HeadDeadline);
        else
            ++waitingByGroup[connection.group];
    }

    for (auto& [id, connection] : m_connections) {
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
    const unsigned long intervalMs =
        static_cast<unsigned long>(std::clamp<qint64>(m_limits.slowAfterMs / 4, 5, 100));
    m_watcher.reset(QThread::create([this, intervalMs] {
        QMutexLocker watchLocker(&m_mutex);
        while (m_watching) {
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
    m_watcher->wait();
    m_watcher.reset();
}

} // namespace TumoServer
