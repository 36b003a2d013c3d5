#pragma once
// The two-pass H.264 encoder of one clip's span into one MP4 file, with progress.
//
// The encoder is given a plain description of what to encode (EncodeJob), read by the
// encode operation in its own store context, so it never touches a store object on its
// thread. It builds ffmpeg's argument list (frame size, bit rate, trim, audio), runs pass 1
// into /dev/null and pass 2 into the output, and posts QZClipEncodingProgress on the main
// queue: pass 1 reports 0 to 0.5, pass 2 0.5 to just below 1.
//
// Files: both passes run in a working folder the caller gives (a private folder of the
// run), where x264 writes its pass logs (ffmpeg2pass-0.log and ffmpeg2pass-0.log.mbtree);
// the caller removes that folder after the run. The presets come from our own
// libx264-*.ffpreset files, found through FFMPEG_DATADIR.
//
// A child that writes nothing on standard error for kSilenceLimit is terminated and the run
// fails.
//
// Thread-safety: encodeVideo runs on one thread (the operation's); progress is handled on
// that thread while it waits for the child. cancel() and setSuspended() may come from any
// thread at any time, also before encodeVideo starts.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/Store/ObjectModel.h"
#include "Publish/ChildGuard.h"

namespace korvel {

struct EncodeJob {
    std::string source;       // the clip's file (its fullName)
    double markIn = 0;        // seconds into the source
    double duration = 0;      // the clip's span in seconds (markOut - markIn)
    bool isFullFile = false;  // no trim: the whole source
    bool hasAudio = false;
    int quality = 25;
    std::optional<ObjectId> clipObjectId;
};

class FfmpegEncoder {
public:
    static constexpr std::chrono::seconds kSilenceLimit{120};
    static constexpr const char* kPresetFile = "libx264-baseline.ffpreset";

    FfmpegEncoder() = default;
    FfmpegEncoder(const FfmpegEncoder&) = delete;
    FfmpegEncoder& operator=(const FfmpegEncoder&) = delete;

    // Pass 1's argument list, as run (numbers locale-free, files as absolute "file:" URLs).
    static std::vector<std::string> passOneArguments(const EncodeJob& job, int width, int height);
    // Pass 2's list made from pass 1's: "/dev/null" dropped, "medium_firstpass" -> "medium",
    // the pass number 2, the output appended.
    static std::vector<std::string> passTwoArguments(std::vector<std::string> passOne, const std::string& outputPath);
    // The folder FFMPEG_DATADIR names: where our libx264 preset files lie.
    static std::string presetDirectory();

    // Runs both passes in workingFolder. True when both exited 0 and the encoder was not
    // cancelled; pass 2 does not run after a failed or cancelled pass 1.
    bool encodeVideo(const EncodeJob& job, int width, int height, const std::string& outputPath,
                     const std::string& workingFolder);
    // One ffmpeg run; true when not cancelled and the exit status is 0. A failure is logged
    // ("FFmpegEncoder" with Args, ErrorCode, Details), a cancelled run is not.
    bool encodeWithArgs(const std::vector<std::string>& arguments, const std::string& workingFolder);

    // Sets the cancelled flag and terminates a running child; a later run never starts.
    void cancel();
    bool isCancelled() const;
    // The review screen's playback state; see changeProcessPriority.
    void setSuspended(bool suspended);
    bool isSuspended() const { return suspended_.load(); }

    // The length progress is measured against: the span for a trimmed clip, else the
    // source's length from ffmpeg's first "Duration: " line (0 until then).
    double duration() const;
    bool isSecondPass() const { return secondPass_.load(); }
    // The progress fraction of a "frame=" time in the current pass (0 while the duration is
    // not known, never NaN).
    double progressForTime(double time) const;

private:
    void handleStandardError(std::string_view data);
    void handleLine(std::string_view line);
    // Playback does not change the child: the encoder runs at the queue's normal priority and
    // the review screen's player keeps up on today's machines; the state is kept for the log.
    void changeProcessPriority();

    ChildGuard guard_;
    std::atomic<bool> secondPass_{false};
    std::atomic<bool> suspended_{false};
    mutable Mutex mutex_;
    double duration_ GUARDED_BY(mutex_) = 0;
    std::optional<ObjectId> clipObjectId_ GUARDED_BY(mutex_);
    std::string pending_ GUARDED_BY(mutex_);  // an unfinished line of standard error
};

}  // namespace korvel
