// Linux (and any Unix): an exclusive flock on the lock file. The file itself is never removed, or
// two processes could hold locks on two files of the same name.

#include "platform/storelock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TumoPlatform {

namespace {

// flock gives no turns: a holder that writes again at once takes the lock back within microseconds,
// so a waiter that sleeps long between looks can miss every gap of a busy writer.
constexpr std::chrono::milliseconds kLongestPause(2);

} // namespace

StoreLock::StoreLock(std::string name) : m_name(std::move(name)) {}

StoreLock::~StoreLock()
{
    release();
}

bool StoreLock::acquire(int timeoutMs)
{
    release();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::chrono::milliseconds pause(1);
    for (;;) {
        const int fd = ::open(m_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        bool locked = false;
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
                break;
            }
            if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLongestPause);
        }
        if (!locked) {
            ::close(fd);
            return false;
        }
        // Still the file of that name: a lock on one removed meanwhile keeps nobody out.
        struct stat held
        {
        };
        struct stat named
        {
        };
        if (::fstat(fd, &held) == 0 && ::stat(m_name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_fd = fd;
            return true;
        }
        ::close(fd);
        if (Clock::now() >= deadline)
            return false;
    }
}

void StoreLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd); // ends the flock
        m_fd = -1;
    }
}

} // namespace TumoPlatform
