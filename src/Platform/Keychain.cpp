#include "Platform/Keychain.h"

#include <libsecret/secret.h>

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

void logFailure(const char* what, GError* error) {
    if (!error) return;
    KLOG_ERROR("Keychain {} failed: {}", what, error->message ? error->message : "unknown error");
    g_error_free(error);
}

std::mutex sharedMutex;
std::shared_ptr<Keychain> sharedOverride;

}  // namespace

std::shared_ptr<Keychain> Keychain::shared() {
    std::lock_guard lock(sharedMutex);
    if (sharedOverride) return sharedOverride;
    static std::shared_ptr<Keychain> system = std::make_shared<SecretServiceKeychain>();
    return system;
}

void Keychain::setSharedInstanceForTesting(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(sharedMutex);
    sharedOverride = std::move(keychain);
}

std::optional<std::string> SecretServiceKeychain::password(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    logFailure("lookup", error);
    if (!found) return std::nullopt;
    std::string result(found);
    secret_password_free(found);
    return result;
}

std::optional<Error> SecretServiceKeychain::setPassword(const std::string& service, const std::string& account,
                                                        const std::string& password) {
    GError* error = nullptr;
    std::string label = service + " (" + account + ")";
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                                   &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    std::string message = error && error->message ? error->message : "unknown error";
    logFailure("store", error);
    if (ok) return std::nullopt;
    return Error(KeychainError::Domain, KeychainError::StoreFailed, std::move(message));
}

bool SecretServiceKeychain::deletePassword(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gboolean ok = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    logFailure("delete", error);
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
