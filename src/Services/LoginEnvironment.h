#pragma once
// The stored account facts the login reads and writes, and whether the network is up.
// The application's environment keeps them in the preferences and asks the network
// monitor; tests install their own.
#include <memory>
#include <optional>
#include <string>

namespace korvel {

class LoginEnvironment {
public:
    virtual ~LoginEnvironment() = default;
    virtual std::optional<std::string> userName() = 0;
    virtual void setUserName(const std::optional<std::string>& name) = 0;
    virtual std::optional<std::string> userId() = 0;
    virtual void setUserId(const std::optional<std::string>& id) = 0;
    virtual bool isNetworkReachable() = 0;

    static std::shared_ptr<LoginEnvironment> shared();
    // nullptr: the application's again.
    static void setSharedInstanceForTesting(std::shared_ptr<LoginEnvironment> environment);
};

// The keychain service under which the password is kept, with the user name as account.
inline constexpr const char* kKeychainServiceName = "Korvel Velmoor";

}  // namespace korvel
