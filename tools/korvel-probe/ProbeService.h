#pragma once
// The service options shared by the commands that talk to the video service:
//   --user NAME --password-file FILE   log in with these (the password never on the command line)
//   --service HOST:PORT                the service host of this run (default: the preference)
// KORVEL_SERVICE_CA_FILE names an extra CA to trust. The session token stays in memory.
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace korvel {

struct ProbeServiceOptions {
    std::optional<std::string> user, passwordFile, service;
    // Takes the service options out of args; false on a malformed one.
    bool parse(std::vector<std::string>& args);
};

// Installs the shared client (for --service) and logs in, pumping the main queue.
std::optional<Error> probeConnectService(const ProbeServiceOptions& options);

}  // namespace korvel
