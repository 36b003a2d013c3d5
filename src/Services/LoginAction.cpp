#include "Services/LoginAction.h"

#include <mutex>

#include "Platform/Keychain.h"
#include "Services/LoginEnvironment.h"
#include "Services/LoginNotices.h"
#include "Services/LoginService.h"
#include "Utils/KorvelClient.h"

namespace korvel {

namespace {

std::mutex factoryMutex;
LoginAction::ControllerFactory controllerFactory;

// The sheet of a program without screens: there is nobody to ask, so it cancels.
class NoScreenLoginController : public LoginViewControllerInterface {
public:
    bool isWindowVisible() const override { return false; }
    void hideLoginScreen() override {}
    void cancelLoginScreen() override {}
    void showError(const Error&) override {}
    void setUsername(const std::optional<std::string>&) override {}
    void showLoginScreenWithAction(LoginHandler, CancelHandler cancel) override {
        if (cancel) cancel();
    }
};

// What the client asks for: one login attempt, as doLogin makes it.
class LoginSessionRenewer : public SessionRenewer {
public:
    Promise<Nothing> ensureSession() override { return LoginAction::action()->doLogin(); }
};

std::shared_ptr<LoginViewControllerInterface> newController() {
    std::lock_guard lock(factoryMutex);
    if (controllerFactory) return controllerFactory();
    return std::make_shared<NoScreenLoginController>();
}

}  // namespace

void LoginAction::setControllerFactory(ControllerFactory factory) {
    std::lock_guard lock(factoryMutex);
    controllerFactory = std::move(factory);
}

void LoginAction::installAsSessionRenewer() {
    KorvelClient::setSessionRenewer(std::make_shared<LoginSessionRenewer>());
}

LoginAction::LoginAction(std::shared_ptr<LoginViewControllerInterface> controller)
    : controller_(std::move(controller)) {}

std::shared_ptr<LoginAction> LoginAction::action() { return initWithLoginViewController(newController()); }

std::shared_ptr<LoginAction> LoginAction::actionInitiatedByUser() { return action()->setInitiatedByUser(true); }

std::shared_ptr<LoginAction>
LoginAction::initWithLoginViewController(std::shared_ptr<LoginViewControllerInterface> controller) {
    return std::make_shared<LoginAction>(std::move(controller));
}

std::shared_ptr<LoginAction> LoginAction::setInitiatedByUser(bool initiated) {
    userInitiated_ = initiated;
    return shared_from_this();
}

Promise<Nothing> LoginAction::doLogin() {
    auto self = shared_from_this();
    return Promise<Nothing>([self](const Promise<Nothing>::Resolver& resolver) {
        if (self->isAlreadyLoggedIn()) {
            resolver.fulfill({});
            return;
        }
        if (self->hasBeenTriggeredAutomatically()) {
            resolver.reject(Error(LoginActionError::Domain, LoginActionError::SheetAlreadyShown,
                                  "A login sheet is already shown."));
            return;
        }
        auto successStep = [self, resolver] {
            if (self->controller_->isWindowVisible()) self->controller_->hideLoginScreen();
            resolver.fulfill({});
        };
        self->loginWithStoredCredentials().then(
            [self, resolver, successStep](const UserDto& user) {
                // Stored credentials of a user who may not publish lead to the sheet, which
                // tells the coach why, as a login through the sheet would.
                if (!user.isCoach()) {
                    self->doLoginWithUI(resolver, successStep);
                    self->controller_->showError(
                        convertToViewError(Error(LoginActionError::Domain, LoginActionError::NotCoach)));
                    return;
                }
                // A login with stored credentials sets no token and stores nothing.
                successStep();
            },
            [self, resolver, successStep](const Error& e) {
                if (shouldLoginWithUI(e))
                    self->doLoginWithUI(resolver, successStep);
                else
                    resolver.reject(e);
            });
    });
}

bool LoginAction::isAlreadyLoggedIn() const { return KorvelClient::sharedInstance()->accessToken().has_value(); }

bool LoginAction::hasBeenTriggeredAutomatically() const { return controller_->isWindowVisible() && !userInitiated_; }

void LoginAction::readStoredCredentials() {
    username_ = LoginEnvironment::shared()->userName();
    password_ = username_ ? Keychain::shared()->password(kKeychainServiceName, *username_) : std::nullopt;
}

bool LoginAction::hasStoredCredentials() const {
    return username_ && !username_->empty() && password_ && !password_->empty();
}

Promise<UserDto> LoginAction::loginWithStoredCredentials() {
    readStoredCredentials();
    if (hasStoredCredentials()) return loginWithUsername(username_, password_);
    return Promise<UserDto>::rejected(
        Error(LoginActionError::Domain, LoginActionError::NoStoredCredentials, "No stored credentials."));
}

Promise<UserDto> LoginAction::loginWithUsername(const std::optional<std::string>& username,
                                                const std::optional<std::string>& password) {
    return Promise<UserDto>([&](const Promise<UserDto>::Resolver& resolver) {
        LoginService::sharedInstance()->loginWithUsername(
            username, password, [resolver](const UserDto& u) { resolver.fulfill(u); },
            [resolver](const Error& e) { resolver.reject(e); });
    });
}

bool LoginAction::shouldLoginWithUI(const Error& error) {
    return error.code == LoginActionError::NoStoredCredentials || error.code == LoginServiceError::NoUserRecord;
}

void LoginAction::doLoginWithUI(const Promise<Nothing>::Resolver& resolver, std::function<void()> successStep) {
    auto self = shared_from_this();
    loginWithUI().then([successStep](const Nothing&) { successStep(); },
                       [self, resolver](const Error& e) {
                           if (e.code == LoginActionError::Cancelled) {
                               self->controller_->cancelLoginScreen();
                               resolver.reject(e);
                           } else {
                               self->controller_->showError(convertToViewError(e));
                           }
                       });
}

Promise<Nothing> LoginAction::loginWithUI() {
    auto self = shared_from_this();
    return Promise<Nothing>([self](const Promise<Nothing>::Resolver& sheetResolver) {
        self->prepareLoginViewController();
        std::weak_ptr<LoginAction> weak = self;
        self->controller_->showLoginScreenWithAction(
            // The sheet holds the handlers and the action holds the sheet: the handlers keep
            // the action only weakly.
            [weak, sheetResolver](const std::string& username, const std::string& password) {
                auto action = weak.lock();
                if (!action) return;
                action->loginWithUsername(username, password)
                    .then(
                        [action, sheetResolver, username, password](const UserDto& u) {
                            if (u.isCoach()) {
                                action->persistLoginResult(u, username, password);
                                sheetResolver.fulfill({});
                            } else {
                                action->controller_->showError(
                                    convertToViewError(Error(LoginActionError::Domain, LoginActionError::NotCoach)));
                            }
                        },
                        [action](const Error& e) { action->controller_->showError(convertToViewError(e)); });
            },
            [sheetResolver] {
                sheetResolver.reject(
                    Error(LoginActionError::Domain, LoginActionError::Cancelled, "The login was cancelled."));
            });
    });
}

void LoginAction::prepareLoginViewController() { controller_->setUsername(username_); }

void LoginAction::persistLoginResult(const UserDto& user, const std::string& username, const std::string& password) {
    auto env = LoginEnvironment::shared();
    env->setUserName(username);
    env->setUserId(user.userId());
    Keychain::shared()->setPassword(kKeychainServiceName, username, password);
    LoginNotices::post(LoginNotices::UserLoginInfoStored{});
    auto client = KorvelClient::sharedInstance();
    client->setAccessToken(user.token());
    client->uploadLogFile();
}

Error LoginAction::convertToViewError(const Error& error) {
    switch (error.code) {
    case LoginServiceError::NoUserRecord:
        return Error(LoginViewControllerError::Domain, LoginViewControllerError::InvalidCredentials,
                     "Invalid username and/or password");
    case LoginActionError::NotCoach:
        return Error(LoginViewControllerError::Domain, LoginViewControllerError::NotCoach,
                     "User must be a coach and/or administrator");
    case LoginCredentialsRepositoryError::NoConnection:
        return Error(LoginViewControllerError::Domain, LoginViewControllerError::NoConnection,
                     "No internet connection");
    default: return error;
    }
}

}  // namespace korvel
