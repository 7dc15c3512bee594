/*
 * Keeps one process-wide interval in an atomic, so threads can share it without a lock.
 */
#include "ui/qrrefreshinterval.h"

#include <atomic>

namespace {

std::atomic<int> g_intervalMs{180000};

} // namespace

int qrRefreshInterval()
{
    return g_intervalMs;
}

void setQrRefreshInterval(int milliseconds)
{
    g_intervalMs = milliseconds;
}
