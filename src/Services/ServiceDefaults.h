#pragma once
// The application's defaults behind the service client and the login.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class LoginEnvironment;

namespace serviceDefaults {
// The host (and port) of the server-address preference.
std::string serverAddress();
// An extra CA certificate to trust for the service, from KORVEL_SERVICE_CA_FILE (for a
// staging or test service); verification stays on either way.
std::optional<std::filesystem::path> extraCaFile();
// The preferences and the network monitor.
std::shared_ptr<LoginEnvironment> makeLoginEnvironment();
}  // namespace serviceDefaults
