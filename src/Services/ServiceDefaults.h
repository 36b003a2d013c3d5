#pragma once
// The application's defaults behind the login.
#include <memory>

namespace korvel {

class LoginEnvironment;

namespace serviceDefaults {
// The preferences and the network monitor.
std::shared_ptr<LoginEnvironment> makeLoginEnvironment();
}  // namespace serviceDefaults

}  // namespace korvel
