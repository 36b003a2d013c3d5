#include "Workflow/ServiceSession.h"

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "ServiceRecords/UserDto.h"
#include "Services/LoginAction.h"
#include "Services/LoginService.h"
#include "Utils/KorvelClient.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {

Error sessionEnded() {
    return Error(ServiceSessionError::Domain, ServiceSessionError::Ended, "The session ended during the login.");
}

}  // namespace

std::shared_ptr<ServiceSession> ServiceSession::install() {
    auto session = std::make_shared<ServiceSession>();
    KorvelClient::setSessionRenewer(session);
    return session;
}

std::shared_ptr<ServiceSession> ServiceSession::current() {
    if (auto installed = std::dynamic_pointer_cast<ServiceSession>(KorvelClient::sessionRenewer())) return installed;
    return std::make_shared<ServiceSession>();
}

Promise<Nothing> ServiceSession::ensureSession() { return ensureSessionJoining(Start::JoinUnderWay); }

Promise<Nothing> ServiceSession::ensureSessionInBackground() { return ensureSessionJoining(Start::JoinInBackground); }

Promise<Nothing> ServiceSession::ensureSessionJoining(Start how) {
    // A token held is a session; a login under way is joined, so a refusal that cleared the
    // token meanwhile is answered by that one login.
    if (KorvelClient::sharedInstance()->accessToken()) return Promise<Nothing>::fulfilled({});
    return startOrJoinLogin(how, false);
}

Promise<Nothing> ServiceSession::renewAfterUnauthorized() {
    KorvelClient::sharedInstance()->setAccessToken(std::nullopt);
    return startOrJoinLogin(Start::JoinUnderWay, true);
}

Promise<Nothing> ServiceSession::loginInitiatedByUser() { return startOrJoinLogin(Start::OwnInitiatedByUser, false); }

Promise<Nothing> ServiceSession::startOrJoinLogin(Start how, bool renewal) {
    std::optional<Promise<Nothing>::Resolver> resolver;
    Promise<Nothing> promise([&](const Promise<Nothing>::Resolver& r) { resolver = r; });
    uint64_t id = 0, epoch = 0;
    bool askCoach = false;
    {
        MutexLock lock(mutex_);
        // A login the coach asked for replaces the one under way as the one to join; that one
        // settles its own waiters (its settling leaves the newer login in place).
        if (inFlight_ && how != Start::OwnInitiatedByUser) {
            // A step of the coach's (not a refused upload's renewal) now waits on it too:
            // its sheet is the coach's from here on.
            if (how == Start::JoinUnderWay && !renewal && inFlight_->inBackground) {
                inFlight_->inBackground = false;
                DispatchQueue::main()->async([action = inFlight_->action] {
                    if (auto a = action.lock()) a->setRaisedInBackground(false);
                });
            }
            return inFlight_->promise;
        }
        id = ++lastLoginId_;
        epoch = epoch_;
        inFlight_ = Login{id, epoch, renewal, promise, how == Start::JoinInBackground, {}};
        // The stored credentials had their one fresh login and the service refused its
        // session as well: logging in with them again would only be refused again.
        askCoach = renewal && tokenFromStoredRenewal_;
    }
    std::weak_ptr<ServiceSession> weak = weak_from_this();
    const bool initiatedByUser = how == Start::OwnInitiatedByUser;
    auto start = [weak, id, epoch, initiatedByUser, askCoach, resolver = *resolver] {
        auto self = weak.lock();
        if (!self) {
            resolver.reject(sessionEnded());
            return;
        }
        // The login's outcome comes back on the main queue; the session may be gone by then.
        auto action = initiatedByUser ? LoginAction::actionInitiatedByUser() : LoginAction::action();
        bool inBackground = false;
        {
            MutexLock lock(self->mutex_);
            if (self->inFlight_ && self->inFlight_->id == id) {
                self->inFlight_->action = action;
                inBackground = self->inFlight_->inBackground;
            }
        }
        self.reset();
        action->setUsesStoredCredentials(!askCoach)
            ->setRaisedInBackground(inBackground)
            ->doLogin()
            .then(
                [weak, id, epoch, resolver](const Nothing&) {
                    if (auto self = weak.lock())
                        self->loginSettled(id, epoch, std::nullopt, resolver);
                    else
                        resolver.reject(sessionEnded());
                },
                [weak, id, epoch, resolver](const Error& e) {
                    if (auto self = weak.lock())
                        self->loginSettled(id, epoch, e, resolver);
                    else
                        resolver.reject(e);
                });
    };
    // The login flow runs on the main thread; a refusal on an upload's thread hands it over.
    if (isMainThread())
        start();
    else
        DispatchQueue::main()->async(std::move(start));
    return promise;
}

