// Linux backend: libsodium's guarded allocation.

#include "platform/secretmemory.h"

#include <sodium.h>

namespace TumoPlatform {

void* allocateSecret(std::size_t size)
{
    if (sodium_init() < 0)
        return nullptr;
    return sodium_malloc(size);
}

void freeSecret(void* memory, std::size_t)
{
    sodium_free(memory); // zeroes it first, and accepts null
}

void wipe(void* memory, std::size_t size)
{
    sodium_memzero(memory, size);
}

} // namespace TumoPlatform
