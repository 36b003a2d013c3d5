// korvel-probe settings: the folders the application uses on this machine and the
// preferences as the application reads them (registered defaults included).
#include <fmt/format.h>

#include "ProbeCommand.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"

using namespace korvel;

namespace {

// Prints the folders given by ApplicationHelper and then the preferences given by
// PreferenceController, as plain text lines and not as JSON. runSettings accepts no arguments, so
// even one extra word ends in the usage text. Switches are spelled out as yes or no, and optional
// strings go through a small helper that makes an unset value visible.
int runSettings(const std::vector<std::string>& args) {
    if (!args.empty()) {
        fmt::print(stderr, "usage: korvel-probe settings\n");
        return kProbeUsage;
    }
    using PC = PreferenceController;
    // The quotes keep two cases apart: a preference set to an empty string prints as "", one that
    // is not set as (none).
    auto text = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("(none)"); };
    fmt::print("application folder: {}\n", ApplicationHelper::applicationFilesDirectoryString());
    fmt::print("preferences file: {}\n", ApplicationHelper::preferencesFile().string());
    fmt::print("logs folder: {}\n", ApplicationHelper::logsDirectory().string());
    fmt::print("resources folder: {}\n", ApplicationHelper::resourcesDirectory().string());
    // The yes or no is printed in both cases; "(not chosen)" tells the reader that hasSetQuality
    // is false and the value was not picked by the user.
    fmt::print("QZPublishHD: {}{}\n", PC::publishHD() ? "yes" : "no", PC::hasSetQuality() ? "" : " (not chosen)");
    fmt::print("QZPublishAudio: {}\n", PC::publishAudio() ? "yes" : "no");
    fmt::print("QZServerAddress: {}\n", text(PC::serverAddress()));
    fmt::print("QZUserName: {}\n", text(PC::userName()));
    fmt::print("QZUserId: {}\n", text(PC::userId()));
    fmt::print("QZLastTeam: {}\n", text(PC::lastTeam()));
    fmt::print("QZLastGroup: {}\n", text(PC::lastGroup()));
    fmt::print("QZLastSessionId: {}\n", text(PC::sessionId()));
    return kProbeOk;
}

const ProbeCommandRegistration registration({"settings", "", runSettings, "folders and preferences as read"});

}  // namespace
