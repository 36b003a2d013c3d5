/*
 * Builds the ffmpeg command lines for a two-pass encode, runs them one after the other and turns
 * ffmpeg's standard error into progress notices. encodeVideo resets the state and calls
 * encodeWithArgs once per pass; the text the child writes goes through handleStandardError, which
 * cuts it into lines, to handleLine, which learns the length or posts progress. The length, the
 * clip id and the unfinished line are shared under mutex_, while secondPass_ tells the progress
 * which half it is in.
 */
#include "Publish/FfmpegEncoder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Data/EncodedVideo.h"
#include "Pipeline/Ffmpeg.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Publish/PublishFiles.h"
#include "Publish/PublishNotices.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {
constexpr const char* kPassOnePreset = "medium_firstpass";
constexpr const char* kPassTwoPreset = "medium";
}  // namespace

// ffmpeg applies options before "-i" to the input and those after it to the output, so the order
// of the list matters. A start of 12.5 with a length of 4 gives "-ss 11.5 -i file -ss 1 -t 4"; a
// start of 0.4 gives "-i file -ss 0.4 -t 4".
std::vector<std::string> FfmpegEncoder::passOneArguments(const EncodeJob& job, int width, int height) {
    std::vector<std::string> args = {"-nostdin", "-hide_banner"};
    std::vector<std::string> afterSource;
    if (!job.isFullFile) {
        const double m = job.markIn, d = job.duration;
        if (m <= 0) {
            afterSource = {"-t", decimalText(d)};
        } else if (m <= 1) {
            afterSource = {"-ss", decimalText(m), "-t", decimalText(d)};
        } else {
            // A fast seek to one second before the start, then an exact one that decodes and
            // drops that second, so the output starts at m.
            args.insert(args.end(), {"-ss", decimalText(m - 1)});
            afterSource = {"-ss", "1", "-t", decimalText(d)};
        }
    }
    args.insert(args.end(), {"-i", Ffmpeg::fileArgument(job.source)});
    args.insert(args.end(), afterSource.begin(), afterSource.end());
    const std::string bitrate = fmt::format("{}k", EncodedVideo::bitrateFromQuality(job.quality));
    // "-f mp4" is needed because /dev/null has no extension to tell ffmpeg the format, and "-y"
    // lets it write to a file that exists. The info level keeps the lines from which the length
    // and the progress are read.
    args.insert(args.end(), {"-y",    "-v", "info", "-vcodec", "libx264", "-vpre", kPassOnePreset, "-vpre", "baseline",
                             "-pass", "1",  "-f",   "mp4",     "-r",      "29.97", "-vf",          "yadif", "-threads",
                             "0",     "-g", "15",   "-b",      bitrate,   "-bt",   bitrate});
    args.insert(args.end(), {"-s", fmt::format("{}x{}", width, height)});
    if (job.hasAudio)
        args.insert(args.end(), {"-acodec", "aac", "-ab", "64k", "-ac", "2", "-ar", "44100"});
    else
        args.push_back("-an");
    args.push_back("/dev/null");
    return args;
}

// Pass 2 reuses the list because x264 applies the statistics of pass 1 frame by frame: trim, size
// and rate must be the same in both.
std::vector<std::string> FfmpegEncoder::passTwoArguments(std::vector<std::string> args, const std::string& outputPath) {
    if (!args.empty() && args.back() == "/dev/null") args.pop_back();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == kPassOnePreset) args[i] = kPassTwoPreset;
        if (args[i] == "-pass" && i + 1 < args.size()) args[i + 1] = "2";
    }
    args.push_back(Ffmpeg::fileArgument(outputPath));
    return args;
}

std::string FfmpegEncoder::presetDirectory() {
    return (ApplicationHelper::resourcesDirectory() / "ffpresets").string();
}

bool FfmpegEncoder::encodeVideo(const EncodeJob& job, int width, int height, const std::string& outputPath,
                                const std::string& workingFolder) {
    {
        MutexLock lock(mutex_);
        clipObjectId_ = job.clipObjectId;
        // 0 means not known yet: for a whole file handleLine fills it in from ffmpeg's output in
        // pass 1, and pass 2 keeps that value.
        duration_ = job.isFullFile ? 0 : job.duration;
        pending_.clear();
    }
    secondPass_ = false;
    auto passOne = passOneArguments(job, width, height);
    if (!encodeWithArgs(passOne, workingFolder)) return false;
    secondPass_ = true;
    return encodeWithArgs(passTwoArguments(std::move(passOne), outputPath), workingFolder);
}

