/*
 * Recognises the video service's 401 and 404 replies by the status code the client stores in its
 * error, and passes a refused session on to that client.
 */
#include "Publish/PublishSession.h"

#include "Utils/KorvelClient.h"

namespace korvel::PublishSession {

namespace {
bool hasStatus(const Error& error, int64_t wanted) {
    if (error.domain != KorvelClientError::Domain || error.code != KorvelClientError::BadStatus) return false;
    const Value* status = error.userInfo.find("statusCode");
    // A missing or non-integer status matches neither code.
    auto code = status ? status->asInt() : std::nullopt;
    return code && *code == wanted;
}
}  // namespace

bool isUnauthorized(const Error& error) { return hasStatus(error, 401); }

bool isNotFound(const Error& error) { return hasStatus(error, 404); }

void renewAfterUnauthorized() { KorvelClient::renewSessionAfterUnauthorized(); }

}  // namespace korvel::PublishSession
