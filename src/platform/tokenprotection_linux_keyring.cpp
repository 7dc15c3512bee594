// Linux backend, the key in the Secret Service: the default collection, schema
// "org.tumouser.TokenKey", attribute "purpose", the key as base64 text. The service is asked only
// when it already runs and its default collection is unlocked, and never for longer than a deadline,
// so that no prompt and no stuck bus can hold the caller.

#include "platform/tokenprotection_linux_p.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace TumoPlatform {
namespace {

using LinuxBlob::KeySize;
using LinuxKeys::Key;

const char* const SecretsBusName = "org.freedesktop.secrets";
const char* const KeyPurpose = "token-protection";
const char* const KeyLabel = "TumoUser token key";

// A missing or stuck service must cost the caller at most this long.
constexpr int NameHasOwnerTimeoutMs = 500;
constexpr std::chrono::milliseconds KeyringDeadline{2000};

// Guarded by LinuxKeys::keyMutex().
bool g_keyringEnabled = true;
std::optional<Key> g_keyringKey;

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

} // namespace

namespace LinuxKeys {

std::optional<Key> keyringKey(bool create)
{
    if (g_keyringKey)
        return g_keyringKey;
    if (!g_keyringEnabled || !sessionBusConfigured())
        return {};
    g_keyringKey = withDeadline<std::optional<Key>>(
        [create](GCancellable* cancellable) { return loadOrCreateKeyringKey(create, cancellable); });
    return g_keyringKey;
}

void forgetKeyringKey()
{
    g_keyringKey.reset();
}

} // namespace LinuxKeys

namespace Testing {

void setKeyringEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(LinuxKeys::keyMutex());
    g_keyringEnabled = enabled;
}

bool keyringAnswers()
{
    std::lock_guard<std::mutex> lock(LinuxKeys::keyMutex());
    if (!g_keyringEnabled || !sessionBusConfigured())
        return false;
    return withDeadline<bool>(
        [](GCancellable* cancellable) { return openDefaultCollection(cancellable).has_value(); });
}

} // namespace Testing
} // namespace TumoPlatform
