#pragma once
// What the login flow asks of the login sheet. The sheet's window controller implements
// it; tests drive the flow through a fake.
#include <functional>
#include <optional>
#include <string>

#include "Platform/Error.h"

namespace korvel {

class LoginViewControllerInterface {
public:
    using LoginHandler = std::function<void(const std::string& username, const std::string& password)>;
    using CancelHandler = std::function<void()>;

    virtual ~LoginViewControllerInterface() = default;
    virtual bool isWindowVisible() const = 0;
    // Ends the sheet after a successful login.
    virtual void hideLoginScreen() = 0;
    // Ends the sheet after the coach cancelled (and cancels the project, when the sheet's
    // Cancel gives it up).
    virtual void cancelLoginScreen() = 0;
    // Whether the coach's Cancel gives the project up. A sheet the coach's own step asks for
    // does (the default): Cancel asks first. A sheet raised by work the coach did not ask for
    // (the log upload) only goes away on Cancel. Told before the sheet is shown.
    virtual void setCancelGivesUpProject(bool givesUp) { (void)givesUp; }
    // Shows the error; the sheet stays up and the Login button is enabled again.
    virtual void showError(const Error& error) = 0;
    virtual void setUsername(const std::optional<std::string>& username) = 0;
    // Shows the sheet; login runs for every press of Login, cancel when the coach confirms
    // the cancel. The handlers hold the login attempt alive while the sheet is up: a sheet
    // that goes away without a login or a cancel must drop them.
    virtual void showLoginScreenWithAction(LoginHandler login, CancelHandler cancel) = 0;
};

}  // namespace korvel
