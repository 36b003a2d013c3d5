/*
 * Finds the ffmpeg programs, builds their command lines, runs them and reads their output. Runner
 * starts one child process and passes its raw error output to the caller's handler. ProgressReader
 * can take those chunks: LineSplitter makes lines of them, and the two line parsers pick out the
 * duration and the time reached. ProgressThrottle then limits how often a caller reports. Runner's
 * mutex guards the state shared between the running thread and a cancelling one.
 */
#include "Pipeline/Ffmpeg.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

#include "Platform/Dispatch.h"
#include "Platform/Mutex.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/ExecutableLookup.h"

namespace korvel {

namespace fs = std::filesystem;

namespace Ffmpeg {

namespace {

// Unsigned decimal digits at the front of text; nullopt when there are none.
std::optional<long long> leadingNumber(std::string_view& text) {
    // The first character is checked because from_chars would also accept a minus sign.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for long long counts as no number, and text is left as it was.
    if (ec != std::errc() || value < 0) return std::nullopt;
    text.remove_prefix(size_t(end - text.data()));
    return value;
}

}  // namespace

std::string executablePath(const std::string& name, const std::string& resourcesDirectory) {
    return executablePath(name, resourcesDirectory, ::getenv("PATH"));
}

std::string executablePath(const std::string& name, const std::string& resourcesDirectory, const char* searchPath) {
    return ExecutableLookup::find(name, resourcesDirectory, searchPath);
}

std::string executablePath(const std::string& name) {
    return executablePath(name, ApplicationHelper::resourcesDirectory().string());
}
namespace {
Mutex gFfmpegOverrideMutex;
std::optional<std::string> gFfmpegOverride GUARDED_BY(gFfmpegOverrideMutex);
}  // namespace

void setFfmpegPathForTesting(std::optional<std::string> path) {
    MutexLock lock(gFfmpegOverrideMutex);
    gFfmpegOverride = std::move(path);
}

std::string ffmpegPath() {
    {
        MutexLock lock(gFfmpegOverrideMutex);
        // An empty override is returned as it is, which Runner::run treats as a missing program.
        if (gFfmpegOverride) return *gFfmpegOverride;
    }
    return executablePath("ffmpeg");
}

Error missingExecutableError(const std::string& name) {
    return Error(kErrorDomain, ExecutableMissing,
                 fmt::format("The program “{}” is missing, and video cannot be imported without it. Install the "
                             "“{}” package, then import again.",
                             name, name));
}

std::optional<std::string> reasonForCoach(const ChildProcess::Result& result) {
    // Domain and code must both match, since a code of 1 from another domain may mean something
    // else.
    if (result.launchError && result.launchError->domain == kErrorDomain &&
        result.launchError->code == ExecutableMissing)
        return result.launchError->description;
    return std::nullopt;
}
std::string qtFaststartPath() { return executablePath("qt-faststart"); }

std::string fileArgument(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // If the absolute form cannot be found, the path is used as given, still with the prefix.
    return "file:" + (ec ? path : absolute.string());
}

double parseClockTime(std::string_view text) {
    // Hours, minutes and seconds with hundredths; any other shape counts as 0.
    if (text.empty() || text.front() == '-') return 0;
    std::string_view rest = text;
    auto hours = leadingNumber(rest);
    if (!hours || rest.empty() || rest.front() != ':') return 0;
    rest.remove_prefix(1);
    auto minutes = leadingNumber(rest);
    if (!minutes || rest.empty() || rest.front() != ':') return 0;
    rest.remove_prefix(1);
    double seconds = 0;
    // The fixed format refuses exponents. Parsing stops at the first character that does not fit,
    // and text after the seconds is ignored.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds, std::chars_format::fixed);
    if (ec != std::errc() || seconds < 0 || end == rest.data()) return 0;
    // For example, "01:02:03.50" gives 3600 + 120 + 3.5 = 3723.5. Minutes and seconds of 60 or
    // more are not refused.
    return double(*hours) * 3600.0 + double(*minutes) * 60.0 + seconds;
}

std::optional<double> durationFromLine(std::string_view line) {
    static constexpr std::string_view kMarker = "Duration: ";
    size_t at = line.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + kMarker.size();
    // At least 12 characters must follow the marker: the 11 of the time and one more, such as the
    // comma in "Duration: 00:01:30.50, start".
    if (line.size() <= start + 11) return std::nullopt;
    return parseClockTime(line.substr(start, 11));
}

std::optional<double> frameTimeFromLine(std::string_view line) {
    if (line.substr(0, 6) != "frame=") return std::nullopt;
    // Tokens between '=' and ' ' separators; empty tokens are skipped, as runs of spaces
    // pad ffmpeg's columns.
    bool takeNext = false;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == '=' || line[i] == ' ')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != '=' && line[j] != ' ') ++j;
        if (j == i) break;
        std::string_view token = line.substr(i, j - i);
        if (takeNext) return parseClockTime(token);
        // In "frame= 100 fps= 25 time=00:00:04.00" the token "time" sets the flag, and the next
        // token is parsed as 4 seconds.
        takeNext = token == "time";
        i = j;
    }
    return std::nullopt;
}

