#ifndef TUMO_SECRETMEMORY_H
#define TUMO_SECRETMEMORY_H

// Memory for the secrets the library holds while it runs (the session token): pages of their own,
// kept out of core dumps and swap where the system allows it, and wiped when freed. Plain C++ (no
// Qt), one file per system:
//   secretmemory_linux.cpp  libsodium's guarded allocation: locked, excluded from core dumps
//                           (MADV_DONTDUMP), between guard pages, wiped by sodium_free
//   secretmemory_win.cpp    pages of VirtualAlloc locked with VirtualLock, wiped with
//                           SecureZeroMemory

#include <cstddef>

namespace TumoPlatform {

// size bytes (at least 1) of secret memory, or null when the system gives none.
void* allocateSecret(std::size_t size);

// Wipes and frees memory that allocateSecret returned for size bytes; null is ignored.
void freeSecret(void* memory, std::size_t size);

// Zeroes size bytes in a way the compiler does not drop: for a copy of a secret in ordinary memory.
void wipe(void* memory, std::size_t size);

} // namespace TumoPlatform

#endif // TUMO_SECRETMEMORY_H
