#include "Publish/PublishSession.h"

#include <atomic>

#include "Platform/Dispatch.h"
#include "Services/LoginAction.h"
#include "Utils/KorvelClient.h"

namespace korvel::PublishSession {

namespace {
std::atomic<bool> loginInFlight{false};
}

bool isUnauthorized(const Error& error) {
    if (error.domain != KorvelClientError::Domain || error.code != KorvelClientError::BadStatus) return false;
    const Value* status = error.userInfo.find("statusCode");
    auto code = status ? status->asInt() : std::nullopt;
    return code && *code == 401;
}

void renewAfterUnauthorized() {
    KorvelClient::sharedInstance()->setAccessToken(std::nullopt);
    if (loginInFlight.exchange(true)) return;
    DispatchQueue::main()->async([] {
        LoginAction::action()->doLogin().then([](const Nothing&) { loginInFlight = false; },
                                              [](const Error&) { loginInFlight = false; });
    });
}

bool loginInFlightForTesting() { return loginInFlight.load(); }

}  // namespace korvel::PublishSession
