#ifndef REPLYWAIT_H
#define REPLYWAIT_H

#include "testhttpsserver.h"
#include "transfer/tumocurldownload.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// Waits on what the account layer's transfers and the HTTPS fixture report, for the tests of the
// account and login objects.

// Whether every transfer owner holds has returned from its thread. A transfer queues its
// finished() before its thread ends, so one pass of the event loop after this delivers all of it.
inline bool transfersEnded(const QObject& owner)
{
    const QList<TumoCurlDownload*> transfers = owner.findChildren<TumoCurlDownload*>();
    return std::none_of(transfers.cbegin(), transfers.cend(),
                        [](const TumoCurlDownload* transfer) { return transfer->isRunning(); });
}

// Spins the event loop until the transfer in field has ended and its finished() was handled.
inline bool waitForReply(TumoCurlDownload* const& field, int timeoutMs = 10000)
{
    const bool ended = QTest::qWaitFor([&] { return !field || field->isFinished(); }, timeoutMs);
    QCoreApplication::processEvents();
    return ended;
}

// For a check that nothing (more) came of the answers to path: returns once the server has sent
// count of them and every transfer of owner has ended, with what those reported delivered. A
// transfer that should have been dropped but still waits for its answer ends only after it.
inline bool repliesHandled(const TestHttpsServer& server, const QString& path, int count,
                           const QObject& owner, int timeoutMs = 10000)
{
    if (!server.waitForRepliesSent(path, count, timeoutMs) ||
        !QTest::qWaitFor([&] { return transfersEnded(owner); }, timeoutMs))
        return false;
    QCoreApplication::processEvents();
    return true;
}

// Releases the server's stalls should the scope still be open after timeoutMs: a destructor or a
// cancel that must end a stalled transfer by itself, but instead waits for its answer, then
// returns, and fired() tells the test so, instead of the test hanging.
class StallWatchdog
{
public:
    explicit StallWatchdog(TestHttpsServer& server, int timeoutMs = 5000)
        : m_thread([this, &server, timeoutMs] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return m_disarmed; })) {
                  m_fired = true;
                  server.releaseStalls();
              }
          })
    {
    }
    ~StallWatchdog() { disarm(); }
    StallWatchdog(const StallWatchdog&) = delete;
    StallWatchdog& operator=(const StallWatchdog&) = delete;

    // Ends the watch; true when the stalls had to be released.
    bool disarm()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_disarmed = true;
        }
        m_done.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_disarmed = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

#endif // REPLYWAIT_H
