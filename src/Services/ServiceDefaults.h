#pragma once
// The application's defaults behind the login.
#include <memory>

class LoginEnvironment;

namespace serviceDefaults {
// The preferences and the network monitor.
std::shared_ptr<LoginEnvironment> makeLoginEnvironment();
}  // namespace serviceDefaults
