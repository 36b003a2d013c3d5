// korvel-probe speedtest: runs the upload speed test with credentials from the video
// service and prints {"averageSpeedKbps":X}; exits 1 after "Failed SpeedTest".
//
//   korvel-probe speedtest [--user NAME --password-file FILE] [--service HOST:PORT] --school S --team T
//
// KORVEL_S3_ENDPOINT and KORVEL_S3_CA_FILE choose the storage peer.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "ProbeCommand.h"
#include "ProbeService.h"
#include "Services/SpeedTestService.h"

using namespace korvel;

namespace {

// Logs in to the video service, runs one upload speed test for a school and team, and prints the
// mean speed as JSON. runSpeedTest lets ProbeServiceOptions take the login options, reads the
// others itself and connects before it starts the test. One callback fills mean, the other sets
// failed, and the run loop turns until either has happened.
constexpr const char* kUsage = "[--user NAME --password-file FILE] [--service HOST:PORT] --school S --team T";

int runSpeedTest(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    ProbeServiceOptions service;
    std::optional<std::string> school, team;
    bool ok = service.parse(args);
    for (size_t i = 0; ok && i < args.size(); ++i) {
        // The i + 1 test sends a name without a value to the last branch, which rejects it. ++i
        // steps over the value: in "--school S --team T" the names are read at 0 and 2.
        if (args[i] == "--school" && i + 1 < args.size())
            school = args[++i];
        else if (args[i] == "--team" && i + 1 < args.size())
            team = args[++i];
        else
            ok = false;
    }
    if (!ok || !school || !team) {
        fmt::print(stderr, "usage: korvel-probe speedtest {}\n", kUsage);
        return kProbeUsage;
    }
    if (auto error = probeConnectService(service)) {
        fmt::print(stderr, "korvel-probe speedtest: login failed: {}\n", error->text());
        return kProbeFailed;
    }
    // Stays empty until the test succeeds. The checks below ask whether it is set, not what it
    // holds, so a speed of 0 would still count as a result.
    std::optional<double> mean;
    bool failed = false;
    SpeedTestService::performS3UploadSpeedTest(
        SpeedTestRequiredInfo::initWithSchoolId(*school, *team, SpeedTestService::newUUIDString()),
        [&](const SpeedTestResults& r) { mean = r.averageSpeedKbps; }, [&](const Error*) { failed = true; });
    RunLoop::runUntil([&] { return mean || failed; }, std::chrono::hours(2));
    // Covers a reported failure as well as two hours without an answer, since neither sets mean.
    if (!mean) {
        fmt::print(stderr, "korvel-probe speedtest: Failed SpeedTest\n");
        return kProbeFailed;
    }
    printJson(nlohmann::ordered_json{{"averageSpeedKbps", *mean}});
    return kProbeOk;
}

const ProbeCommandRegistration registration({"speedtest", kUsage, runSpeedTest,
                                             "measures the upload speed to storage (JSON)"});

}  // namespace
