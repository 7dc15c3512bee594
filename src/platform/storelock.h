#ifndef TUMO_STORELOCK_H
#define TUMO_STORELOCK_H

// The lock every process of the user takes around a read-compare-write of one store, so that the
// values one write decides on are the values it writes over. Plain C++ (no Qt):
//   storelock_linux.cpp  flock on a lock file beside the store, kept for good: the lock ends with
//                        the process holding it, so a killed holder leaves nothing to clean up
//   storelock_win.cpp    a named mutex of the user's session (the registry has no file to lock);
//                        a killed holder's mutex is taken over

#include <string>

namespace TumoPlatform {

class StoreLock
{
public:
    // name: the lock file on Linux, the mutex name (UTF-8) on Windows. Nothing is taken yet.
    explicit StoreLock(std::string name);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // Waits up to timeoutMs for the lock. False when another process held it all that time, or no
    // lock could be made (a lock file that cannot be created).
    bool acquire(int timeoutMs);
    void release();
    // Whether the last holder ended without releasing the lock (Windows; on Linux the lock file
    // cannot tell).
    bool takenOver() const { return m_takenOver; }

private:
    std::string m_name;
#ifdef _WIN32
    void* m_mutex = nullptr;
#else
    int m_fd = -1;
#endif
    bool m_takenOver = false;
};

} // namespace TumoPlatform

#endif // TUMO_STORELOCK_H
