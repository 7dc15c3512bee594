// Windows backend: pages of their own, locked into memory so that they are not paged out, zeroed
// before they are given back. A crash dump of the whole process still holds them.

#include "platform/secretmemory.h"

#include <windows.h>

namespace TumoPlatform {

void* allocateSecret(std::size_t size)
{
    void* memory = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (memory)
        VirtualLock(memory, size); // as far as the working-set quota allows: ordinary pages otherwise
    return memory;
}

void freeSecret(void* memory, std::size_t size)
{
    if (!memory)
        return;
    SecureZeroMemory(memory, size);
    VirtualUnlock(memory, size);
    VirtualFree(memory, 0, MEM_RELEASE);
}

void wipe(void* memory, std::size_t size)
{
    SecureZeroMemory(memory, size);
}

} // namespace TumoPlatform
