#ifndef TUMO_TOKENPROTECTION_LINUX_P_H
#define TUMO_TOKENPROTECTION_LINUX_P_H

// Internals of the Linux backend: the blob layout, the key sources its files share, and a few seams
// for its tests. Not part of the library's interface.
//
//   tokenprotection_linux.cpp          blob format: sealing and opening under a key
//   tokenprotection_linux_keyring.cpp  the key in the Secret Service
//   tokenprotection_linux_keyfile.cpp  the key in the key file

#include "platform/tokenprotection.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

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

namespace LinuxKeys {

// Key bytes that wipe themselves when they go away.
class Key
{
public:
    Key() = default;
    Key(const Key& other) = default;
    Key& operator=(const Key& other) = default;
    ~Key();

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }

private:
    std::array<unsigned char, LinuxBlob::KeySize> m_bytes{};
};

// Held around every key lookup below and around the seams that change what they find.
std::mutex& keyMutex();

// The user's key in the Secret Service, read once and then cached; with create, a new one is
// stored when none is. Empty when no unlocked Secret Service answers in time.
std::optional<Key> keyringKey(bool create);
void forgetKeyringKey();

// The user's key in the key file of the key folder, cached per folder; with create, written when
// missing or damaged. Empty without a key folder, or when the file is not ours to use.
std::optional<Key> fileKey(bool create);
void forgetFileKeys();

} // namespace LinuxKeys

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
