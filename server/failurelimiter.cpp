/*
 * Holds one fixed window per key, with the time passed in by the caller in milliseconds.
 * recordFailure opens or restarts windows and makes room before adding a key; blockedForMs only
 * reads them, so an ended window stays stored until a later failure replaces or evicts it.
 */
#include "failurelimiter.h"

#include <algorithm>

namespace TumoServer {

FailureLimiter::FailureLimiter(int limit, qint64 windowMs, int maxKeys)
    : m_limit(limit), m_windowMs(windowMs), m_maxKeys(std::max(1, maxKeys))
{
}

qint64 FailureLimiter::blockedForMs(const QString& key, qint64 nowMs) const
{
    const auto it = m_windows.constFind(key);
    if (it == m_windows.constEnd() || it->failures < m_limit)
        return 0;
    // With a window of 1000 ms opened at 5000, a blocked key asking at 5600 gets 400; from 6000 on
    // it gets 0.
    return std::max<qint64>(0, it->startMs + m_windowMs - nowMs);
}

void FailureLimiter::recordFailure(const QString& key, qint64 nowMs)
{
    auto it = m_windows.find(key);
    if (it != m_windows.end() && nowMs - it->startMs >= m_windowMs) {
        *it = Window{nowMs, 0};
    } else if (it == m_windows.end()) {
        makeRoom(nowMs);
        it = m_windows.insert(key, Window{nowMs, 0});
    }
    ++it->failures;
}

void FailureLimiter::makeRoom(qint64 nowMs)
{
    if (m_windows.size() < m_maxKeys)
        return;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (nowMs - it->startMs >= m_windowMs)
            it = m_windows.erase(it);
        else
            ++it;
    }
    if (m_windows.size() < m_maxKeys)
        return;
    const auto oldest =
        std::min_element(m_windows.begin(), m_windows.end(),
                         [](const Window& a, const Window& b) { return a.startMs < b.startMs; });
    m_windows.erase(oldest);
}

} // namespace TumoServer
