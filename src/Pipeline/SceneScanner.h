#pragma once
// One scene scan: ffmpeg's scene detection over a whole video, with progress in bytes
// under the file's progress key, giving the times of the scene changes.
//
// The changes arrive on ffmpeg's standard output, so a scan writes no file at all: scans
// side by side share nothing, a full disk cannot pass for a video without changes, and a
// killed scan leaves nothing behind.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Pipeline/Ffmpeg.h"

namespace korvel {

class SceneScanner {
public:
    struct Input {
        std::string path;         // the video to scan
        std::string progressKey;  // the videoFile of the progress notices
        int64_t fileSize = 0;
        double duration = 0;  // seconds, from the file's facts
        double frameRate = 0;
        double progressShare = 0;  // the share of the file's bytes this scan covers
    };

    enum class Status { Done, Failed, Cancelled };

    struct Outcome {
        Status status = Status::Failed;
        // Seconds from the start: 0, then every change kept (none at all when no change
        // was found), each at least kMinimumSceneFrames after the one before and before the end.
        std::vector<double> boundaries;
        // The end of the video: the later of the input's duration and the time the decoding
        // reached (a file whose stored duration is short of its real length keeps its tail).
        double endTime = 0;
        // For the coach, when a failure has a cause they can act on.
        std::optional<std::string> reason;
    };

    // isCancelled, when given, is asked as soon as ffmpeg has exited (the stage's own
    // check, which also sees a cancellation handed down the chain): a cancelled scan
    // reports nothing, neither a failure nor its final progress.
    Outcome scan(const Input& input, const std::function<bool()>& isCancelled = {});
    // From any thread: terminates the running ffmpeg; a scan not yet started will not start.
    void cancel() { runner_.cancel(); }
    bool isCancelled() const { return runner_.isCancelled(); }

    // The amount posted for a progress line at time t (nothing when t has reached the end).
    static bool progressAmount(const Input& input, double t, double& bytes);

private:
    Ffmpeg::Runner runner_;
};

}  // namespace korvel
