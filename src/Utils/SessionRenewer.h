#pragma once
// The session with the service as the layers below its owner see it. The owner of the
// session token's life lives above the client, the login flow and the publish pipeline, and
// installs itself in the client (KorvelClient::setSessionRenewer); they reach it only through
// this interface:
// - the client, when a call of its own needs a session (the log upload):
//   ensureSessionInBackground;
// - the publish pipeline, when the service refused a call with HTTP 401:
//   renewAfterUnauthorized, which forgets the token and starts at most one login, shared by
//   every caller that comes while it runs;
// - the login flow, which reads the session's epoch when a login request goes out and hands
//   the token of a successful login back with it: keepToken. A logout in between moves the
//   epoch on, so a reply that comes after the logout keeps nothing.
//
// Thread-safety and lifetime: renewAfterUnauthorized may be called on any thread; the
// others on the main thread. The client reads the installed renewer under a lock and holds
// its own reference for the call, so a renewer may be replaced at any time (the next call
// uses the new one). Promises settle on the main queue. Without a renewer (nothing installed
// it) no session can be made and the call that needed one is not made.
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Error.h"
#include "Platform/Promise.h"

namespace korvel {

class SessionRenewer {
public:
    // How a login came by its user.
    enum class LoginKind {
        Sheet,              // the coach typed the credentials (or a tool gave them)
        StoredCredentials,  // the stored user name and keychain password
    };

    virtual ~SessionRenewer() = default;
    // Fulfilled once a session with the service exists (the client then holds its token),
    // rejected when none could be made. Joins a login already under way.
    virtual Promise<Nothing> ensureSession() = 0;
    // As ensureSession, for work the coach did not ask for (the log upload): a login sheet
    // it raises goes away on the coach's Cancel and gives nothing up.
    virtual Promise<Nothing> ensureSessionInBackground() { return ensureSession(); }
    // The service refused a call with HTTP 401: the client's token is forgotten and a login is
    // started, unless one is under way, which this joins. Every caller's promise settles with
    // the outcome of that one login.
    virtual Promise<Nothing> renewAfterUnauthorized() = 0;
    // The session as it is now; a logout moves it on. Read when a login request goes out.
    virtual uint64_t sessionEpoch() const = 0;
    // A login whose request went out at `epoch` brought `token`: the session keeps it unless
    // a logout came since (and as its rule for the kind of login says). The error tells why
    // a token the session wanted to keep was refused.
    virtual std::optional<Error> keepToken(uint64_t epoch, LoginKind kind, const std::optional<std::string>& token) = 0;
};

}  // namespace korvel
