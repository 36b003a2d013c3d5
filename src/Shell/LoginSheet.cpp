#include "Shell/LoginSheet.h"

#include <cstring>

#include "Platform/Dispatch.h"
#include "Platform/Keychain.h"
#include "Platform/Log.h"
#include "Services/LoginAction.h"
#include "Services/LoginEnvironment.h"
#include "Shell/SupportPages.h"
#include "Utils/PreferenceController.h"
#include "Utils/ProjectNotices.h"
#include "Utils/QZLogFormatter.h"
#include "Workflow/ServiceSession.h"

namespace korvel {

namespace {

void logWorkflowEvent(const char* event) { KLOG_INFO("{}", logWorkflow(event, Dict{})); }

void wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// The platform's plain presentation of an error: its description, or what it is when it
// has none.
AlertSpec standardErrorAlert(const Error& error) {
    std::string message = error.description;
    if (message.empty())
        message = "The operation couldn\u2019t be completed. (" + error.domain + " error " +
                  std::to_string(error.code) + ".)";
    return {AlertStyle::Warning, message, {}, {"OK"}};
}

}  // namespace

std::shared_ptr<LoginSheet> LoginSheet::make(std::shared_ptr<LoginSheetView> view, Seams seams) {
    return std::shared_ptr<LoginSheet>(new LoginSheet(std::move(view), std::move(seams)));
}

LoginSheet::LoginSheet(std::shared_ptr<LoginSheetView> view, Seams seams)
    : view_(std::move(view)), seams_(std::move(seams)) {
    if (!seams_.serverAddress) seams_.serverAddress = [] { return PreferenceController::serverAddress(); };
}

LoginSheet::~LoginSheet() = default;

AlertSpec LoginSheet::connectionErrorAlert() const {
    return {AlertStyle::Warning,
            "Sorry, there was a problem connecting to " + seams_.serverAddress().value_or(""),
            "Check your internet connection and firewall settings. We will automatically retry the request "
            "every few seconds. If you continue to have trouble please contact support: " +
                SupportPages::supportPage(),
            {"OK"}};
}

bool LoginSheet::alertShowHelp() { return seams_.urls && seams_.urls->openWebPage(SupportPages::firewallHelpPage()); }

AlertSpec LoginSheet::cancelAlert() {
    return {AlertStyle::Critical,
            "Cancel and Start Over",
            "If you cancel now, you will have to start over from the beginning.",
            {"Cancel & Start Over", "Continue"}};
}

AlertSpec LoginSheet::invalidLoginAlert(const std::string& text) {
    return {AlertStyle::Warning, "Invalid login", text, {"OK"}};
}

bool LoginSheet::isWindowVisible() const { return view_->isSheetVisible(); }

void LoginSheet::setUsername(const std::optional<std::string>& username) {
    username_ = username;
    view_->setUsernameText(username.value_or(""));
}

void LoginSheet::showLoginScreenWithAction(LoginHandler login, CancelHandler cancel) {
    doAction_ = std::move(login);
    cancelAction_ = std::move(cancel);
    displaySheet();
}

void LoginSheet::displaySheet() {
    logWorkflowEvent("Asking for username and password");
    view_->clearPassword();
    ServiceSession::current()->forgetTokenForSheet();
    // The user name the sheet shows is the one whose password is forgotten: the field's,
    // which starts as the stored one.
    std::string shown = view_->usernameText();
    if (!shown.empty()) {
        // On the keychain's queue, so a store of a login that follows is never overtaken.
        Keychain::queue()->async([shown] { Keychain::shared()->deletePassword(kKeychainServiceName, shown); });
    }
    view_->beginSheet();
}

void LoginSheet::login() {
    logWorkflowEvent("Attempting to log in");
    view_->setLoginEnabled(false);
    if (!doAction_) {
        view_->setLoginEnabled(true);
        return;
    }
    std::string username = view_->usernameText();
    std::string password = view_->passwordText();
    // A copy: the handler may end the sheet, which drops the stored one.
    auto handler = doAction_;
    handler(username, password);
    wipe(password);
}

void LoginSheet::cancelLogin() {
    if (!cancelGivesUpProject_) {
        // A copy: the handler ends the sheet, which drops the stored one.
        if (auto cancel = cancelAction_) cancel();
        return;
    }
    std::weak_ptr<LoginSheet> weak = weak_from_this();
    view_->sheetAlerts().runAlert(cancelAlert(), [weak](int button) {
        auto self = weak.lock();
        if (!self || button != 0) return;  // "Continue" leaves the sheet as it was
        if (auto cancel = self->cancelAction_) cancel();
    });
}

void LoginSheet::hideLoginScreen() {
    view_->endSheet(kLoginReturnCode);
    view_->clearPassword();
    dropHandlers();
}

void LoginSheet::cancelLoginScreen() {
    view_->endSheet(kCancelReturnCode);
    view_->clearPassword();
    dropHandlers();
    if (cancelGivesUpProject_) ProjectNotices::post(ProjectNotices::ProjectDidCancel{});
}

void LoginSheet::dropHandlers() {
    doAction_ = nullptr;
    cancelAction_ = nullptr;
}

void LoginSheet::showError(const Error& error) {
    // The sheet's own errors are those the login flow made for it; an error of another
    // component that shares a code number is shown as what it is.
    const bool sheetError = error.domain == LoginViewControllerError::Domain;
    if (sheetError && error.code == LoginViewControllerError::InvalidCredentials) {
        logWorkflowEvent("Invalid username and/or password");
        showLoginAlert("Invalid username and/or password");
    } else if (sheetError && error.code == LoginViewControllerError::NotCoach) {
        logWorkflowEvent("User must be a coach and/or administrator");
        showLoginAlert("User must be a coach and/or administrator");
    } else if (sheetError && error.code == LoginViewControllerError::NoConnection) {
        logWorkflowEvent("No internet alert shown");
        std::weak_ptr<LoginSheet> weak = weak_from_this();
        view_->sheetAlerts().runAlertWithHelp(
            connectionErrorAlert(),
            [weak] {
                if (auto self = weak.lock()) self->alertShowHelp();
            },
            [](int) {});
    } else {
        view_->sheetAlerts().showSheet(standardErrorAlert(error));
    }
    view_->setLoginEnabled(true);
}

void LoginSheet::showLoginAlert(const std::string& text) {
    if (view_->isSheetVisible())
        view_->sheetAlerts().showSheet(invalidLoginAlert(text));
    else
        displaySheet();
}

void LoginSheet::logout() {
    logWorkflowEvent("Logout");
    ServiceSession::current()->logout();
}

}  // namespace korvel
