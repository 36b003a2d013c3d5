#pragma once
// How the publish pipeline answers a refused session (HTTP 401) from the video service: the
// client's token is cleared and one login is started, never two at once; the refused call is
// then repeated as it would be after any failure.
//
// Thread-safety: renewAfterUnauthorized() may be called from any thread; the login itself is
// started on the main queue.
#include "Platform/Error.h"

namespace korvel::PublishSession {

// Whether the service client's error is a reply with HTTP status 401.
bool isUnauthorized(const Error& error);

// Clears the shared client's session token and, unless a login started here is still under
// way, starts LoginAction's doLogin on the main queue (its outcome is not awaited).
void renewAfterUnauthorized();

// Whether a login started by renewAfterUnauthorized() has not yet settled (tests).
bool loginInFlightForTesting();

}  // namespace korvel::PublishSession
