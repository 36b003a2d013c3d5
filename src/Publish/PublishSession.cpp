#include "Publish/PublishSession.h"

#include "Utils/KorvelClient.h"

namespace korvel::PublishSession {

bool isUnauthorized(const Error& error) {
    if (error.domain != KorvelClientError::Domain || error.code != KorvelClientError::BadStatus) return false;
    const Value* status = error.userInfo.find("statusCode");
    auto code = status ? status->asInt() : std::nullopt;
    return code && *code == 401;
}

void renewAfterUnauthorized() { KorvelClient::renewSessionAfterUnauthorized(); }

}  // namespace korvel::PublishSession