bool FfmpegEncoder::encodeWithArgs(const std::vector<std::string>& arguments, const std::string& workingFolder) {
    ChildProcess child(Ffmpeg::ffmpegPath(), arguments);
    child.setWorkingDirectory(workingFolder);
    child.setEnvironment({"FFMPEG_DATADIR=" + presetDirectory()});
    child.setStandardErrorHandler([this](std::string_view data) {
        // Any output, even part of a line, restarts the silence limit.
        guard_.noteActivity();
        handleStandardError(data);
    });
    changeProcessPriority();
    auto outcome = guard_.run(child, ChildGuard::Limits{kSilenceLimit, std::chrono::seconds(0)});
    {
        MutexLock lock(mutex_);
        // An unfinished last line of pass 1 must not be joined to the first line of pass 2.
        pending_.clear();
    }
    // Tested before the exit status, so a child that ended well but was cancelled still counts as
    // not encoded.
    if (outcome.cancelled) return false;
    if (outcome.result.succeeded()) return true;
    std::string details = outcome.result.launched      ? outcome.result.standardError
                          : outcome.result.launchError ? outcome.result.launchError->description
                                                       : std::string();
    if (outcome.timedOut) details += fmt::format("\n(stopped after {} s without output)", kSilenceLimit.count());
    // A child ended by a signal is logged with the negative number, so signal 9 gives -9 and exit
    // status 1 gives 1.
    const long code = outcome.result.signal ? -long(outcome.result.signal) : long(outcome.result.exitStatus);
    KLOG_ERROR("{}", logVideoPipeline("FFmpegEncoder", Dict{{"Args", Ffmpeg::joinedArguments(arguments)},
                                                            {"ErrorCode", int64_t(code)},
                                                            {"Details", logTail(details)}}));
    return false;
}

void FfmpegEncoder::cancel() { guard_.cancel(); }

bool FfmpegEncoder::isCancelled() const { return guard_.isCancelled(); }

void FfmpegEncoder::setSuspended(bool suspended) {
    suspended_ = suspended;
    changeProcessPriority();
}

void FfmpegEncoder::changeProcessPriority() {}

double FfmpegEncoder::duration() const {
    MutexLock lock(mutex_);
    return duration_;
}

// Each pass fills one half: 4 s of a 10 s span gives 0.2 in pass 1 and 0.7 in pass 2. With no
// usable length the result stays at the start of the half, 0 or 0.5.
double FfmpegEncoder::progressForTime(double time) const {
    const double d = duration();
    double fraction = 0;
    if (d > 0 && std::isfinite(d) && std::isfinite(time)) fraction = std::clamp(time / d, 0.0, 1.0);
    return fraction * 0.5 + (secondPass_ ? 0.5 : 0.0);
}

// If "frame=1" and "0\r" arrive in separate reads, pending_ joins them into "frame=10".
void FfmpegEncoder::handleStandardError(std::string_view data) {
    // Progress lines end in "\r", the others in "\n"; a line cut between two reads waits
    // for its rest.
    std::vector<std::string> lines;
    {
        MutexLock lock(mutex_);
        size_t start = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i] != '\n' && data[i] != '\r') continue;
            pending_.append(data.substr(start, i - start));
            lines.push_back(std::move(pending_));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is built in it.
            pending_.clear();
            start = i + 1;
        }
        pending_.append(data.substr(start));
        // A line never grows without bound, whatever the child writes.
        if (pending_.size() > 64 * 1024) pending_.clear();
    }
    // Handled after the lock is released, because handleLine takes mutex_ itself.
    for (const auto& line : lines) handleLine(line);
}

void FfmpegEncoder::handleLine(std::string_view line) {
    if (auto d = Ffmpeg::durationFromLine(line)) {
        MutexLock lock(mutex_);
        // Only the first length is taken, and the span of a trimmed clip is never replaced by the
        // length of its whole source.
        if (duration_ == 0) duration_ = *d;
        return;
    }
    auto t = Ffmpeg::frameTimeFromLine(line);
    if (!t) return;
    const double p = progressForTime(*t);
    // Only pass 2 can get here, when a frame time reaches the full length. The notice is dropped
    // so that the encoder never announces the end before the file has been rewritten and checked.
    if (p >= 1) return;
    PublishNotices::ClipEncodingProgress progress;
    progress.progressPercentage = p;
    progress.clipDuration = duration();
    progress.fromEncoder = true;
    {
        MutexLock lock(mutex_);
        progress.encodedClipObjectId = clipObjectId_;
    }
    // The notice is captured by value, so the block does not need the encoder to be alive when it
    // runs.
    DispatchQueue::main()->async([progress] { PublishNotices::post(progress); });
}

}  // namespace korvel
