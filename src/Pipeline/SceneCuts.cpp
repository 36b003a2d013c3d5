#include "Pipeline/SceneCuts.h"

#include <charconv>
#include <cmath>

namespace korvel {

namespace SceneCuts {

namespace {

// The number after "pts_time:" on a line of the frames file.
bool ptsTime(std::string_view line, double& value) {
    if (line.substr(0, 6) != "frame:") return false;
    static constexpr std::string_view kKey = "pts_time:";
    size_t at = line.find(kKey);
    if (at == std::string_view::npos) return false;
    std::string_view rest = line.substr(at + kKey.size());
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    return ec == std::errc() && std::isfinite(value);
}

}  // namespace

std::vector<int64_t> boundariesFromFramesFile(std::string_view text, double frameRate) {
    std::vector<int64_t> boundaries;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        double t = 0;
        if (ptsTime(text.substr(start, end - start), t)) boundaries.push_back(std::llround(t * frameRate));
        start = end + 1;
    }
    if (!boundaries.empty() && boundaries.front() != 0) boundaries.insert(boundaries.begin(), 0);
    return boundaries;
}

std::vector<Span> spansBetweenBoundaries(const std::vector<int64_t>& boundaries, double frameRate,
                                         double fileDuration) {
    std::vector<Span> spans;
    if (boundaries.empty() || !(frameRate > 0)) return spans;
    for (size_t i = 1; i < boundaries.size(); ++i) {
        Span s{double(boundaries[i - 1]) / frameRate, double(boundaries[i]) / frameRate};
        if (s.markOut - s.markIn > 0) spans.push_back(s);
    }
    double last = double(boundaries.back()) / frameRate;
    if (last < fileDuration) spans.push_back({last, fileDuration});
    return spans;
}

double maximumClipLength(double frameRate) {
    if (!(frameRate > 0)) return kMaximumClipSeconds;
    const double step = 1.0 / frameRate;
    double m = 0;
    while (m < kMaximumClipSeconds) m += step;
    return m;
}

void splitLongClips(std::vector<Piece>& clips, double frameRate, double fileDuration) {
    if (!(frameRate > 0)) return;
    const double step = 1.0 / frameRate;
    const double m = maximumClipLength(frameRate);
    for (size_t i = 0; i < clips.size(); ++i) {
        if (clips[i].duration(fileDuration) <= m) continue;
        const double s = clips[i].markIn + m;
        const double e = clips[i].isFullFile ? fileDuration : clips[i].markOut;
        Piece next{s + step, e, false, -1};
        clips[i].markOut = s;
        clips[i].isFullFile = false;
        clips.insert(clips.begin() + long(i) + 1, next);
    }
}

}  // namespace SceneCuts

}  // namespace korvel
