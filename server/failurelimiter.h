#ifndef TUMOSERVER_FAILURELIMITER_H
#define TUMOSERVER_FAILURELIMITER_H

#include <QHash>
#include <QString>

namespace TumoServer {

// Counts failures per key (a client, an installation) in a window that opens with the key's first
// failure. A key that has reached the limit is refused, whatever it tries, until its window ends;
// a success resets nothing, so that one valid secret does not buy more guesses. In memory only,
// and bounded: when the table is full, ended windows go first, then the oldest.
class FailureLimiter
{
public:
    static constexpr int kDefaultMaxKeys = 4096;

    FailureLimiter(int limit, qint64 windowMs, int maxKeys = kDefaultMaxKeys);

    // Milliseconds until the key may try again; 0 when it may now.
    qint64 blockedForMs(const QString& key, qint64 nowMs) const;
    void recordFailure(const QString& key, qint64 nowMs);

    int size() const { return m_windows.size(); }

private:
    struct Window
    {
        qint64 startMs = 0;
        int failures = 0;
    };

    void makeRoom(qint64 nowMs);

    int m_limit;
    qint64 m_windowMs;
    int m_maxKeys;
    QHash<QString, Window> m_windows;
};

} // namespace TumoServer

#endif // TUMOSERVER_FAILURELIMITER_H
