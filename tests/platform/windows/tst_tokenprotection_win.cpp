// Round trip and damage checks of the Windows token protection backend, in plain C++ (Qt is not
// available for the cross toolchain). Built and run under wine by scripts/check-windows-backend.sh.
// Prints one line per check and then "N passed, N failed"; the exit code is the number of failures.

#include "tokenprotection.h"

#include <cstdio>
#include <string>

using TumoPlatform::Bytes;

namespace {

int g_passed = 0;
int g_failed = 0;

void check(bool ok, const std::string& what)
{
    (ok ? g_passed : g_failed)++;
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

bool contains(const Bytes& haystack, const Bytes& needle)
{
    if (needle.empty() || needle.size() > haystack.size())
        return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<long>(i)))
            return true;
    return false;
}

void roundTrip(const std::string& name, const Bytes& plain)
{
    Bytes blob;
    const bool protectedOk = TumoPlatform::protectSecret(plain, blob);
    check(protectedOk && !blob.empty(), name + ": protect");
    check(!contains(blob, plain) || plain.size() < 4, name + ": blob does not show the plain bytes");
    Bytes opened = {'x'};
    check(TumoPlatform::unprotectSecret(blob, opened) && opened == plain, name + ": unprotect gives it back");
}

// A damaged blob fails and leaves plain empty.
void rejects(const std::string& name, const Bytes& blob)
{
    Bytes opened = {'l', 'e', 'f', 't'};
    const bool ok = TumoPlatform::unprotectSecret(blob, opened);
    check(!ok && opened.empty(), name + " is refused");
}

} // namespace

int main()
{
    // The key folder means nothing on Windows; setting it must change nothing.
    TumoPlatform::setKeyFolder("C:\\nonexistent\\tumouser");

    const Bytes token = bytesOf("tok3n-Secret_value~42");
    Bytes large(5000);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<unsigned char>(i * 7 + 3);
    roundTrip("token", token);
    roundTrip("empty", Bytes());
    roundTrip("utf-8", bytesOf("T\xc3\xb6k\xc3\xa9n \xe2\x82\xac"));
    roundTrip("zero bytes", Bytes{'a', 0, 'b', 0, 0, 'c'});
    roundTrip("5000 bytes", large);

    Bytes first;
    Bytes second;
    check(TumoPlatform::protectSecret(token, first) && TumoPlatform::protectSecret(token, second) &&
              first != second,
          "the same value gives different blobs");

    Bytes blob;
    TumoPlatform::protectSecret(token, blob);
    Bytes opened;
    check(TumoPlatform::unprotectSecret(blob, opened) && opened == token, "undamaged blob opens");

    // Every region of the blob counts: header, salt, ciphertext and the MAC at the end.
    const size_t positions[] = {
        0, 4, 20, 40, blob.size() / 2, blob.size() - 40, blob.size() - 20, blob.size() - 1};
    for (size_t position : positions) {
        Bytes damaged = blob;
        damaged[position] ^= 0x01;
        rejects("bit flipped at " + std::to_string(position) + " of " + std::to_string(blob.size()), damaged);
    }
    const size_t lengths[] = {0, 1, 16, blob.size() / 2, blob.size() - 20, blob.size() - 1};
    for (size_t length : lengths)
        rejects("blob cut to " + std::to_string(length) + " bytes",
                Bytes(blob.begin(), blob.begin() + static_cast<long>(length)));
    rejects("plain token", token);

    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed;
}
