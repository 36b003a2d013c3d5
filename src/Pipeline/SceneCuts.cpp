#include "Pipeline/SceneCuts.h"

#include <algorithm>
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

std::vector<double> boundariesFromScanOutput(std::string_view text) {
    std::vector<double> boundaries;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        double t = 0;
        if (ptsTime(text.substr(start, end - start), t)) boundaries.push_back(std::max(0.0, t));
        start = end + 1;
    }
    if (!boundaries.empty() && boundaries.front() != 0) boundaries.insert(boundaries.begin(), 0);
    return boundaries;
}

std::vector<double> withoutShortScenes(const std::vector<double>& boundaries, double frameRate, double endTime) {
    if (boundaries.empty() || !(frameRate > 0)) return boundaries;
    // Half a frame of slack: times of a cut exactly 15 frames on must not be lost to rounding.
    const double minimum = (kMinimumSceneFrames - 0.5) / frameRate;
    std::vector<double> kept{boundaries.front()};
    for (size_t i = 1; i < boundaries.size(); ++i) {
        const double b = boundaries[i];
        if (b - kept.back() < minimum) continue;
        if (endTime > 0 && endTime - b < minimum) continue;
        kept.push_back(b);
    }
    return kept;
}

std::vector<Span> spansBetweenBoundaries(const std::vector<double>& boundaries, double fileDuration) {
    std::vector<Span> spans;
    if (boundaries.empty()) return spans;
    for (size_t i = 1; i < boundaries.size(); ++i) {
        Span s{boundaries[i - 1], boundaries[i]};
        if (s.markOut - s.markIn > 0) spans.push_back(s);
    }
    double last = boundaries.back();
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
        // What is left after the split is less than a frame (or nothing at all, when the
        // file's end lies before the next frame): no clip shorter than a frame is made.
        if (!(next.markOut - next.markIn >= step * (1 - 1e-9))) continue;
        clips.insert(clips.begin() + long(i) + 1, next);
    }
}

}  // namespace SceneCuts

}  // namespace korvel
