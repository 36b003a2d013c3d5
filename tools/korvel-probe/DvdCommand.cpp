// korvel-probe dvd VOLUME_PATH: the title sets a DVD would import, as JSON.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ProbeCommand.h"
#include "VideoInfo/Dvd.h"

using namespace korvel;

namespace {

// Checks that a path looks like a DVD volume, then parses it and prints its title sets and
// widescreen flag as JSON. The checks go from the outside in: the path must exist, be a folder,
// and hold VIDEO_TS.IFO or VIDEO_TS.BUP as a regular file. Each failed check has its own message
// and ends the run before Dvd sees the path.
bool isRegular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int runDvd(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        fmt::print(stderr, "usage: korvel-probe dvd VOLUME_PATH\n");
        return kProbeUsage;
    }
    const std::string& volume = args[0];
    struct stat st {};
    if (::stat(volume.c_str(), &st) != 0) {
        fmt::print(stderr, "korvel-probe dvd: cannot read \"{}\": {}\n", volume, std::strerror(errno));
        return kProbeFailed;
    }
    if (!S_ISDIR(st.st_mode)) {
        fmt::print(stderr, "korvel-probe dvd: \"{}\" is not a folder\n", volume);
        return kProbeFailed;
    }
    std::string videoTs = volume + "/VIDEO_TS/";
    if (!isRegular(videoTs + "VIDEO_TS.IFO") && !isRegular(videoTs + "VIDEO_TS.BUP")) {
        fmt::print(stderr, "korvel-probe dvd: \"{}\" holds no VIDEO_TS/VIDEO_TS.IFO or VIDEO_TS.BUP\n", volume);
        return kProbeFailed;
    }
    Dvd dvd(volume);
    dvd.parse();
    nlohmann::ordered_json sequences = nlohmann::ordered_json::array();
    for (const auto& s : dvd.sequences())
        sequences.push_back({{"titleNumber", Dvd::titleNumberOf(s)}, {"duration", Dvd::durationOf(s)}});
    // Each inner pair starts with a string, so the braces build an object rather than an array,
    // and ordered_json prints its keys in this order.
    nlohmann::ordered_json out = {{"sequences", sequences}, {"widescreen", dvd.widescreen()}};
    printJson(out);
    return kProbeOk;
}

const ProbeCommandRegistration registration({"dvd", "VOLUME_PATH", runDvd,
                                             "the title sets of a DVD volume with their durations (JSON)"});

}  // namespace
