// korvel-probe crash-reports [--send URL] [--ca FILE]: the crash reports left in the state
// folder by earlier runs, and with --send, sends them to that HTTPS endpoint as the next
// start of the application would (reports the endpoint accepts are deleted).
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "Platform/CrashReporter.h"
#include "ProbeCommand.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"

using namespace korvel;

namespace {

// Lists the crash reports waiting in the logs folder and, when asked, sends them, printing one
// JSON object either way. All options are read into the configuration before the reporter is built
// from it. The pending list is taken before any sending, so it also names reports that the same
// run goes on to deliver. The delegate hands over the user's name and id from the preferences, or
// empty strings when unset, and no application log.
class PreferencesDelegate : public CrashReportDelegate {
public:
    std::string crashReportUserName() override { return PreferenceController::userName().value_or(""); }
    std::string crashReportUserId() override { return PreferenceController::userId().value_or(""); }
    std::optional<std::string> crashReportApplicationLog() override { return std::nullopt; }
};

int runCrashReports(const std::vector<std::string>& args) {
    CrashReporter::Config config;
    config.appIdentifier = KORVEL_CRASH_REPORT_APP_ID;
    config.appVersion = KORVEL_SHORT_VERSION;
    config.folder = ApplicationHelper::logsDirectory() / "Crash Reports";
    bool send = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // When --send or --ca comes last with no value, the length test fails and the usage
        // message follows, so args[++i] cannot read past the end.
        if (args[i] == "--send" && i + 1 < args.size()) {
            config.endpoint = args[++i];
            send = true;
        } else if (args[i] == "--ca" && i + 1 < args.size()) {
            config.http.caFile = args[++i];
        } else {
            fmt::print(stderr, "usage: korvel-probe crash-reports [--send URL] [--ca FILE]\n");
            return kProbeUsage;
        }
    }
    CrashReporter reporter(config);
    nlohmann::json out = nlohmann::json::object();
    out["folder"] = config.folder.string();
    out["pending"] = nlohmann::json::array();
    for (const auto& path : reporter.pendingReports()) out["pending"].push_back(path.string());
    int status = kProbeOk;
    if (send) {
        PreferencesDelegate delegate;
        auto result = reporter.sendPendingReportsAndWait(delegate);
        out["sent"] = result.sent;
        out["kept"] = result.kept;
        // An error changes the exit status but not the shape of the output: the sent and kept
        // results are printed beside it.
        if (result.error) {
            out["error"] = result.error->text();
            status = kProbeFailed;
        }
    }
    printJson(out, 2);
    return status;
}

const ProbeCommandRegistration registration({"crash-reports", "[--send URL] [--ca FILE]", runCrashReports,
                                             "crash reports waiting in the state folder, and sending them"});

}  // namespace
