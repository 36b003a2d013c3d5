#include "Services/LoginAction.h"

#include <cstring>

#include "Platform/Dispatch.h"
#include "Platform/Keychain.h"
#include "Platform/Mutex.h"
#include "Services/LoginEnvironment.h"
#include "Services/LoginNotices.h"
#include "Services/LoginService.h"
#include "Utils/KorvelClient.h"

namespace korvel {

namespace {

Mutex factoryMutex;
LoginAction::ControllerFactory controllerFactory GUARDED_BY(factoryMutex);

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

uint64_t currentSessionEpoch() {
    auto session = KorvelClient::sessionRenewer();
    return session ? session->sessionEpoch() : 0;
}

void keepLoginToken(uint64_t epoch, SessionRenewer::LoginKind kind, const std::optional<std::string>& token) {
    if (auto session = KorvelClient::sessionRenewer()) {
        session->keepToken(epoch, kind, token);
        return;
    }
    KorvelClient::sharedInstance()->setAccessToken(token);
}

// The service refuses a login's user name and password with HTTP 401.
bool credentialsRefused(const Error& error) {
    const Value* status =
        error.is(KorvelClientError::Domain, KorvelClientError::BadStatus) ? error.userInfo.find("statusCode") : nullptr;
    return status && status->asInt() == 401;
}

std::shared_ptr<LoginViewControllerInterface> newController() {
    MutexLock lock(factoryMutex);
    if (controllerFactory) return controllerFactory();
    return std::make_shared<NoScreenLoginController>();
}

}  // namespace

void LoginAction::setControllerFactory(ControllerFactory factory) {
    MutexLock lock(factoryMutex);
    controllerFactory = std::move(factory);
}

LoginAction::LoginAction(std::shared_ptr<LoginViewControllerInterface> controller)
    : controller_(std::move(controller)) {}

std::shared_ptr<LoginAction> LoginAction::action() { return initWithLoginViewController(newController()); }

std::shared_ptr<LoginAction> LoginAction::actionInitiatedByUser() { return action()->setInitiatedByUser(true); }

std::shared_ptr<LoginAction>
LoginAction::initWithLoginViewController(std::shared_ptr<LoginViewControllerInterface> controller) {
    return std::make_shared<LoginAction>(std::move(controller));
}

std::shared_ptr<LoginAction> LoginAction::setUsesStoredCredentials(bool uses) {
    usesStoredCredentials_ = uses;
    return shared_from_this();
}

std::shared_ptr<LoginAction> LoginAction::setRaisedInBackground(bool inBackground) {
    raisedInBackground_ = inBackground;
    controller_->setCancelGivesUpProject(!inBackground);
    return shared_from_this();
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
        if (!self->usesStoredCredentials_) {
            self->username_ = LoginEnvironment::shared()->userName();
            self->doLoginWithUI(resolver, successStep);
            return;
        }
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
                // A login with stored credentials stores nothing; its token is the session.
                keepLoginToken(self->storedLoginEpoch_, SessionRenewer::LoginKind::StoredCredentials, user.token());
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
    auto self = shared_from_this();
    auto username = LoginEnvironment::shared()->userName();
    return Promise<UserDto>([self, username](const Promise<UserDto>::Resolver& resolver) {
        // The Secret Service may be slow or hung: it is asked on a background queue, and the
        // login goes on on the main queue. A store that could not answer (locked, timed out)
        // is logged by the keychain and reads as no stored credentials: the sheet asks.
        Keychain::queue()->async([self, username, resolver] {
            PasswordLookup lookup;
            if (username) lookup = Keychain::shared()->lookupPassword(kKeychainServiceName, *username);
            auto password = std::make_shared<std::optional<std::string>>(std::move(lookup.password));
            DispatchQueue::main()->async([self, username, password, resolver] {
                self->username_ = username;
                self->password_ = std::move(*password);
                if (!self->hasStoredCredentials()) {
                    self->wipePassword();
                    resolver.reject(Error(LoginActionError::Domain, LoginActionError::NoStoredCredentials,
                                          "No stored credentials."));
                    return;
                }
                self->storedLoginEpoch_ = currentSessionEpoch();
                self->loginWithUsername(self->username_, self->password_)
                    .then([resolver](const UserDto& u) { resolver.fulfill(u); },
                          [resolver](const Error& e) { resolver.reject(e); });
                // The request holds its own copy (wiped when it ends); this one is done.
                self->wipePassword();
            });
        });
    });
}

void LoginAction::wipePassword() {
    if (password_) explicit_bzero(password_->data(), password_->size());
    password_.reset();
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
    // A stored password the service refuses is as good as none: the coach types it again.
    return error.code == LoginActionError::NoStoredCredentials || error.code == LoginServiceError::NoUserRecord ||
           credentialsRefused(error);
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
        self->controller_->setCancelGivesUpProject(!self->raisedInBackground_);
        std::weak_ptr<LoginAction> weak = self;
        self->controller_->showLoginScreenWithAction(
            // The sheet holds the handlers and the action holds the sheet: the handlers keep
            // the action only weakly.
            [weak, sheetResolver](const std::string& username, const std::string& password) {
                auto action = weak.lock();
                if (!action) return;
                const uint64_t epoch = currentSessionEpoch();
                action->loginWithUsername(username, password)
                    .then(
                        [action, sheetResolver, username, password, epoch](const UserDto& u) {
                            if (u.isCoach()) {
                                action->persistLoginResult(u, username, password, epoch,
                                                           [sheetResolver] { sheetResolver.fulfill({}); });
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

void LoginAction::persistLoginResult(const UserDto& user, const std::string& username, const std::string& password,
                                     uint64_t sessionEpoch, std::function<void()> stored) {
    // A logout after the request went out ended the session this login was for: the coach
    // asked to be forgotten, so nothing of it is kept.
    if (currentSessionEpoch() != sessionEpoch) {
        if (stored) DispatchQueue::main()->async(std::move(stored));
        return;
    }
    auto env = LoginEnvironment::shared();
    env->setUserName(username);
    env->setUserId(user.userId());
    // Stored on the keychain's queue (the Secret Service may be slow); a failed store is
    // logged by the keychain and the login goes on: the coach is asked again next time.
    // The token follows the store.
    Keychain::queue()->async([username, pw = std::string(password), token = user.token(), sessionEpoch,
                              stored = std::move(stored)]() mutable {
        Keychain::shared()->setPassword(kKeychainServiceName, username, pw);
        explicit_bzero(pw.data(), pw.size());
        DispatchQueue::main()->async([token = std::move(token), sessionEpoch, stored = std::move(stored)] {
            // The token first: whoever hears of the login (the organise screen loads the
            // teams) calls the service at once, and those calls must carry it.
            keepLoginToken(sessionEpoch, SessionRenewer::LoginKind::Sheet, token);
            LoginNotices::post(LoginNotices::UserLoginInfoStored{});
            KorvelClient::sharedInstance()->uploadLogFile();
            if (stored) stored();
        });
    });
}

Error LoginAction::convertToViewError(const Error& error) {
    if (credentialsRefused(error))
        return Error(LoginViewControllerError::Domain, LoginViewControllerError::InvalidCredentials,
                     "Invalid username and/or password");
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
