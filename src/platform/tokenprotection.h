#ifndef TUMO_TOKENPROTECTION_H
#define TUMO_TOKENPROTECTION_H

// Protection of the session token with a secret of the current operating-system user.
// Plain C++ (no Qt) so that each backend compiles and is tested on its own:
//   tokenprotection_linux*.cpp  libsodium with a per-user key in the Secret Service or a key file
//   tokenprotection_win.cpp     CryptProtectData in the current user's scope

#include <string>
#include <vector>

namespace TumoPlatform {

using Bytes = std::vector<unsigned char>;

// Folder in which a backend may keep files of its own (the Linux key file). Set it before the first
// protect or unprotect; the Windows backend ignores it.
void setKeyFolder(const std::string& folder);

// Encrypts and authenticates plain. Returns false (blob empty) when no key could be had.
bool protectSecret(const Bytes& plain, Bytes& blob);

// Reverses protectSecret. Returns false (plain empty) for a blob that is tampered, truncated, of
// another user, or whose key is gone.
bool unprotectSecret(const Bytes& blob, Bytes& plain);

// Receives a short line when no key could be had, or when the key had is not the one preferred
// (never key or secret bytes). Null, the default, drops the lines. Any thread may call it.
using LogFunction = void (*)(const char* line);
void setLogFunction(LogFunction log);
// For the backends: hands line to the log function.
void reportLine(const char* line);

} // namespace TumoPlatform

#endif // TUMO_TOKENPROTECTION_H
