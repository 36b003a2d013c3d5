// The service connection of the probe commands.
#include "ProbeService.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "Data/KorvelCoreData.h"
#include "Platform/Reachability.h"
#include "Platform/RunLoop.h"
#include "Platform/S3Client.h"
#include "Utils/KorvelClient.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/PreferenceController.h"
#include "Workflow/ServiceSession.h"

namespace korvel {

// Options it doesn't know are kept in their order, so {"--data", "d", "--user", "u",
// "--password-file", "f"} leaves {"--data", "d"} for the command's own parsing. When an option
// lacks its value, the early return leaves args as it was.
bool ProbeServiceOptions::parse(std::vector<std::string>& args) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        // Moves i onto the value as well, so the loop never reads a value as an option of its own.
        auto take = [&](std::optional<std::string>& slot) {
            if (i + 1 >= args.size()) return false;
            slot = args[++i];
            return true;
        };
        if (args[i] == "--user") {
            if (!take(user)) return false;
        } else if (args[i] == "--password-file") {
            if (!take(passwordFile)) return false;
        } else if (args[i] == "--service") {
            if (!take(service)) return false;
        } else {
            rest.push_back(args[i]);
        }
    }
    args = rest;
    // Both or neither: probeConnectService dereferences passwordFile as soon as user is set.
    return user.has_value() == passwordFile.has_value();
}

std::optional<Error> probeConnectService(const ProbeServiceOptions& options) {
    using namespace std::chrono_literals;
    if (options.service) {
        HttpClientConfig config;
        if (const char* ca = std::getenv("KORVEL_SERVICE_CA_FILE"); ca && *ca)
            config.caFile = std::filesystem::path(ca);
        KorvelClient::setSharedInstanceForTesting(std::make_shared<KorvelClient>(*options.service, config));
    }
    auto session = ServiceSession::current();
    std::optional<Error> error;
    bool done = false;
    // Either outcome sets done, which ends the wait below. Only a failure fills error, so an empty
    // result means the login succeeded.
    auto settle = [&](const Promise<Nothing>& login) {
        login.then([&](const Nothing&) { done = true; },
                   [&](const Error& e) {
                       error = e;
                       done = true;
                   });
    };
    if (options.user) {
        std::optional<std::string> read = probeReadPasswordFile(*options.passwordFile);
        if (!read) return Error("korvel-probe", 1, "cannot read the password file");
        // A reference, not a copy, so that the wipe below clears the very buffer the file was read
        // into.
        std::string& password = *read;
        settle(session->loginWithCredentials(*options.user, password));
        // The request holds its own copy (wiped when it ends); this one is no longer needed.
        explicit_bzero(password.data(), password.size());
    } else {
        settle(session->ensureSession());
    }
    if (!RunLoop::runUntil([&] { return done; }, 120s)) return Error("korvel-probe", 1, "no reply in time");
    return error;
}

std::optional<std::string> probeReadPasswordFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Only line endings are cut from the end: "abc \r\n" becomes "abc " with its space kept. An
    // empty file gives an empty string, not nullopt.
    std::string password((std::istreambuf_iterator<char>(in)), {});
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    return password;
}

bool probeOpenDataFolder(const std::string& folder, const char* command) {
    // Set before the preferences are reloaded and the store is opened, so that both look under
    // this folder; the final 1 replaces values already in the environment.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::setenv(var, folder.c_str(), 1);
    PreferenceController::reload();
    PreferenceController::registerStandardDefaults();
    const std::string storageHost = S3Endpoint::fromEnvironment().host;
    // The host is captured by value because the factory can be called after this function has
    // returned.
    NetworkMonitor::setSharedSourceFactory([storageHost] { return Reachability::createForHost(storageHost); });
    if (!KorvelCoreData::sharedInstance()->hasStore()) {
        fmt::print(stderr, "korvel-probe {}: the project store could not be opened\n", command);
        return false;
    }
    return true;
}

}  // namespace korvel
