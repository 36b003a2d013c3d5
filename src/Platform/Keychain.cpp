/*
 * Reads, stores and deletes passwords through libsecret, making its asynchronous calls blocking
 * with a deadline, and implements an in-memory store behind the same interface. Each Secret
 * Service operation puts a BoundedCall on its stack, starts a call with onDone as the callback and
 * hands the result of wait() to the matching finish function. Failures pass through
 * BoundedCall::error, which frees the GError and reports a time-out ahead of any other cause. The
 * keychain from shared(), its test override and the serial queue are shared by the whole process.
 */
#include "Platform/Keychain.h"

#include <libsecret/secret.h>

#include <algorithm>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace {

// Items are found by these two attributes; the schema name keeps them apart from other
// programs' items of the same service.
const SecretSchema* schema() {
    // Static, because callers get a pointer to it. The lookup also sends this name as
    // "xdg:schema", so its search matches the items that the store call writes.
    static const SecretSchema s = {"com.korvel.velmoor.GenericPassword",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SecretSchemaAttributeType(0)},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Runs asynchronous libsecret and D-Bus calls, one after the other, on a private main
// context of the calling thread and waits for each callback. When the time-out (for all of
// them together) passes, the calls are cancelled; a cancelled call still ends through its
// callback (with G_IO_ERROR_CANCELLED), so every wait is bounded.
class BoundedCall {
public:
    // The new context becomes the thread's default before any call starts, so callbacks arrive on
    // it and run only while this object iterates it. The object must be destroyed on the thread
    // that made it, since the destructor pops that context again.
    explicit BoundedCall(std::chrono::milliseconds timeout)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        // At least 1 ms: a negative count cast to guint would become a very long time-out.
        timer_ = g_timeout_source_new(guint(std::max<long long>(1, timeout.count())));
        g_source_set_callback(
            timer_,
            [](gpointer self) -> gboolean {
                auto* call = static_cast<BoundedCall*>(self);
                call->timedOut_ = true;
                // Only cancels; the pending call then finishes through onDone, and that is what
                // ends wait(). The cancellable stays cancelled, so a later call on this object
                // ends at once too.
                g_cancellable_cancel(call->cancellable_);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        // One timer covers the object's whole life: with 5 s in all, a search that took 3 s leaves
        // 2 s for reading the password.
        g_source_attach(timer_, context_);
    }
    ~BoundedCall() {
        // Goes first, so that draining the context below cannot run the timer's callback.
        g_source_destroy(timer_);
        g_source_unref(timer_);
        if (last_) g_object_unref(last_);
        // Whatever the calls left queued on the context goes with it.
        while (g_main_context_iteration(context_, FALSE)) {}
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }
    // The timer and the pending calls hold this object's address, so it must not be copied.
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    // Takes a reference of its own, because the result has to outlive the callback for the finish
    // function to read it.
    static void onDone(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
    }
    // Iterates the context until the call started last has called back; the result stays
    // valid until the next wait.
    GAsyncResult* wait() {
        while (!result_) g_main_context_iteration(context_, TRUE);
        // Drops the previous result and clears result_, so the next wait blocks for its own call.
        // Start exactly one call before each wait: without one, nothing would set result_ and the
        // loop would not end.
        if (last_) g_object_unref(last_);
        last_ = result_;
        result_ = nullptr;
        return last_;
    }

    // The error of a finished call as the keychain reports it (and frees it).
    Error error(GError* e, long code, const char* what) const {
        // Copies the message before the GError is freed. After a time-out the given code and
        // message give way to TimedOut, since the call itself would only report a cancellation.
        std::string message = e && e->message ? e->message : "unknown error";
        if (e) g_error_free(e);
        if (timedOut_)
            return Error(KeychainError::Domain, KeychainError::TimedOut,
                         std::string("The Secret Service did not answer the ") + what + " in time.");
        return Error(KeychainError::Domain, code, std::move(message));
    }

private:
    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    GAsyncResult* result_ = nullptr;
    GAsyncResult* last_ = nullptr;
    bool timedOut_ = false;
};

void logError(const char* what, const Error& e) { KLOG_ERROR("Keychain {} failed: {}", what, e.description); }

Mutex sharedMutex;
std::shared_ptr<Keychain> sharedOverride GUARDED_BY(sharedMutex);

}  // namespace

std::shared_ptr<Keychain> Keychain::shared() {
    MutexLock lock(sharedMutex);
    // The override comes first, so the system keychain is created only when it is first needed.
    // Clearing the override brings back that same object.
    if (sharedOverride) return sharedOverride;
    static std::shared_ptr<Keychain> system = std::make_shared<SecretServiceKeychain>();
    return system;
}

std::shared_ptr<DispatchQueue> Keychain::queue() {
    static std::shared_ptr<DispatchQueue> q = DispatchQueue::createSerial("com.korvel.velmoor.keychain");
    return q;
}

// Affects later calls of shared() only; whoever already holds a keychain keeps using it.
void Keychain::setSharedInstanceForTesting(std::shared_ptr<Keychain> keychain) {
    MutexLock lock(sharedMutex);
    sharedOverride = std::move(keychain);
}

// Drops the error: a locked keyring, a time-out and a missing item all come back as none. Use
// lookupPassword to tell them apart.
std::optional<std::string> SecretServiceKeychain::password(const std::string& service, const std::string& account) {
    return lookupPassword(service, account).password;
}

// Waits for three calls in turn under one deadline: the session bus, the search for matching
// items, then the password itself.
PasswordLookup SecretServiceKeychain::lookupPassword(const std::string& service, const std::string& account) {
    BoundedCall call(timeout_);
    PasswordLookup out;
    auto fail = [&](GError* error, long code) {
        out.error = call.error(error, code, "lookup");
        logError("lookup", *out.error);
        return out;
    };
    // First the service's own search, which tells unlocked from locked items without
    // unlocking anything: an item in a locked collection is reported, not read as missing.
    g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), &BoundedCall::onDone, &call);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(call.wait(), &error);
    if (!bus) return fail(error, KeychainError::LookupFailed);
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
    // The reply holds two lists of object paths, unlocked items first and locked ones second.
    // g_variant_new consumes the attributes builder, so it needs no clearing afterwards.
    g_dbus_connection_call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable(), &BoundedCall::onDone, &call);
    GVariant* found = g_dbus_connection_call_finish(bus, call.wait(), &error);
    g_object_unref(bus);
    if (!found) return fail(error, KeychainError::LookupFailed);
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    GVariant* locked = g_variant_get_child_value(found, 1);
    const gsize unlockedCount = g_variant_n_children(unlocked), lockedCount = g_variant_n_children(locked);
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(found);
    // One unlocked match is enough to go on, even beside locked ones. With 0 unlocked and 1 locked
    // the result is a Locked error; with 0 and 0 both fields stay empty, which means there is no
    // such item.
    if (unlockedCount == 0) {
        if (lockedCount > 0) {
            out.error =
                Error(KeychainError::Domain, KeychainError::Locked, "The keyring that holds the password is locked.");
            logError("lookup", *out.error);
        }
        return out;
    }
    secret_password_lookup(schema(), call.cancellable(), &BoundedCall::onDone, &call, "service", service.c_str(),
                           "account", account.c_str(), nullptr);
    gchar* text = secret_password_lookup_finish(call.wait(), &error);
    // Tests the error and not the text: null text without an error means that no item was found,
    // for instance because it was deleted after the search.
    if (error) {
        if (text) secret_password_free(text);
        return fail(error, KeychainError::LookupFailed);
    }
    if (text) {
        out.password = std::string(text);
        secret_password_free(text);  // wipes the copy libsecret made
    }
    return out;
}

