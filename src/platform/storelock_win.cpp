// Windows: a mutex named in the session's namespace ("Local\..."), which every process of the user's
// session opens under the same name. A holder that ends without releasing it leaves it abandoned;
// the next waiter owns it then and is told.

#include "platform/storelock.h"

#include <windows.h>

#include <utility>

namespace TumoPlatform {

namespace {

std::wstring wide(const std::string& utf8)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(size_t(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &text[0], size);
    return text;
}

} // namespace

StoreLock::StoreLock(std::string name) : m_name(std::move(name)) {}

StoreLock::~StoreLock()
{
    release();
}

bool StoreLock::acquire(int timeoutMs)
{
    release();
    m_takenOver = false;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(m_name).c_str());
    if (!mutex)
        return false;
    const DWORD waited = WaitForSingleObject(mutex, timeoutMs < 0 ? 0 : DWORD(timeoutMs));
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return false;
    }
    m_takenOver = waited == WAIT_ABANDONED;
    m_mutex = mutex;
    return true;
}

void StoreLock::release()
{
    if (m_mutex) {
        ReleaseMutex(static_cast<HANDLE>(m_mutex));
        CloseHandle(static_cast<HANDLE>(m_mutex));
        m_mutex = nullptr;
    }
}

} // namespace TumoPlatform
