// korvel-probe search PATH: a drive's search run on a folder as if it were a mounted card;
// prints the drive type and the recording groups in the order the import screen shows them.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "Platform/RunLoop.h"
#include "ProbeCommand.h"
#include "VideoInfo/RemovableDrive.h"

using namespace korvel;

namespace {

using Date = RecordingGroup::Date;

// Runs a drive search on one folder and prints the result as a single JSON object. runSearch
// starts the search, keeps the run loop turning until both the search and the reading of the found
// files have ended, then walks the recording groups and their videos in the order the drive holds
// them. The helpers split a time point into local calendar fields, so the printed days and times
// depend on the time zone of the machine. A group or video without a date gets null.
struct tm localParts(const Date& d) {
    time_t t = std::chrono::system_clock::to_time_t(d);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm;
}

std::string dayText(const Date& d) {
    auto tm = localParts(d);
    // tm_year counts from 1900 and tm_mon from 0, so 113 and 6 are printed as 2013-07.
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// ISO 8601 in local time with its offset: 2013-07-04T15:30:45+02:00.
std::string isoText(const Date& d) {
    auto tm = localParts(d);
    // tm_gmtoff is in seconds east of UTC. 7200 gives 120 minutes, printed as +02:00; -12600 gives
    // -210, so the sign is taken first and 210 is then split into 03 and 30, printed as -03:30.
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60, offset % 60);
}

int runSearch(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: korvel-probe search PATH\n");
        return kProbeUsage;
    }
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined gives false instead of an
    // exception.
    if (!std::filesystem::is_directory(args[0], ec)) {
        std::fprintf(stderr, "korvel-probe search: not a folder: %s\n", args[0].c_str());
        return kProbeFailed;
    }
    auto drive = RemovableDrive::initWithPath(args[0]);
    std::atomic<bool> done{false};
    drive->searchWithCompletionBlock([&] { done = true; });
    // The files found are still being read when the search itself ends.
    RunLoop::runUntil([&] { return done.load() && drive->processQueue()->operationCount() == 0; },
                      std::chrono::hours(24));
    RunLoop::runUntilIdle();

    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (const auto& group : drive->recordingGroups()) {
        nlohmann::ordered_json g;
        g["day"] = group->date() ? nlohmann::ordered_json(dayText(*group->date())) : nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const auto& v : group->videos()) {
            nlohmann::ordered_json f;
            f["path"] = v->fullName();
            f["duration"] = v->duration();
            f["recordingDate"] = v->recordingDate() ? nlohmann::ordered_json(isoText(*v->recordingDate()))
                                                    : nlohmann::ordered_json(nullptr);
            files.push_back(std::move(f));
        }
        g["files"] = std::move(files);
        groups.push_back(std::move(g));
    }
    nlohmann::ordered_json out;
    out["driveType"] = drive->type();
    out["groups"] = std::move(groups);
    printJson(out);
    Logger::shared().flush();
    return 0;
}

// Constructing this object during static initialisation puts the command in the list that main
// searches by name.
const ProbeCommandRegistration registration({"search", "PATH", runSearch,
                                             "a drive search of a folder as if it were a mounted card"});

}  // namespace