std::optional<Error> SecretServiceKeychain::setPassword(const std::string& service, const std::string& account,
                                                        const std::string& password) {
    BoundedCall call(timeout_);
    // The label is what keyring programs show, such as "mail (anna)"; items are found by their
    // attributes, not by it.
    std::string label = service + " (" + account + ")";
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), call.cancellable(),
                          &BoundedCall::onDone, &call, "service", service.c_str(), "account", account.c_str(), nullptr);
    GError* error = nullptr;
    gboolean ok = secret_password_store_finish(call.wait(), &error);
    if (ok && !error) return std::nullopt;
    Error e = call.error(error, KeychainError::StoreFailed, "store");
    if (e.code != KeychainError::TimedOut) e.code = KeychainError::StoreFailed;
    logError("store", e);
    return e;
}

// Gives false both when nothing matched and when the call failed; a failure shows only in the log.
bool SecretServiceKeychain::deletePassword(const std::string& service, const std::string& account) {
    BoundedCall call(timeout_);
    secret_password_clear(schema(), call.cancellable(), &BoundedCall::onDone, &call, "service", service.c_str(),
                          "account", account.c_str(), nullptr);
    GError* error = nullptr;
    gboolean ok = secret_password_clear_finish(call.wait(), &error);
    if (error) logError("delete", call.error(error, KeychainError::StoreFailed, "delete"));
    return ok;
}

std::optional<std::string> InMemoryKeychain::password(const std::string& service, const std::string& account) {
    MutexLock lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::optional<Error> InMemoryKeychain::setPassword(const std::string& service, const std::string& account,
                                                   const std::string& password) {
    MutexLock lock(mutex_);
    // Inserts or overwrites, so a second store for the same service and account leaves one item.
    items_[{service, account}] = password;
    return std::nullopt;
}

bool InMemoryKeychain::deletePassword(const std::string& service, const std::string& account) {
    MutexLock lock(mutex_);
    return items_.erase({service, account}) > 0;
}

size_t InMemoryKeychain::count() const {
    MutexLock lock(mutex_);
    return items_.size();
}

}  // namespace korvel
