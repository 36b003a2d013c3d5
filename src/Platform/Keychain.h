#pragma once
// Generic passwords keyed by service and account.
//
// The system store is the Secret Service (libsecret). When no Secret Service answers,
// there are no stored passwords and nothing is stored: a password is never written
// anywhere in the clear as a fallback. Tests use the in-memory store.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Error.h"

namespace korvel {

// Why a password was not stored; the description is the store's own message.
namespace KeychainError {
inline constexpr const char* Domain = "Keychain";
enum Code : long {
    StoreFailed = 1,  // the Secret Service refused or did not answer
};
}  // namespace KeychainError

class Keychain {
public:
    virtual ~Keychain() = default;
    // The password, or none when there is no item (or no store answers).
    virtual std::optional<std::string> password(const std::string& service, const std::string& account) = 0;
    // Stores the password, replacing any item of that service and account; returns why it
    // was not stored, nothing when it was.
    virtual std::optional<Error> setPassword(const std::string& service, const std::string& account,
                                             const std::string& password) = 0;
    // Returns whether an item was deleted.
    virtual bool deletePassword(const std::string& service, const std::string& account) = 0;

    // The keychain the application uses: the Secret Service unless a test installed another.
    static std::shared_ptr<Keychain> shared();
    static void setSharedInstanceForTesting(std::shared_ptr<Keychain> keychain);  // nullptr restores the system store
};

class SecretServiceKeychain : public Keychain {
public:
    std::optional<std::string> password(const std::string& service, const std::string& account) override;
    std::optional<Error> setPassword(const std::string& service, const std::string& account,
                                     const std::string& password) override;
    bool deletePassword(const std::string& service, const std::string& account) override;
};

class InMemoryKeychain : public Keychain {
public:
    std::optional<std::string> password(const std::string& service, const std::string& account) override;
    std::optional<Error> setPassword(const std::string& service, const std::string& account,
                                     const std::string& password) override;
    bool deletePassword(const std::string& service, const std::string& account) override;
    size_t count() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace korvel
