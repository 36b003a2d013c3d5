/*
 * Finds a video file's frame rate by running ffmpeg on it and reading the report from its standard
 * error. frameRateOf runs the program, frameRateFromReport picks the first video stream line, and
 * fieldValue takes the number from that line. A missing program, a failed launch and a report
 * without a usable rate all give nullopt.
 */
#include "VideoInfo/FfmpegStreamInfo.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "Platform/ChildProcess.h"
#include "Utils/ExecutableLookup.h"

namespace korvel {

namespace FfmpegStreamInfo {

namespace {

// The number before " <unit>" in a comma-separated field of the line.
std::optional<double> fieldValue(std::string_view line, std::string_view unit) {
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(',', start);
        if (end == std::string_view::npos) end = line.size();
        std::string_view field = line.substr(start, end - start);
        while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
        while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
        const size_t space = field.find(' ');
        // The unit must be everything after the first space: "25 fps" matches, "25 fps x" does
        // not.
        if (space != std::string_view::npos && field.substr(space + 1) == unit) {
            std::string_view number = field.substr(0, space);
            double value = 0;
            // "1k" and the like are time bases, not rates.
            auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
            // For "1k" from_chars yields 1 but stops at the k, so the end check rejects it. A
            // rejected value does not end the search; later fields are still tried.
            if (ec == std::errc() && at == number.data() + number.size() && std::isfinite(value) && value > 0 &&
                value <= 300)
                return value;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> frameRateFromReport(std::string_view report) {
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = report.size();
        std::string_view line = report.substr(start, end - start);
        if (line.find("Stream #") != std::string_view::npos && line.find(": Video: ") != std::string_view::npos) {
            if (auto fps = fieldValue(line, "fps")) return fps;
            // The first video line decides: if it has neither rate, later streams are not tried.
            return fieldValue(line, "tbr");
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<double> frameRateOf(const std::string& path) {
    const std::string ffmpeg = ExecutableLookup::find("ffmpeg");
    if (ffmpeg.empty()) return std::nullopt;
    std::error_code ec;
    // With the error code this does not throw; on failure the path is passed as given. The "file:"
    // prefix keeps a colon in a name from being taken for a protocol.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // Without an output ffmpeg reports the input and exits with a failure status, which is
    // expected here: only its report is read.
    ChildProcess child(ffmpeg, {"-nostdin", "-hide_banner", "-i", "file:" + (ec ? path : absolute.string())});
    auto result = child.run();
    if (!result.launched) return std::nullopt;
    return frameRateFromReport(result.standardError);
}

}  // namespace FfmpegStreamInfo

}  // namespace korvel
