#pragma once
// One scene scan: ffmpeg's scene detection over a whole video, with progress in bytes
// under the file's progress key, giving the frame numbers of the scene changes.
//
// The scan writes its list of changes into a private folder made for that scan (under
// the project's folder, never beside the source, which may be a coach's folder or a
// read-only card), so scans running side by side never share one file; the folder is
// removed after the run.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Pipeline/Ffmpeg.h"

namespace korvel {

class SceneScanner {
public:
    struct Input {
        std::string path;         // the video to scan
        std::string scanParent;   // where the private scan folder is made (the project's folder)
        std::string progressKey;  // the videoFile of the progress notices
        int64_t fileSize = 0;
        double duration = 0;  // seconds, from the file's facts
        double frameRate = 0;
        double progressShare = 0;  // the share of the file's bytes this scan covers
    };

    enum class Status { Done, Failed, Cancelled };

    struct Outcome {
        Status status = Status::Failed;
        std::vector<int64_t> boundaries;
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
