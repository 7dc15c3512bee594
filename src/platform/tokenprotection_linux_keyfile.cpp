// Linux backend, the key in the key file: "token.key" in the key folder, the 32 raw key bytes, mode
// 0600, in folders of mode 0700. Used when no Secret Service answers.

#include "platform/tokenprotection_linux_p.h"

#include <sodium.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TumoPlatform {
namespace {

using LinuxBlob::KeySize;
using LinuxKeys::Key;

const char* const KeyFileName = "token.key";

// Guarded by LinuxKeys::keyMutex().
std::string g_keyFolder;
std::map<std::string, Key> g_fileKeys;

bool readAll(int fd, unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Missing and Damaged may be replaced by a fresh key; Refused is a file we must not touch.
enum class KeyFile { Valid, Missing, Damaged, Refused };

KeyFile readKeyFile(const std::string& path, Key& key)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? KeyFile::Missing : KeyFile::Refused;
    KeyFile result = KeyFile::Refused;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        // Still our key; take back what someone else was given.
        if ((st.st_mode & 077) != 0)
            fchmod(fd, 0600);
        result = st.st_size == static_cast<off_t>(KeySize) && readAll(fd, key.data(), KeySize)
                     ? KeyFile::Valid
                     : KeyFile::Damaged;
    }
    close(fd);
    return result;
}

bool makeFolder(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolder(folder.substr(0, slash)))
        return false;
    if (mkdir(folder.c_str(), 0700) != 0)
        return errno == EEXIST && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // The umask may have taken more than group and other bits.
    return chmod(folder.c_str(), 0700) == 0;
}

// The key appears complete or not at all: written aside, then linked into place, so that a reader
// never sees half a key and a key another process placed first is not overwritten.
bool writeKeyFile(const std::string& folder, const std::string& path, const Key& key, bool replace)
{
    std::string temp = folder + "/" + KeyFileName + ".XXXXXX";
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, key.data(), KeySize) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = replace ? rename(temp.c_str(), path.c_str()) == 0 : link(temp.c_str(), path.c_str()) == 0;
    unlink(temp.c_str());
    return ok;
}

} // namespace

namespace LinuxKeys {

std::optional<Key> fileKey(bool create)
{
    if (g_keyFolder.empty())
        return {};
    const auto cached = g_fileKeys.find(g_keyFolder);
    if (cached != g_fileKeys.end())
        return cached->second;

    const std::string path = g_keyFolder + "/" + KeyFileName;
    Key key;
    const KeyFile found = readKeyFile(path, key);
    if (found == KeyFile::Refused)
        return {};
    if (found != KeyFile::Valid) {
        if (!create || !makeFolder(g_keyFolder))
            return {};
        randombytes_buf(key.data(), KeySize);
        if (!writeKeyFile(g_keyFolder, path, key, found == KeyFile::Damaged) &&
            readKeyFile(path, key) != KeyFile::Valid)
            return {};
    }
    g_fileKeys[g_keyFolder] = key;
    return key;
}

void forgetFileKeys()
{
    g_fileKeys.clear();
}

} // namespace LinuxKeys

void setKeyFolder(const std::string& folder)
{
    std::string normalized = folder;
    while (normalized.size() > 1 && normalized.back() == '/')
        normalized.pop_back();
    std::lock_guard<std::mutex> lock(LinuxKeys::keyMutex());
    g_keyFolder = normalized;
}

} // namespace TumoPlatform
