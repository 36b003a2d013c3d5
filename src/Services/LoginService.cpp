/*
 * Runs a login through the credentials repository and undoes it again on logout, for one service
 * instance shared by the process. A login reply arrives in a callback, which records the user name
 * under the instance's mutex before it tells the caller. Logout clears the login environment
 * first, then the keychain entry, and posts its notice last, so observers of the notice find both
 * steps done.
 */
#include "Services/LoginService.h"

#include "Platform/Dispatch.h"
#include "Platform/Keychain.h"
#include "Platform/Mutex.h"
#include "Services/LoginEnvironment.h"
#include "Services/LoginNotices.h"

namespace korvel {

namespace {
Mutex sharedMutex;
std::shared_ptr<LoginService> sharedService GUARDED_BY(sharedMutex);
}  // namespace

std::shared_ptr<LoginService> LoginService::sharedInstance() {
    MutexLock lock(sharedMutex);
    if (!sharedService) sharedService = std::make_shared<LoginService>();
    return sharedService;
}

// Passing null empties the slot, and the next sharedInstance() call fills it with a new service.
void LoginService::setSharedInstanceForTesting(std::shared_ptr<LoginService> service) {
    MutexLock lock(sharedMutex);
    sharedService = std::move(service);
}

LoginService::LoginService() = default;

void LoginService::loginWithUsername(const std::optional<std::string>& username,
                                     const std::optional<std::string>& password,
                                     std::function<void(const UserDto&)> success,
                                     std::function<void(const Error&)> error) {
    // The callback holds a shared_ptr to the service, so the service outlives a pending request.
    // shared_from_this() requires that a shared_ptr already owns the object.
    repository_.findUser(
        username, password,
        [self = shared_from_this(), username, success, error](const std::optional<UserDto>& user) {
            if (!user) {
                if (error)
                    error(Error(LoginServiceError::Domain, LoginServiceError::NoUserRecord,
                                "The service answered the login without a user."));
                return;
            }
            if (!success) return;
            {
                // The lock ends before success runs, so the handler may call currentUser() without
                // deadlock.
                MutexLock lock(self->mutex_);
                self->currentUser_ = username;
            }
            success(*user);
        },
        error);
}

void LoginService::logout() {
    auto env = LoginEnvironment::shared();
    env->setUserName(std::nullopt);
    env->setUserId(std::nullopt);
    // On the keychain's queue, after any store still pending; the wait is bounded by the
    // keychain's time-out.
    if (auto user = currentUser())
        Keychain::queue()->sync([user] { Keychain::shared()->deletePassword(kKeychainServiceName, *user); });
    LoginNotices::post(LoginNotices::UserLogout{});
}

std::optional<std::string> LoginService::currentUser() const {
    MutexLock lock(mutex_);
    return currentUser_;
}

}  // namespace korvel
