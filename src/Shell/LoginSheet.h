#pragma once
// The login sheet's logic, apart from its widgets: what the login flow asks of the sheet
// (LoginViewControllerInterface), the Login and Cancel buttons, the alerts for the login's
// errors, and the logout of the organise screen's switch-user.
//
// Every showing of the sheet forgets the session token and the keychain password of the user
// name it shows, so a coach who reaches the sheet types the password again; a login through
// the sheet stores it again (the login flow does that). The typed password is copied out of
// the field only for the login handler and wiped as soon as the handler has it.
//
// The sheet holds the login attempt's two handlers while it is up and drops them when it
// ends (login, cancel) or goes away, so the attempt is never kept alive by a closed sheet.
//
// Thread-safety: main thread only; the callbacks of alerts hold the sheet weakly.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Services/LoginViewControllerInterface.h"
#include "Shell/AppSeams.h"

namespace korvel {

// What the logic asks of the sheet's window.
class LoginSheetView {
public:
    virtual ~LoginSheetView() = default;
    // Slides the sheet over the main window and gives the user name field the focus.
    virtual void beginSheet() = 0;
    // Ends the sheet with its return code and takes its window off the screen.
    virtual void endSheet(int returnCode) = 0;
    virtual bool isSheetVisible() const = 0;
    virtual void setLoginEnabled(bool enabled) = 0;
    virtual void setUsernameText(const std::string& username) = 0;
    virtual std::string usernameText() const = 0;
    // The typed password; the caller wipes the copy.
    virtual std::string passwordText() const = 0;
    virtual void clearPassword() = 0;
    // The sheet's own alerts, over the sheet.
    virtual AlertPresenter& sheetAlerts() = 0;
};

class LoginSheet : public LoginViewControllerInterface, public std::enable_shared_from_this<LoginSheet> {
public:
    static constexpr int kLoginReturnCode = -1000;
    static constexpr int kCancelReturnCode = -1001;

    struct Seams {
        UrlOpener* urls = nullptr;
        // The service's web host, named in the connection alert.
        std::function<std::optional<std::string>()> serverAddress;
    };

    // The view's buttons reach the logic through login() and cancelLogin(); the view is
    // destroyed with the logic, and outlives every call the logic makes of it.
    static std::shared_ptr<LoginSheet> make(std::shared_ptr<LoginSheetView> view, Seams seams);
    ~LoginSheet() override;

    // LoginViewControllerInterface
    bool isWindowVisible() const override;
    void hideLoginScreen() override;
    void cancelLoginScreen() override;
    void setCancelGivesUpProject(bool givesUp) override { cancelGivesUpProject_ = givesUp; }
    void showError(const Error& error) override;
    void setUsername(const std::optional<std::string>& username) override;
    void showLoginScreenWithAction(LoginHandler login, CancelHandler cancel) override;

    // The Login button.
    void login();
    // The Cancel button (and Escape): asks before the project is given up; a sheet that gives
    // nothing up goes at once.
    void cancelLogin();

    // The connection alert's Help button: the firewall help page; whether it opened.
    bool alertShowHelp();

    // Forgets the session and the stored user (switch user).
    static void logout();

    bool holdsHandlers() const { return bool(doAction_) || bool(cancelAction_); }

    // The texts, as the coach reads them.
    AlertSpec connectionErrorAlert() const;
    static AlertSpec cancelAlert();
    static AlertSpec invalidLoginAlert(const std::string& text);

private:
    LoginSheet(std::shared_ptr<LoginSheetView> view, Seams seams);
    void displaySheet();
    void showLoginAlert(const std::string& text);
    void dropHandlers();

    std::shared_ptr<LoginSheetView> view_;
    Seams seams_;
    std::optional<std::string> username_;
    LoginHandler doAction_;
    CancelHandler cancelAction_;
    bool cancelGivesUpProject_ = true;
};

}  // namespace korvel
