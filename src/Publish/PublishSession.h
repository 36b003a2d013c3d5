#pragma once
// How the publish pipeline answers a refused session (HTTP 401) from the video service: the
// service session, installed from above (SessionRenewer.h), forgets the token and starts one
// login, joined by every refusal that comes while it runs; the refused call is then repeated
// as it would be after any failure.
//
// Thread-safety: both functions may be called from any thread.
#include "Platform/Error.h"

namespace korvel::PublishSession {

// Whether the service client's error is a reply with HTTP status 401.
bool isUnauthorized(const Error& error);

// Whether the service client's error is a reply with HTTP status 404 (the named record is
// not on the service).
bool isNotFound(const Error& error);

// Hands the refusal to the installed session (KorvelClient::renewSessionAfterUnauthorized);
// its outcome is not awaited: the refused call is repeated on its own schedule.
void renewAfterUnauthorized();

}  // namespace korvel::PublishSession
