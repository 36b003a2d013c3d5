#pragma once
// The process-wide login service: logs in through the repository and remembers the last
// user who logged in successfully.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Error.h"
#include "Platform/Mutex.h"
#include "ServiceRecords/UserDto.h"
#include "Services/LoginCredentialsRepository.h"
#include "Utils/Notifications.h"

namespace korvel {

namespace LoginServiceError {
inline constexpr const char* Domain = "LoginServiceError";
inline constexpr long NoUserRecord = 300;  // the login request succeeded without a reply object
}  // namespace LoginServiceError

class LoginService : public std::enable_shared_from_this<LoginService> {
public:
    static std::shared_ptr<LoginService> sharedInstance();
    // Tests start from a fresh service (nullptr: a new default one on the next call).
    static void setSharedInstanceForTesting(std::shared_ptr<LoginService> service);

    LoginService();

    void loginWithUsername(const std::optional<std::string>& username, const std::optional<std::string>& password,
                           std::function<void(const UserDto&)> success, std::function<void(const Error&)> error);
    // Forgets the stored user name and id, deletes the current user's keychain password and
    // posts LoginServiceUserLogoutNotification.
    void logout();

    std::optional<std::string> currentUser() const;
    LoginCredentialsRepository& credentialsRepository() { return repository_; }

private:
    LoginCredentialsRepository repository_;
    mutable Mutex mutex_;
    std::optional<std::string> currentUser_ GUARDED_BY(mutex_);
};

}  // namespace korvel
