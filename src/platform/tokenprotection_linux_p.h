#ifndef TUMO_TOKENPROTECTION_LINUX_P_H
#define TUMO_TOKENPROTECTION_LINUX_P_H

// Internals of the Linux backend that its tests need: the blob layout and a few seams. Not part of
// the library's interface.

#include "tokenprotection.h"

#include <cstddef>

namespace TumoPlatform {
namespace LinuxBlob {

// Which key protected a blob; stored in the blob's header.
enum KeySource : unsigned char { FromKeyring = 1, FromKeyFile = 2 };

constexpr unsigned char Magic[3] = {'T', 'U', 'P'};
constexpr unsigned char Version = 1;
constexpr std::size_t SourceOffset = 4;
constexpr std::size_t HeaderSize = 5;
constexpr std::size_t NonceSize = 24;
constexpr std::size_t TagSize = 16;
constexpr std::size_t KeySize = 32;
constexpr std::size_t Overhead = HeaderSize + NonceSize + TagSize;

} // namespace LinuxBlob

namespace Testing {

// false makes the backend behave as if no Secret Service answered. Cached keys stay cached.
void setKeyringEnabled(bool enabled);

// Drops every cached key, so the next use reads them again as a fresh process would.
void forgetCachedKeys();

// Whether a Secret Service answers with an unlocked default collection right now.
bool keyringAnswers();

} // namespace Testing
} // namespace TumoPlatform

#endif // TUMO_TOKENPROTECTION_LINUX_P_H