void ServiceSession::loginSettled(uint64_t id, uint64_t epoch, const std::optional<Error>& failure,
                                  const Promise<Nothing>::Resolver& resolver) {
    bool ended = false;
    {
        MutexLock lock(mutex_);
        if (inFlight_ && inFlight_->id == id) inFlight_.reset();
        ended = epoch != epoch_;
    }
    if (ended)
        resolver.reject(sessionEnded());
    else if (failure)
        resolver.reject(*failure);
    else
        resolver.fulfill({});
}

uint64_t ServiceSession::sessionEpoch() const {
    MutexLock lock(mutex_);
    return epoch_;
}

std::optional<Error> ServiceSession::keepToken(uint64_t epoch, LoginKind kind,
                                               const std::optional<std::string>& token) {
    {
        MutexLock lock(mutex_);
        if (epoch != epoch_) {
            KLOG_INFO("{}", logNetwork("LoginAfterLogout", nullptr));
            return std::nullopt;
        }
        tokenFromStoredRenewal_ = kind == LoginKind::StoredCredentials && inFlight_ && inFlight_->renewal;
    }
    return KorvelClient::sharedInstance()->setAccessToken(token);
}

Promise<Nothing> ServiceSession::loginWithCredentials(const std::string& username, const std::string& password) {
    const uint64_t epoch = sessionEpoch();
    std::weak_ptr<ServiceSession> weak = weak_from_this();
    return Promise<Nothing>([&](const Promise<Nothing>::Resolver& resolver) {
        KorvelClient::sharedInstance()->login(
            username, password,
            [weak, epoch, resolver](const KorvelClient::TaskPtr&, const std::optional<Value>& reply) {
                const Dict* d = reply ? reply->asDict() : nullptr;
                auto self = weak.lock();
                if (!d) {
                    resolver.reject(Error(LoginServiceError::Domain, LoginServiceError::NoUserRecord,
                                          "the service answered without a user"));
                } else if (!self) {
                    resolver.reject(sessionEnded());
                } else if (auto refused =
                               self->keepToken(epoch, LoginKind::Sheet, UserDto::initWithDictionary(*d).token())) {
                    resolver.reject(*refused);
                } else {
                    resolver.fulfill({});
                }
            },
            [resolver](const KorvelClient::TaskPtr&, const Error& e) { resolver.reject(e); });
    });
}

void ServiceSession::forgetTokenForSheet() { KorvelClient::sharedInstance()->setAccessToken(std::nullopt); }

void ServiceSession::logout() {
    {
        MutexLock lock(mutex_);
        ++epoch_;
        tokenFromStoredRenewal_ = false;
        // The login under way belongs to the session that ended: a renewal after this one
        // starts its own.
        inFlight_.reset();
    }
    KorvelClient::sharedInstance()->setAccessToken(std::nullopt);
    LoginService::sharedInstance()->logout();
}

bool ServiceSession::loginInFlight() const {
    MutexLock lock(mutex_);
    return inFlight_.has_value();
}

}  // namespace korvel
