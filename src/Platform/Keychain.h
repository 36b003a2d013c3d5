#pragma once
// Generic passwords keyed by service and account.
//
// The system store is the Secret Service (libsecret). When no Secret Service answers,
// there are no stored passwords and nothing is stored: a password is never written
// anywhere in the clear as a fallback. Tests use the in-memory store.
//
// Every call blocks its calling thread, but never for long: the Secret Service is asked
// through libsecret's asynchronous calls on a private main context, with a cancellable
// that gives up after a time-out (5 s), however the service behaves. Callers on the main
// thread hand the calls to a background queue. Thread-safe.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Error.h"
#include "Platform/Mutex.h"

namespace korvel {

class DispatchQueue;

// Why a password was not stored; the description is the store's own message.
namespace KeychainError {
inline constexpr const char* Domain = "Keychain";
enum Code : long {
    StoreFailed = 1,   // the Secret Service refused or did not answer
    LookupFailed = 2,  // the Secret Service could not be asked
    Locked = 3,        // the item is in a locked collection: its password cannot be read now
    TimedOut = 4,      // the Secret Service did not answer in time
};
}  // namespace KeychainError

// A password, none when there is no item; an error when the store could not say.
struct PasswordLookup {
    std::optional<std::string> password;
    std::optional<Error> error;
};

class Keychain {
public:
    virtual ~Keychain() = default;
    // The password, or none when there is no item (or no store answers).
    virtual std::optional<std::string> password(const std::string& service, const std::string& account) = 0;
    // The password, telling a missing item from a store that could not answer or is locked.
    virtual PasswordLookup lookupPassword(const std::string& service, const std::string& account) {
        return {password(service, account), std::nullopt};
    }
    // Stores the password, replacing any item of that service and account; returns why it
    // was not stored, nothing when it was.
    virtual std::optional<Error> setPassword(const std::string& service, const std::string& account,
                                             const std::string& password) = 0;
    // Returns whether an item was deleted.
    virtual bool deletePassword(const std::string& service, const std::string& account) = 0;

    // The keychain the application uses: the Secret Service unless a test installed another.
    static std::shared_ptr<Keychain> shared();
    // The serial queue on which callers of the main thread run their keychain calls: off
    // the main thread, and in the order they were made (a store is never overtaken by the
    // delete of a logout that follows it).
    static std::shared_ptr<DispatchQueue> queue();
    static void setSharedInstanceForTesting(std::shared_ptr<Keychain> keychain);  // nullptr restores the system store
};

class SecretServiceKeychain : public Keychain {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};
    explicit SecretServiceKeychain(std::chrono::milliseconds timeout = kDefaultTimeout) : timeout_(timeout) {}

    std::optional<std::string> password(const std::string& service, const std::string& account) override;
    PasswordLookup lookupPassword(const std::string& service, const std::string& account) override;
    std::optional<Error> setPassword(const std::string& service, const std::string& account,
                                     const std::string& password) override;
    bool deletePassword(const std::string& service, const std::string& account) override;

private:
    const std::chrono::milliseconds timeout_;
};

class InMemoryKeychain : public Keychain {
public:
    std::optional<std::string> password(const std::string& service, const std::string& account) override;
    std::optional<Error> setPassword(const std::string& service, const std::string& account,
                                     const std::string& password) override;
    bool deletePassword(const std::string& service, const std::string& account) override;
    size_t count() const;

private:
    mutable Mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_ GUARDED_BY(mutex_);
};

}  // namespace korvel
