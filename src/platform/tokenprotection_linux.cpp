// Linux backend: XChaCha20-Poly1305 from libsodium with a random 256-bit key of the user.
//
// The key lives in the Secret Service (default collection, schema "org.tumouser.TokenKey", attribute
// "purpose", the key as base64 text) when one answers, otherwise in the key file "token.key" (the 32
// raw key bytes, mode 0600) in the key folder. Each key is read once per process and then cached.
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

#include "tokenprotection.h"
#include "tokenprotection_linux_p.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TumoPlatform {
namespace {

using namespace LinuxBlob;

static_assert(NonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, "nonce size");
static_assert(TagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES, "tag size");
static_assert(KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES, "key size");
static_assert(HeaderSize == sizeof(Magic) + 2 && SourceOffset == sizeof(Magic) + 1, "header layout");

const char* const KeyFileName = "token.key";
const char* const SecretsBusName = "org.freedesktop.secrets";
const char* const KeyPurpose = "token-protection";
const char* const KeyLabel = "TumoUser token key";

// A missing or stuck service must cost the caller at most this long.
constexpr int NameHasOwnerTimeoutMs = 500;
constexpr std::chrono::milliseconds KeyringDeadline{2000};

// Key bytes that wipe themselves when they go away.
class Key
{
public:
    Key() = default;
    Key(const Key& other) = default;
    Key& operator=(const Key& other) = default;
    ~Key() { sodium_memzero(m_bytes.data(), m_bytes.size()); }

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }

private:
    std::array<unsigned char, KeySize> m_bytes{};
};

struct State
{
    std::mutex mutex;
    std::string keyFolder;
    bool keyringEnabled = true;
    std::optional<Key> keyringKey;
    std::map<std::string, Key> fileKeys;
};

State& state()
{
    static State s;
    return s;
}

bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// ---- GLib helpers

struct GObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

// Failures of the Secret Service are ordinary here; their details are of no use to the caller.
class IgnoredError
{
public:
    IgnoredError() = default;
    IgnoredError(const IgnoredError&) = delete;
    IgnoredError& operator=(const IgnoredError&) = delete;
    ~IgnoredError() { g_clear_error(&m_error); }
    GError** out()
    {
        g_clear_error(&m_error);
        return &m_error;
    }

private:
    GError* m_error = nullptr;
};

// Runs work on a thread of its own and waits for it at most KeyringDeadline, then cancels it. Not
// every GDBus step honours the cancellable (a bus that takes the connection but never answers its
// Hello holds g_bus_get_sync for GDBus's 25 s), so past the deadline the caller goes on without the
// keyring and leaves the thread to finish alone; until it has, no further one is started.
std::atomic<bool> g_keyringCallOverran{false};

template <typename Result> Result withDeadline(std::function<Result(GCancellable*)> work)
{
    struct Call
    {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        Result result{};
        GPtr<GCancellable> cancellable{g_cancellable_new()};
    };
    if (g_keyringCallOverran)
        return Result{};
    auto call = std::make_shared<Call>();
    try {
        std::thread([call, work = std::move(work)] {
            Result result = work(call->cancellable.get());
            std::lock_guard<std::mutex> lock(call->mutex);
            call->result = std::move(result);
            call->done = true;
            g_keyringCallOverran = false;
            call->finished.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        return Result{};
    }

    std::unique_lock<std::mutex> lock(call->mutex);
    if (!call->finished.wait_for(lock, KeyringDeadline, [&call] { return call->done; })) {
        g_cancellable_cancel(call->cancellable.get());
        g_keyringCallOverran = true;
        return Result{};
    }
    return std::move(call->result);
}

// ---- Secret Service

const SecretSchema* keySchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.tumouser.TokenKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Without an address GDBus would try to autolaunch a bus through dbus-launch; a bus started for us
// could hold no keyring anyway.
bool sessionBusConfigured()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtimeDir || !*runtimeDir)
        return false;
    struct stat st;
    return stat((std::string(runtimeDir) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Asks the bus without starting anything: a proxy for an unowned name would activate the service,
// and an activated keyring would first have to be unlocked.
bool secretsServiceRunning(GCancellable* cancellable)
{
    IgnoredError error;
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error.out()));
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", SecretsBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        NameHasOwnerTimeoutMs, cancellable, error.out());
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// A collection refers to its service only weakly, so both are kept together.
struct Keyring
{
    GPtr<SecretService> service;
    GPtr<SecretCollection> collection;
};

// The default collection when a running service has one and it is unlocked; we never unlock it,
// since that would prompt the user.
std::optional<Keyring> openDefaultCollection(GCancellable* cancellable)
{
    if (!secretsServiceRunning(cancellable))
        return {};
    IgnoredError error;
    Keyring keyring;
    keyring.service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, SecretsBusName,
                                                   SECRET_SERVICE_OPEN_SESSION, cancellable, error.out()));
    if (!keyring.service)
        return {};
    keyring.collection.reset(secret_collection_for_alias_sync(
        keyring.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, error.out()));
    if (!keyring.collection || secret_collection_get_locked(keyring.collection.get()))
        return {};
    return keyring;
}

