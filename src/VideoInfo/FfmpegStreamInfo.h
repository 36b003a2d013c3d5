#pragma once
// What ffmpeg says of a file's video stream when it opens it ("Stream #0:0...: Video: h264
// ..., 25 fps, 25 tbr, 90k tbn"): for files whose own facts give no frame rate (an AVCHD
// stream without its clip information, which MediaInfo reads without one).
//
// Thread-safe: no shared state; frameRateOf runs a child process on the calling thread.
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

namespace FfmpegStreamInfo {

// The rate of the first video stream line of ffmpeg's report: its "fps" value, else its
// "tbr" value; nothing when neither is a usable rate (above 0, at most 300).
std::optional<double> frameRateFromReport(std::string_view report);

// Runs ffmpeg on the file (no output is written) and reads its report.
std::optional<double> frameRateOf(const std::string& path);

}  // namespace FfmpegStreamInfo

}  // namespace korvel
