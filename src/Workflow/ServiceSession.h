#pragma once
// The one owner of the session token's life: who may clear it, when a login's token is kept,
// and how a refused session is renewed.
//
// - A refused session (HTTP 401, from any thread): the token is forgotten and one login is
//   started (LoginAction's doLogin: the stored credentials, then the sheet). Every refusal or
//   ensureSession while that login runs joins it, and all of them settle with its outcome,
//   so five uploads refused together start one login, not five.
// - A login's token is kept only when no logout came between its request and its reply: a
//   logout moves the session's epoch on and releases the login in flight, whose waiters are
//   then rejected with ServiceSessionError::Ended. Every login keeps its token, the stored
//   credentials' as well as the sheet's.
// - Never a loop of logins: a refusal brings one fresh login with the stored credentials; if
//   the service refuses those (or then the session they brought), the sheet asks the coach,
//   once, and every refusal meanwhile waits on it.
// - The token is cleared only here: a refused session, the login sheet being shown (the
//   coach types the password again), and the logout of Switch User.
//
// The application and the probe install one session at start-up (install()); the client,
// the login flow and the publish pipeline reach it through SessionRenewer, the screens
// through current().
//
// Thread-safety: renewAfterUnauthorized and sessionEpoch may be called on any thread, the
// rest on the main thread; the state they share is under a mutex. Promises settle on the
// main queue. The login's callbacks hold the session weakly; a session that is gone rejects
// its waiters.
#include <memory>
#include <optional>
#include <string>

#include "Platform/Mutex.h"
#include "Utils/SessionRenewer.h"

namespace korvel {

class LoginAction;

namespace ServiceSessionError {
inline constexpr const char* Domain = "ServiceSession";
inline constexpr long Ended = 1;  // a logout ended the session while its login ran
}  // namespace ServiceSessionError

class ServiceSession : public SessionRenewer, public std::enable_shared_from_this<ServiceSession> {
public:
    // A new session, installed as the client's renewer (replacing any before it).
    static std::shared_ptr<ServiceSession> install();
    // The installed session; without one (a screen tested alone) a session of its own that
    // nothing else shares, which clears the token all the same.
    static std::shared_ptr<ServiceSession> current();

    ServiceSession() = default;

    // SessionRenewer
    Promise<Nothing> ensureSession() override;
    Promise<Nothing> ensureSessionInBackground() override;
    Promise<Nothing> renewAfterUnauthorized() override;
    uint64_t sessionEpoch() const override;
    std::optional<Error> keepToken(uint64_t epoch, LoginKind kind, const std::optional<std::string>& token) override;

    // A login with credentials the caller holds (the probe's --user): nothing is stored, and
    // the token is kept as a login through the sheet's would be. Rejected with the request's
    // error, "LoginServiceError" 300 for a reply without a user, or the refused token's error.
    Promise<Nothing> loginWithCredentials(const std::string& username, const std::string& password);

    // The login sheet is shown: the coach types the password again, so the token goes.
    void forgetTokenForSheet();
    // Switch User: the token, the stored user and the current user's keychain password go,
    // and a login under way keeps nothing.
    void logout();

    // Switch User's login, after logout(): a login of its own that never joins one under way
    // and shows the sheet even while another login's sheet is up. Refusals and ensureSession
    // from then on join it.
    Promise<Nothing> loginInitiatedByUser();

    bool loginInFlight() const;

private:
    struct Login {
        uint64_t id;
        uint64_t epoch;
        bool renewal;
        Promise<Nothing> promise;
        // Started for work the coach did not ask for, and not joined by a step of theirs since.
        bool inBackground = false;
        std::weak_ptr<LoginAction> action;  // once the login has started
    };
    // JoinInBackground: as JoinUnderWay, for work the coach did not ask for; the sheet of a
    // login it starts gives nothing up on Cancel, until a step of the coach's joins it.
    enum class Start { JoinUnderWay, JoinInBackground, OwnInitiatedByUser };
    // A session at hand, or a login started or joined `how` (never the coach's own).
    Promise<Nothing> ensureSessionJoining(Start how);
    // A renewal (after a refusal) asks the coach when the refused token was a renewal's own.
    Promise<Nothing> startOrJoinLogin(Start how, bool renewal);
    void loginSettled(uint64_t id, uint64_t epoch, const std::optional<Error>& failure,
                      const Promise<Nothing>::Resolver& resolver);

    mutable Mutex mutex_;
    uint64_t epoch_ GUARDED_BY(mutex_) = 0;
    uint64_t lastLoginId_ GUARDED_BY(mutex_) = 0;
    std::optional<Login> inFlight_ GUARDED_BY(mutex_);
    // The token held came from a renewal's login with the stored credentials.
    bool tokenFromStoredRenewal_ GUARDED_BY(mutex_) = false;
};

}  // namespace korvel
