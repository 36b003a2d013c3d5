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

// The password file's text without its trailing line ending; nullopt when it cannot be read.
std::optional<std::string> probeReadPasswordFile(const std::string& path);

// Points the XDG folders at `folder`, loads its preferences, watches the storage host's
// reachability and opens the project store. False, said on stderr for `command`, when the store
// cannot be opened.
bool probeOpenDataFolder(const std::string& folder, const char* command);

}  // namespace korvel
