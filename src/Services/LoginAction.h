#pragma once
// One login attempt: makes sure a session with the service exists.
//
// doLogin tries, in turn, the token the client already holds, the stored credentials
// (the user name of the preferences and the keychain's password) and finally the login
// sheet, where only a coach or administrator gets in. Everything runs on the main thread;
// the promise's handlers run on the main queue.
//
// The token of a successful login goes to the service session installed in the client
// (SessionRenewer.h) with the session's epoch read when the login request went out, and the
// session decides whether to keep it. Without a session (the login's own tests) the token
// goes to the client as it is. A stored password that the service refuses (HTTP 401) leads
// to the sheet, as no stored password does.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Promise.h"
#include "ServiceRecords/UserDto.h"
#include "Services/LoginViewControllerInterface.h"

namespace korvel {

namespace LoginActionError {
inline constexpr const char* Domain = "LoginActionError";
inline constexpr long SheetAlreadyShown = 201;  // started automatically while this action's sheet is up
inline constexpr long NoStoredCredentials = 203;
inline constexpr long Cancelled = 204;
inline constexpr long NotCoach = 206;  // neither coach nor administrator on any team
}  // namespace LoginActionError

namespace LoginViewControllerError {
inline constexpr const char* Domain = "LoginViewControllerError";
inline constexpr long InvalidCredentials = 0;
inline constexpr long NotCoach = 1;
inline constexpr long NoConnection = 2;
}  // namespace LoginViewControllerError

class LoginAction : public std::enable_shared_from_this<LoginAction> {
public:
    using ControllerFactory = std::function<std::shared_ptr<LoginViewControllerInterface>()>;

    // Every action gets a new sheet controller from the factory the application installs.
    // Without one (a tool without screens), the sheet cancels at once.
    static void setControllerFactory(ControllerFactory factory);

    static std::shared_ptr<LoginAction> action();
    static std::shared_ptr<LoginAction> actionInitiatedByUser();
    static std::shared_ptr<LoginAction>
    initWithLoginViewController(std::shared_ptr<LoginViewControllerInterface> controller);
    std::shared_ptr<LoginAction> setInitiatedByUser(bool initiated);
    // Without the stored credentials, doLogin goes from the token to the sheet (the stored
    // user name filled in): for a session that the stored credentials' login already failed.
    std::shared_ptr<LoginAction> setUsesStoredCredentials(bool uses);
    // For work the coach did not ask for (the log upload): the sheet's Cancel only takes the
    // sheet away and gives the project up no more. Told the sheet at once, also while it is up.
    std::shared_ptr<LoginAction> setRaisedInBackground(bool inBackground);
    bool isUserInitiated() const { return userInitiated_; }

    Promise<Nothing> doLogin();

    // The steps of doLogin.
    bool isAlreadyLoggedIn() const;
    bool hasBeenTriggeredAutomatically() const;
    Promise<UserDto> loginWithStoredCredentials();
    void readStoredCredentials();
    bool hasStoredCredentials() const;
    Promise<UserDto> loginWithUsername(const std::optional<std::string>& username,
                                       const std::optional<std::string>& password);
    static bool shouldLoginWithUI(const Error& error);
    void doLoginWithUI(const Promise<Nothing>::Resolver& resolver, std::function<void()> successStep);
    Promise<Nothing> loginWithUI();
    void prepareLoginViewController();
    // Keeps the user at once and stores the password on the keychain's queue, then hands the
    // token to the session with `sessionEpoch` (read when the login request went out); after
    // a logout since then nothing is kept at all. `stored` runs on the main queue once the
    // store has been tried (or skipped).
    void persistLoginResult(const UserDto& user, const std::string& username, const std::string& password,
                            uint64_t sessionEpoch, std::function<void()> stored = {});
    static Error convertToViewError(const Error& error);

    const std::shared_ptr<LoginViewControllerInterface>& controller() const { return controller_; }
    const std::optional<std::string>& username() const { return username_; }
    const std::optional<std::string>& password() const { return password_; }

    explicit LoginAction(std::shared_ptr<LoginViewControllerInterface> controller);

private:
    // Overwrites the password read from the keychain once the login has it.
    void wipePassword();
    std::shared_ptr<LoginViewControllerInterface> controller_;
    bool userInitiated_ = false;
    bool usesStoredCredentials_ = true;
    bool raisedInBackground_ = false;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
    uint64_t storedLoginEpoch_ = 0;  // the session's epoch when the stored login went out
};

}  // namespace korvel