std::optional<Key> decodeKey(const char* text)
{
    if (!text)
        return {};
    Key key;
    size_t length = 0;
    if (sodium_base642bin(key.data(), KeySize, text, std::strlen(text), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != KeySize)
        return {};
    return key;
}

GHashTable* keyAttributes()
{
    return secret_attributes_build(keySchema(), "purpose", KeyPurpose, nullptr);
}

// Two processes that find no key at the same moment each store one; both then take the oldest item,
// so they end up with the same key.
bool itemIsOlder(SecretItem* a, SecretItem* b)
{
    const guint64 createdA = secret_item_get_created(a);
    const guint64 createdB = secret_item_get_created(b);
    if (createdA != createdB)
        return createdA < createdB;
    const std::string pathA = g_dbus_proxy_get_object_path(G_DBUS_PROXY(a));
    const std::string pathB = g_dbus_proxy_get_object_path(G_DBUS_PROXY(b));
    // Services number their items upwards: ".../7" comes before ".../10".
    if (pathA.size() != pathB.size())
        return pathA.size() < pathB.size();
    return pathA < pathB;
}

std::optional<Key> findKeyringKey(SecretCollection* collection, GCancellable* cancellable)
{
    IgnoredError error;
    GHashTable* attributes = keyAttributes();
    GList* found = secret_collection_search_sync(collection, keySchema(), attributes, SECRET_SEARCH_ALL,
                                                 cancellable, error.out());
    g_hash_table_unref(attributes);

    std::vector<SecretItem*> items;
    for (GList* node = found; node; node = node->next) {
        SecretItem* item = SECRET_ITEM(node->data);
        if (!secret_item_get_locked(item))
            items.push_back(item);
    }
    std::sort(items.begin(), items.end(), itemIsOlder);

    std::optional<Key> key;
    for (SecretItem* item : items) {
        if (!secret_item_load_secret_sync(item, cancellable, error.out()))
            continue;
        SecretValue* value = secret_item_get_secret(item);
        if (!value)
            continue;
        key = decodeKey(secret_value_get_text(value));
        secret_value_unref(value);
        if (key)
            break;
    }
    g_list_free_full(found, g_object_unref);
    return key;
}

bool storeKeyringKey(SecretCollection* collection, const Key& key, GCancellable* cancellable)
{
    char text[sodium_base64_ENCODED_LEN(KeySize, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, key.data(), KeySize, sodium_base64_VARIANT_ORIGINAL);
    SecretValue* value = secret_value_new(text, -1, "text/plain");
    sodium_memzero(text, sizeof text);

    IgnoredError error;
    GHashTable* attributes = keyAttributes();
    GPtr<SecretItem> item(secret_item_create_sync(collection, keySchema(), attributes, KeyLabel, value,
                                                  SECRET_ITEM_CREATE_NONE, cancellable, error.out()));
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    return item != nullptr;
}

std::optional<Key> loadOrCreateKeyringKey(bool create, GCancellable* cancellable)
{
    const std::optional<Keyring> keyring = openDefaultCollection(cancellable);
    if (!keyring)
        return {};
    SecretCollection* collection = keyring->collection.get();
    std::optional<Key> key = findKeyringKey(collection, cancellable);
    if (!key && create) {
        Key fresh;
        randombytes_buf(fresh.data(), KeySize);
        if (storeKeyringKey(collection, fresh, cancellable))
            key = findKeyringKey(collection, cancellable);
    }
    return key;
}

// Caller holds state().mutex.
std::optional<Key> keyringKey(bool create)
{
    State& s = state();
    if (s.keyringKey)
        return s.keyringKey;
    if (!s.keyringEnabled || !sessionBusConfigured())
        return {};
    s.keyringKey = withDeadline<std::optional<Key>>(
        [create](GCancellable* cancellable) { return loadOrCreateKeyringKey(create, cancellable); });
    return s.keyringKey;
}

// ---- Key file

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

// Caller holds state().mutex.
std::optional<Key> fileKey(bool create)
{
    State& s = state();
    if (s.keyFolder.empty())
        return {};
    const auto cached = s.fileKeys.find(s.keyFolder);
    if (cached != s.fileKeys.end())
        return cached->second;

    const std::string path = s.keyFolder + "/" + KeyFileName;
    Key key;
    const KeyFile found = readKeyFile(path, key);
    if (found == KeyFile::Refused)
        return {};
    if (found != KeyFile::Valid) {
        if (!create || !makeFolder(s.keyFolder))
            return {};
        randombytes_buf(key.data(), KeySize);
        if (!writeKeyFile(s.keyFolder, path, key, found == KeyFile::Damaged) &&
            readKeyFile(path, key) != KeyFile::Valid)
            return {};
    }
    s.fileKeys[s.keyFolder] = key;
    return key;
}

} // namespace

void setKeyFolder(const std::string& folder)
{
    std::string normalized = folder;
    while (normalized.size() > 1 && normalized.back() == '/')
        normalized.pop_back();
    std::lock_guard<std::mutex> lock(state().mutex);
    state().keyFolder = normalized;
}

bool protectSecret(const Bytes& plain, Bytes& blob)
{
    blob.clear();
    if (!sodiumReady())
        return false;

    KeySource source = FromKeyring;
    std::optional<Key> key;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        key = keyringKey(true);
        if (!key) {
            source = FromKeyFile;
            key = fileKey(true);
        }
    }
    if (!key)
        return false;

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
        std::lock_guard<std::mutex> lock(state().mutex);
        if (blob[SourceOffset] == FromKeyring)
            key = keyringKey(false);
        else if (blob[SourceOffset] == FromKeyFile)
            key = fileKey(false);
    }
    if (!key)
        return false;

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

void setKeyringEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().keyringEnabled = enabled;
}

void forgetCachedKeys()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().keyringKey.reset();
    state().fileKeys.clear();
}

bool keyringAnswers()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().keyringEnabled || !sessionBusConfigured())
        return false;
    return withDeadline<bool>(
        [](GCancellable* cancellable) { return openDefaultCollection(cancellable).has_value(); });
}

} // namespace Testing
} // namespace TumoPlatform
