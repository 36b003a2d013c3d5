#include "Platform/Keychain.h"

#include <libsecret/secret.h>

#include <algorithm>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace korvel {

namespace {

// Items are found by these two attributes; the schema name keeps them apart from other
// programs' items of the same service.
const SecretSchema* schema() {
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

// Runs one asynchronous libsecret call on a private main context of the calling thread and
// waits for its callback. At the time-out the call is cancelled; a cancelled call still
// ends through its callback (with G_IO_ERROR_CANCELLED), so the wait is bounded.
class BoundedCall {
public:
    explicit BoundedCall(std::chrono::milliseconds timeout)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()), timeout_(timeout) {
        g_main_context_push_thread_default(context_);
    }
    ~BoundedCall() {
        if (result_) g_object_unref(result_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    static void onDone(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
    }
    // Iterates the context until the call started before has called back.
    GAsyncResult* wait() {
        GSource* timer = g_timeout_source_new(guint(std::max<long long>(1, timeout_.count())));
        g_source_set_callback(
            timer,
            [](gpointer self) -> gboolean {
                auto* call = static_cast<BoundedCall*>(self);
                call->timedOut_ = true;
                g_cancellable_cancel(call->cancellable_);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer, context_);
        while (!result_) g_main_context_iteration(context_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        return result_;
    }
    bool timedOut() const { return timedOut_; }

    // The error of a finished call as the keychain reports it (and frees it).
    Error error(GError* e, long code, const char* what) const {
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
    std::chrono::milliseconds timeout_;
    GAsyncResult* result_ = nullptr;
    bool timedOut_ = false;
};

void logError(const char* what, const Error& e) { KLOG_ERROR("Keychain {} failed: {}", what, e.description); }

std::mutex sharedMutex;
std::shared_ptr<Keychain> sharedOverride;

}  // namespace

std::shared_ptr<Keychain> Keychain::shared() {
    std::lock_guard lock(sharedMutex);
    if (sharedOverride) return sharedOverride;
    static std::shared_ptr<Keychain> system = std::make_shared<SecretServiceKeychain>();
    return system;
}

std::shared_ptr<DispatchQueue> Keychain::queue() {
    static std::shared_ptr<DispatchQueue> q = DispatchQueue::createSerial("com.korvel.velmoor.keychain");
    return q;
}

void Keychain::setSharedInstanceForTesting(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(sharedMutex);
    sharedOverride = std::move(keychain);
}

std::optional<std::string> SecretServiceKeychain::password(const std::string& service, const std::string& account) {
    return lookupPassword(service, account).password;
}

PasswordLookup SecretServiceKeychain::lookupPassword(const std::string& service, const std::string& account) {
    BoundedCall call(timeout_);
    // A search that does not unlock: an item in a locked collection comes back locked,
    // which is reported, not read as a missing password.
    secret_password_search(schema(), SECRET_SEARCH_LOAD_SECRETS, call.cancellable(), &BoundedCall::onDone, &call,
                           "service", service.c_str(), "account", account.c_str(), nullptr);
    GError* error = nullptr;
    GList* items = secret_password_search_finish(call.wait(), &error);
    PasswordLookup out;
    if (error) {
        out.error = call.error(error, KeychainError::LookupFailed, "lookup");
        logError("lookup", *out.error);
        return out;
    }
    if (!items) return out;
    GObject* first = G_OBJECT(items->data);
    SecretValue* value = nullptr;
    bool locked = false;
    if (SECRET_IS_ITEM(first)) {
        SecretItem* item = SECRET_ITEM(first);
        locked = secret_item_get_locked(item);
        if (!locked) value = secret_item_get_secret(item);
    }
    if (value) {
        gsize length = 0;
        const gchar* text = secret_value_get(value, &length);
        out.password = std::string(text ? text : "", text ? length : 0);
        secret_value_unref(value);
    } else {
        out.error =
            Error(KeychainError::Domain, KeychainError::Locked,
                  locked ? "The keyring that holds the password is locked." : "The keyring did not give the password.");
        logError("lookup", *out.error);
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

std::optional<Error> SecretServiceKeychain::setPassword(const std::string& service, const std::string& account,
                                                        const std::string& password) {
    BoundedCall call(timeout_);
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
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::optional<Error> InMemoryKeychain::setPassword(const std::string& service, const std::string& account,
                                                   const std::string& password) {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = password;
    return std::nullopt;
}

bool InMemoryKeychain::deletePassword(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    return items_.erase({service, account}) > 0;
}

size_t InMemoryKeychain::count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace korvel
