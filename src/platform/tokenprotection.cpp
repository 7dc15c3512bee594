// What every backend shares: the line sink of setLogFunction.

#include "platform/tokenprotection.h"

#include <atomic>

namespace TumoPlatform {
namespace {

std::atomic<LogFunction> g_log{nullptr};

} // namespace

void setLogFunction(LogFunction log)
{
    g_log.store(log);
}

void reportLine(const char* line)
{
    if (const LogFunction log = g_log.load())
        log(line);
}

} // namespace TumoPlatform
