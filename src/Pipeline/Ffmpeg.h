#pragma once
// What every ffmpeg and qt-faststart run shares: where the executables are, how their
// standard error is read, and the command lines of the import's runs.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ChildProcess.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace Ffmpeg {

// The executable of the given name among the application's resources (the folder
// ApplicationHelper::resourcesDirectory names), else in the folders of PATH (absolute ones,
// in order), else Debian's copy in /usr/bin. Empty when none exists.
std::string executablePath(const std::string& name, const std::string& resourcesDirectory);
std::string executablePath(const std::string& name, const std::string& resourcesDirectory, const char* searchPath);

// Why a run could not start: the program is nowhere to be found. Its description names the
// program and is written for the coach.
inline constexpr const char* kErrorDomain = "Ffmpeg";
enum ErrorCode : long { ExecutableMissing = 1 };
Error missingExecutableError(const std::string& name);
// The coach's text of a failed run: the missing program when that was the cause, else nothing.
std::optional<std::string> reasonForCoach(const ChildProcess::Result& result);
std::string executablePath(const std::string& name);
std::string ffmpegPath();
// Replaces the lookup of ffmpeg (an empty path: ffmpeg is missing); nullopt restores it.
void setFfmpegPathForTesting(std::optional<std::string> path);
std::string qtFaststartPath();

// "file:" + the absolute form of the path, so that no file name is read as a protocol.
std::string fileArgument(const std::string& path);

// "HH:mm:ss.SS" (hours may have more digits) as seconds; "N/A", negative and malformed
// times give 0.
double parseClockTime(std::string_view text);

// A line holding "Duration: ": the 11 characters after it, when the line goes on past them.
std::optional<double> durationFromLine(std::string_view line);
// A line beginning with "frame=": the time after the token "time" (split at '=' and ' ').
// Nothing when the line has no such token.
std::optional<double> frameTimeFromLine(std::string_view line);

// Splits standard error into lines at "\r" and "\n" (progress lines end in "\r") and
// keeps an unfinished tail until its rest arrives.
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(std::string_view line)> onLine) : onLine_(std::move(onLine)) {}
    void feed(std::string_view data);
    // Hands over the unfinished tail, if any (at the end of the stream).
    void finish();

private:
    std::function<void(std::string_view)> onLine_;
    std::string tail_;
};

// Reads the duration and the time reached from ffmpeg's standard error as it arrives.
class ProgressReader {
public:
    // Called for every "frame=" line with the time reached and the duration known so far.
    explicit ProgressReader(std::function<void(double time, double duration)> onProgress);
    void feed(std::string_view data);
    // Reads the unfinished last line, if any (after the child has exited).
    void finish() { splitter_.finish(); }
    double duration() const { return duration_; }

private:
    std::function<void(double, double)> onProgress_;
    LineSplitter splitter_;
    double duration_ = 0;
};

// Lets progress through at most every `interval` (by the shared scheduler's clock);
// the final amount is always posted by the caller, apart from this.
class ProgressThrottle {
public:
    explicit ProgressThrottle(std::chrono::milliseconds interval = std::chrono::milliseconds(50));
    bool shouldPost();

private:
    std::chrono::nanoseconds interval_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The arguments common to every run: no reading of standard input, no banner, and the
// information level, at which ffmpeg still prints its progress and its errors.
std::vector<std::string> commonArguments();

// Stream copy of a DVD title set's video, without audio, with the disc's display aspect.
std::vector<std::string> remuxArguments(const std::string& input, const std::string& output, double aspectRatio,
                                        const std::vector<std::string>& extra = {});
// Display aspect text for the stream-copy bitstream filter: "16/9" for widescreen, else "4/3".
std::string displayAspect(double aspectRatio);

// The scene scan. The scene changes are printed on the child's standard output (a file
// would hide a full disk: ffmpeg exits 0 when its writes there fail); the decoded frames
// go to the null muxer. The filter graph and the filter's options each take one level of
// escaping, so the output is written "pipe\\:1" to arrive as "pipe:1".
// The threshold is tuned on a labelled set of generated clips (bench/SceneScanQualityBench):
// 8 finds hard cuts between similar shots that 10 misses, for one more false cut.
inline constexpr int kSceneThreshold = 8;
std::vector<std::string> scanArguments(const std::string& input, int threshold = kSceneThreshold);

// One ffmpeg run at a time on the caller's thread, which cancel() (from any thread) stops:
// a running child is terminated, and a cancel that comes first keeps it from starting.
class Runner {
public:
    // Without an environment the child inherits ours; without a standard-output handler
    // what the child prints there is kept in the result.
    ChildProcess::Result run(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                             ChildProcess::DataHandler standardError,
                             std::optional<std::vector<std::string>> environment = std::nullopt,
                             ChildProcess::DataHandler standardOutput = {});
    void cancel();
    bool isCancelled() const;

private:
    mutable Mutex mutex_;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    ChildProcess* child_ GUARDED_BY(mutex_) = nullptr;
};

// The arguments joined by "," as the error logs show them.
std::string joinedArguments(const std::vector<std::string>& arguments);

}  // namespace Ffmpeg

}  // namespace korvel
