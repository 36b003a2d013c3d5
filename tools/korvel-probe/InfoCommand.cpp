// korvel-probe info FILE...: the facts each file's reader finds, as a JSON array.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Error.h"
#include "ProbeCommand.h"
#include "VideoInfo/VideoFileInfoFactory.h"

using namespace korvel;

namespace {

// Prints what the reader chosen for each file finds in it, one JSON object per file in the order
// given. Every path is checked by unreadable before any is read, so one bad path ends the run with
// a message and no partial output. Dates go through dateJson, which writes UTC text with
// milliseconds, or null when the reader has none.
nlohmann::ordered_json dateJson(const std::optional<DefaultVideoFileInfo::Date>& date) {
    if (!date) return nullptr;
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(date->time_since_epoch()).count();
    // Division truncates toward zero, so times before 1970 need a step down to keep the
    // milliseconds positive. For ms = -1500 the quotient is -1 and the remainder -500, which gives
    // -2 seconds and 500 milliseconds: 1969-12-31T23:59:58.500Z.
    std::time_t seconds = std::time_t(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    int millis = int(((ms % 1000) + 1000) % 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Why path cannot be read, or nothing when it can.
std::optional<Error> unreadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::fromErrno(errno);
    if (S_ISDIR(st.st_mode)) return Error(ErrorDomain::Posix, EISDIR, "is a folder, not a file");
    // stat succeeds even on a file the user may not read, so only opening it shows whether reading
    // is allowed. The descriptor is closed again at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno(errno);
    ::close(fd);
    return std::nullopt;
}

int runInfo(const std::vector<std::string>& files) {
    if (files.empty()) {
        fmt::print(stderr, "usage: korvel-probe info FILE...\n");
        return kProbeUsage;
    }
    for (const auto& path : files) {
        if (auto why = unreadable(path)) {
            fmt::print(stderr, "korvel-probe info: cannot read \"{}\": {}\n", path, why->description);
            return kProbeFailed;
        }
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& path : files) {
        auto reader = makeVideoFileInfo(path);
        bool ok = reader->readFile(path);
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["fullName"] = reader->fullName();
        j["duration"] = reader->duration();
        j["recordingDate"] = dateJson(reader->recordingDate());
        j["fileModifiedDate"] = dateJson(reader->fileModifiedDate());
        j["hasVideo"] = reader->hasVideo();
        j["hasAudio"] = reader->hasAudio();
        j["usedFileDate"] = reader->usedFileDate();
        j["width"] = reader->width();
        j["height"] = reader->height();
        j["aspectRatio"] = reader->aspectRatio();
        j["frameRate"] = reader->frameRate();
        j["fileSize"] = reader->fileSize();
        j["reader"] = reader->readerName();
        // A file the reader could not handle still gets its object, with ok false, and does not
        // change the exit status.
        j["ok"] = ok;
        out.push_back(std::move(j));
    }
    // Invalid UTF-8 in a name must not throw: replace it.
    printJson(out, 2);
    return kProbeOk;
}

const ProbeCommandRegistration registration({"info", "FILE...", runInfo,
                                             "the facts of each video file as its reader finds them (JSON array)"});

}  // namespace