void LineSplitter::feed(std::string_view data) {
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\n' && data[i] != '\r') continue;
        // With no tail the line is a view into data, valid only during the callback. The pair
        // "\r\n" yields an extra empty line.
        if (tail_.empty()) {
            onLine_(data.substr(start, i - start));
        } else {
            tail_.append(data.substr(start, i - start));
            // The tail is moved out before the callback, so tail_ is already empty when onLine_
            // runs.
            std::string line = std::move(tail_);
            tail_.clear();
            onLine_(line);
        }
        start = i + 1;
    }
    tail_.append(data.substr(start));
}

void LineSplitter::finish() {
    if (tail_.empty()) return;
    std::string line = std::move(tail_);
    tail_.clear();
    onLine_(line);
}

ProgressReader::ProgressReader(std::function<void(double, double)> onProgress)
    : onProgress_(std::move(onProgress)), splitter_([this](std::string_view line) {
          // The duration passed on is 0 until a duration line has been read, so callbacks must not
          // divide by it unchecked. The lambda holds this, so the reader must stay at its address
          // while it is fed.
          if (auto d = durationFromLine(line)) {
              duration_ = *d;
          } else if (auto t = frameTimeFromLine(line)) {
              onProgress_(*t, duration_);
          }
      }) {}

void ProgressReader::feed(std::string_view data) { splitter_.feed(data); }

ProgressThrottle::ProgressThrottle(std::chrono::milliseconds interval) : interval_(interval) {}

bool ProgressThrottle::shouldPost() {
    auto now = Scheduler::shared()->now();
    // The first call always passes. A refused call leaves last_ alone: with 50 ms, calls at 0, 30
    // and 60 ms give yes, no, yes.
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
}

std::vector<std::string> commonArguments() { return {"-nostdin", "-hide_banner", "-v", "info"}; }

// The limit lies between 4/3 (about 1.33) and 16/9 (about 1.78); exactly 1.5 gives "4/3".
std::string displayAspect(double aspectRatio) { return aspectRatio > 1.5 ? "16/9" : "4/3"; }

std::vector<std::string> remuxArguments(const std::string& input, const std::string& output, double aspectRatio,
                                        const std::vector<std::string>& extra) {
    std::vector<std::string> args = commonArguments();
    // A read error must end the run as a failure, not pass for the end of the input.
    args.insert(args.end(), {"-xerror", "-i", fileArgument(input), "-y", "-vcodec", "copy", "-an", "-f", "vob",
                             "-bsf:v", "mpeg2_metadata=display_aspect_ratio=" + displayAspect(aspectRatio)});
    // Extra options must stand before the output, because ffmpeg applies options to the file that
    // follows them.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fileArgument(output));
    return args;
}

std::vector<std::string> scanArguments(const std::string& input, int threshold) {
    std::vector<std::string> args = commonArguments();
    // The four backslashes in the literal reach ffmpeg as two.
    args.insert(args.end(),
                {"-i", fileArgument(input), "-an", "-vf",
                 fmt::format("scdet=threshold={},metadata=mode=print:key=lavfi.scd.time:file=pipe\\\\:1", threshold),
                 "-f", "null", "-"});
    return args;
}

ChildProcess::Result Runner::run(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                                 ChildProcess::DataHandler standardError,
                                 std::optional<std::vector<std::string>> environment,
                                 ChildProcess::DataHandler standardOutput) {
    const std::string executable = ffmpegPath();
    // A missing program is reported as a launch error in the result, which reasonForCoach can turn
    // into a message.
    if (executable.empty()) {
        ChildProcess::Result missing;
        missing.launchError = missingExecutableError("ffmpeg");
        return missing;
    }
    ChildProcess child(executable, arguments);
    if (standardOutput) child.setStandardOutputHandler(std::move(standardOutput));
    if (!workingDirectory.empty()) child.setWorkingDirectory(workingDirectory);
    if (environment) child.setEnvironment(std::move(*environment));
    if (standardError) child.setStandardErrorHandler(std::move(standardError));
    {
        // Checking the flag and publishing the child under one lock leaves no gap: a cancel either
        // came before and is seen here, or comes later and finds child_. The flag is never reset,
        // so a cancelled Runner stays cancelled for later runs.
        MutexLock lock(mutex_);
        if (cancelled_) child.terminate();
        child_ = &child;
    }
    auto result = child.run();
    MutexLock lock(mutex_);
    // The pointer is cleared under the lock before child goes out of scope, so cancel() cannot
    // reach a destroyed object.
    child_ = nullptr;
    return result;
}

void Runner::cancel() {
    MutexLock lock(mutex_);
    cancelled_ = true;
    // The lock is held during terminate(), which keeps run() from returning and destroying the
    // child meanwhile.
    if (child_) child_->terminate();
}

bool Runner::isCancelled() const {
    MutexLock lock(mutex_);
    return cancelled_;
}

std::string joinedArguments(const std::vector<std::string>& arguments) {
    std::string text;
    for (size_t i = 0; i < arguments.size(); ++i) {
        // Commas inside an argument are not escaped, so the text cannot be split back reliably.
        if (i) text += ',';
        text += arguments[i];
    }
    return text;
}

}  // namespace Ffmpeg

}  // namespace korvel
