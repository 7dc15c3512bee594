// Linux backend: XChaCha20-Poly1305 from libsodium with a random 256-bit key of the user.
//
// The key lives in the Secret Service when one answers (tokenprotection_linux_keyring.cpp), otherwise
// in the key file (tokenprotection_linux_keyfile.cpp). Each key is read once per process and then
// cached.
//
// Blob layout:
//   offset  size    content
//   0       3       magic "TUP"
//   3       1       version, 1
//   4       1       key source: 1 Secret Service, 2 key file
//   5       24      random nonce
//   29      n + 16  ciphertext of the n plain bytes, then the Poly1305 tag
// The five header bytes are the associated data, so neither the version nor the key source can be
// changed without the tag failing.

#include "platform/tokenprotection.h"
#include "platform/tokenprotection_linux_p.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>

namespace TumoPlatform {
namespace {

using namespace LinuxBlob;
using LinuxKeys::Key;

static_assert(NonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, "nonce size");
static_assert(TagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES, "tag size");
static_assert(KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES, "key size");
static_assert(HeaderSize == sizeof(Magic) + 2 && SourceOffset == sizeof(Magic) + 1, "header layout");

bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

namespace LinuxKeys {

Key::~Key()
{
    sodium_memzero(m_bytes.data(), m_bytes.size());
}

std::mutex& keyMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace LinuxKeys

bool protectSecret(const Bytes& plain, Bytes& blob)
{
    blob.clear();
    if (!sodiumReady())
        return false;

    KeySource source = FromKeyring;
    std::optional<Key> key;
    {
        std::lock_guard<std::mutex> lock(LinuxKeys::keyMutex());
        key = LinuxKeys::keyringKey(true);
        if (!key) {
            source = FromKeyFile;
            key = LinuxKeys::fileKey(true);
        }
    }
    if (!key) {
        reportLine("token key: neither the Secret Service nor the key file gave a key");
        return false;
    }
    if (source == FromKeyFile)
        reportLine("token key: no unlocked Secret Service answered; sealed with the key file");

    blob.resize(Overhead + plain.size());
    std::copy(std::begin(Magic), std::end(Magic), blob.begin());
    blob[sizeof(Magic)] = Version;
    blob[SourceOffset] = source;
    unsigned char* nonce = blob.data() + HeaderSize;
    randombytes_buf(nonce, NonceSize);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NonceSize, &written, plain.data(), plain.size(),
                                               blob.data(), HeaderSize, nullptr, nonce, key->data());
    return true;
}

bool unprotectSecret(const Bytes& blob, Bytes& plain)
{
    plain.clear();
    if (blob.size() < Overhead || !std::equal(std::begin(Magic), std::end(Magic), blob.begin()) ||
        blob[sizeof(Magic)] != Version || !sodiumReady())
        return false;

    std::optional<Key> key;
    {
        std::lock_guard<std::mutex> lock(LinuxKeys::keyMutex());
        if (blob[SourceOffset] == FromKeyring)
            key = LinuxKeys::keyringKey(false);
        else if (blob[SourceOffset] == FromKeyFile)
            key = LinuxKeys::fileKey(false);
    }
    if (!key) {
        if (blob[SourceOffset] == FromKeyring)
            reportLine("token key: sealed under the Secret Service key, which is not available now "
                       "(keyring locked or gone)");
        else if (blob[SourceOffset] == FromKeyFile)
            reportLine("token key: sealed under the key file's key, which is not available now");
        return false;
    }

    const unsigned char* nonce = blob.data() + HeaderSize;
    plain.resize(blob.size() - Overhead);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, nonce + NonceSize,
                                                   blob.size() - HeaderSize - NonceSize, blob.data(),
                                                   HeaderSize, nonce, key->data()) != 0) {
        plain.clear();
        return false;
    }
    return true;
}

namespace Testing {

void forgetCachedKeys()
{
    std::lock_guard<std::mutex> lock(LinuxKeys::keyMutex());
    LinuxKeys::forgetKeyringKey();
    LinuxKeys::forgetFileKeys();
}

} // namespace Testing
} // namespace TumoPlatform
