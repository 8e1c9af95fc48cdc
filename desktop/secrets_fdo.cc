// The Secret Service through libsecret: one item per service in the default
// collection, addressed by exactly the attributes account and service (no
// schema name), so the items earlier releases stored with secret-tool are the
// same items. Reads tell a missing item from a locked keyring and from no
// keyring at all; they unlock (and so may prompt) only when the caller asks.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/secrets.h"

namespace tb {

namespace {

// Long enough for an unlock prompt to be answered; a keyring that takes longer
// is given up on and the secret reads as unreachable.
const int KEYRING_TIMEOUT_MS = 60000;

// One keyring call at a time: libsecret's shared service object is used from
// the main thread and from workers.
std::mutex& keyring_lock() {
    static std::mutex m;
    return m;
}

// Cancels the call in progress once the time is up.
class Deadline {
public:
    Deadline() : cancel_(g_cancellable_new()), t_([this] {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, std::chrono::milliseconds(KEYRING_TIMEOUT_MS), [this] { return done_; }))
            g_cancellable_cancel(cancel_);
    }) {}
    ~Deadline() {
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_one();
        t_.join();
        g_object_unref(cancel_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancel_; }

private:
    GCancellable* cancel_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

// What an error means to the caller. A failure below the keyring's own answers
// (the bus, the daemon gone) also drops libsecret's cached connection, so the
// next call looks for the keyring again.
KeyState trouble(GError* e) {
    KeyState s = g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ? KEY_LOCKED : KEY_NONE;
    if (e && e->domain != SECRET_ERROR) secret_service_disconnect();
    g_clear_error(&e);
    return s;
}

// A call with the service, its attributes and its deadline, under the lock.
struct Call {
    std::lock_guard<std::mutex> hold{keyring_lock()};
    Deadline deadline;
    SecretService* service = nullptr;
    GHashTable* attrs = nullptr;
    KeyState state = KEY_OK;

    explicit Call(const std::string& name) {
        GError* e = nullptr;
        service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &e);
        if (!service) {
            state = trouble(e);
            return;
        }
        // The bus going away must not end the program (GDBus's default for the session bus).
        g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
        attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        g_hash_table_insert(attrs, g_strdup("account"), g_strdup(SECRET_ACCOUNT));
        g_hash_table_insert(attrs, g_strdup("service"), g_strdup(name.c_str()));
    }
    ~Call() {
        if (attrs) g_hash_table_unref(attrs);
        if (service) g_object_unref(service);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Every item of this service, locked ones too; unlock asks the keyring to
    // unlock the locked ones (it may prompt the user), and the secrets of the
    // unlocked ones are loaded. Null on an error (state set) or when there is none.
    GList* find(bool unlock) {
        GError* e = nullptr;
        int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS | (unlock ? SECRET_SEARCH_UNLOCK : 0);
        GList* items = secret_service_search_sync(service, nullptr, attrs, SecretSearchFlags(flags),
                                                  deadline.get(), &e);
        if (e) {
            g_list_free_full(items, g_object_unref);
            state = trouble(e);
            return nullptr;
        }
        return items;
    }
};

}  // namespace

KeyState keyring_read(const std::string& name, bool ask, std::string& value) {
    value.clear();
    Call c(name);
    if (c.state != KEY_OK) return c.state;
    // Without being asked the keyring stays locked: nothing may prompt unseen.
    GList* items = c.find(ask);
    if (c.state != KEY_OK) return c.state;
    KeyState st = items ? KEY_LOCKED : KEY_MISSING;
    for (GList* i = items; i && st != KEY_OK; i = i->next) {
        SecretItem* item = SECRET_ITEM(i->data);
        if (secret_item_get_locked(item)) continue;
        SecretValue* v = secret_item_get_secret(item);
        if (!v) continue;
        gsize n = 0;
        const gchar* bytes = secret_value_get(v, &n);
        value.assign(bytes ? bytes : "", bytes ? n : 0);
        secret_value_unref(v);
        st = KEY_OK;
    }
    g_list_free_full(items, g_object_unref);
    return st;
}

KeyState keyring_set(const std::string& name, const std::string& value) {
    Call c(name);
    if (c.state != KEY_OK) return c.state;
    // The bytes exactly, as opaque data: no line end added, no encoding assumed.
    SecretValue* v = secret_value_new(value.data(), gssize(value.size()), "text/plain");
    GError* e = nullptr;
    const std::string label = "Tessel Backups: " + name;
    // The default collection, replacing the item with the same attributes; a
    // locked collection is unlocked first (only the window stores, and asks).
    gboolean ok = secret_service_store_sync(c.service, nullptr, c.attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                            v, c.deadline.get(), &e);
    secret_value_unref(v);
    return ok ? KEY_OK : trouble(e);
}

KeyState keyring_del(const std::string& name) {
    Call c(name);
    if (c.state != KEY_OK) return c.state;
    // Only the window deletes: a locked item is unlocked first, as for a store.
    GList* items = c.find(true);
    if (c.state != KEY_OK) return c.state;
    KeyState st = items ? KEY_OK : KEY_MISSING;
    for (GList* i = items; i; i = i->next) {
        GError* e = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(i->data), c.deadline.get(), &e)) st = trouble(e);
    }
    g_list_free_full(items, g_object_unref);
    return st;
}

}  // namespace tb
