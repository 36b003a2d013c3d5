#pragma once
// How the service client gets a session when a call of its own needs one (the log upload):
// the client knows nothing of logins; the layer that owns the login installs a renewer.
//
// Thread-safety and lifetime: the client calls ensureSession on the main thread only, and
// reads the installed renewer under a lock, holding its own reference for the call, so a
// renewer may be replaced at any time (the next call uses the new one). The promise settles
// on the main queue. Without a renewer (nothing installed it) no session can be made and
// the call that needed one is not made.
#include "Platform/Promise.h"

namespace korvel {

class SessionRenewer {
public:
    virtual ~SessionRenewer() = default;
    // Fulfilled once a session with the service exists (the client then holds its token),
    // rejected when none could be made.
    virtual Promise<Nothing> ensureSession() = 0;
};

}  // namespace korvel
