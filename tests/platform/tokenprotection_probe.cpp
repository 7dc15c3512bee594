// Protects and opens one value in a process of its own, so that a test can hand it a session bus of
// its choosing (GDBus keeps the bus it found first for the whole process). Prints which key was used.
// Usage: tokenprotection_probe KEY_FOLDER

#include "platform/tokenprotection.h"
#include "platform/tokenprotection_linux_p.h"

#include <cstdio>

int main(int argc, char** argv)
{
    using namespace TumoPlatform;
    if (argc != 2)
        return 2;
    setKeyFolder(argv[1]);
    const Bytes plain = {'p', 'r', 'o', 'b', 'e'};
    Bytes blob;
    Bytes opened;
    if (!protectSecret(plain, blob) || !unprotectSecret(blob, opened) || opened != plain)
        return 1;
    std::puts(blob[LinuxBlob::SourceOffset] == LinuxBlob::FromKeyring ? "keyring" : "file");
    return 0;
}
