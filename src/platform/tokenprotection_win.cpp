// Windows backend: the data-protection API in the scope of the current user. The blob is the one
// CryptProtectData returns; it is bound to the user's logon secret, so no key of ours is kept.

#include "tokenprotection.h"

#include <windows.h>

#include <dpapi.h>

#include <limits>

namespace TumoPlatform {

void setKeyFolder(const std::string&)
{
    // Nothing to keep: the key belongs to the user's Windows profile.
}

bool protectSecret(const Bytes& plain, Bytes& blob)
{
    blob.clear();
    if (plain.size() > std::numeric_limits<DWORD>::max())
        return false;
    // An empty vector may have no storage at all; the API wants a pointer even for no bytes.
    BYTE none = 0;
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.empty() ? &none : const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{};
    // UI_FORBIDDEN: fail rather than ask the user anything.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    blob.assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return true;
}

bool unprotectSecret(const Bytes& blob, Bytes& plain)
{
    plain.clear();
    if (blob.empty() || blob.size() > std::numeric_limits<DWORD>::max())
        return false;
    DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    plain.assign(out.pbData, out.pbData + out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
}

} // namespace TumoPlatform
