#pragma once
// The operation that makes the published video of one clip: for one EncodedVideo record it
// settles the quality and the frame size, runs the two-pass encoder into a temporary file,
// rewrites that file with qt-faststart so its index comes first, checks the result, puts it
// in place, records it and reports progress, completion or failure. It waits while the
// review screen plays a clip. Queued on the "Encoding Queue" (one at a time).
//
// Outcomes of a run:
// - Record gone, its clip without a project, or the project's folder gone: the operation
//   cancels itself, silently.
// - Success only when ffmpeg and qt-faststart exited 0 and the fast-start file is an MP4
//   whose index precedes its media data; only then is it renamed onto the record's
//   fileName, and the record saved at publishState 1 with its fileSize. The record's old
//   output is removed before the encode starts, so a failed run never leaves it standing.
// - Any failure (also one found before ffmpeg starts: a bad span, a missing source, a start
//   past the file's end) is logged, posts QZClipDidErrorEncoding and retries 15 s later on
//   the encode queue. A cancelled operation posts no error and is not retried.
// - Cancel wins: cancel() sets the flag first, then terminates the running child (encoder
//   or qt-faststart); after every child and before every rename, save or notice the run
//   checks the flag and takes the cancel path. Partial outputs and the pass logs' folder are
//   removed after every run, and those of a killed run when the next encode in the folder
//   starts.
// - A fileName the store holds outside the application folder, or reached through a link,
//   is refused (logged, the error posted, retried) before anything is written or removed.
// - A store save that fails after a good output is logged; the output stays (the upload
//   sends it) and is not encoded again.
//
// Thread-safety: cancel(), the playback observers and isReady() may run on any thread, also
// before the work has made an encoder. The work runs on the store context's thread.
#include <atomic>
#include <filesystem>
#include <memory>

#include "Platform/Mutex.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Store/ObjectModel.h"
#include "Publish/ChildGuard.h"
#include "Publish/CoreDataOperation.h"
#include "Publish/FfmpegEncoder.h"

namespace korvel {

struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize&) const = default;
};

class EncodeOperation : public CoreDataOperation {
public:
    static constexpr std::chrono::seconds kFastStartLimit{60};
    static constexpr const char* kTemporaryName = "encoding.mp4";
    // A run's own folder for the encoder's pass logs, inside the publish folder.
    static constexpr const char* kRunFolderPrefix = ".encode-";

    explicit EncodeOperation(ObjectId encodedVideoId);
    static std::shared_ptr<EncodeOperation> create(ObjectId encodedVideoId) {
        return std::make_shared<EncodeOperation>(encodedVideoId);
    }

    ObjectId videoId() const { return videoId_; }

    // The frame size for a quality and the source's aspect ratio.
    static FrameSize frameSizeFor(int quality, double aspectRatio);
    // The quality a record should have: files taller than 480 lines follow the publish-in-HD
    // preference, the others keep what they were prepared with.
    static int checkedQuality(int quality, int height, bool publishHD);

    bool isReady() const override;
    void cancel() override;
    void performOperationInContext(const KorvelContextPtr& context) override;
    std::shared_ptr<Operation> recreate() override;
    // Posts QZClipEncodingProgress 0 with the clip's duration, then the shared retry.
    void retry(const std::shared_ptr<OperationQueue>& queue) override;

    // Once a publish is complete: removes what the runs leave in the publish folder (the
    // temporary encode, the partial outputs and the run folders of killed runs), through the
    // checked delete. The published files stay.
    static void removeScratch(const std::filesystem::path& publishFolder);

    // qt-faststart from source to destination; true when it exited 0 and was not stopped.
    bool fastStartFileAt(const std::string& source, const std::string& destination);

    bool videoPlaying() const { return videoPlaying_.load(); }

private:
    void clipDidPlay();
    void clipDidPause();
    void updateReady();
    // Logs the failure, and unless cancelled posts the error notice and retries on the
    // encode queue.
    void fail(const char* message, const std::string& fileName, const std::optional<Error>& error);

    const ObjectId videoId_;
    std::atomic<bool> videoPlaying_{false};
    std::atomic<bool> internalReady_{true};
    std::atomic<double> clipDuration_{0};
    Mutex childMutex_;
    std::shared_ptr<FfmpegEncoder> encoder_ GUARDED_BY(childMutex_);
    ChildGuard faststart_;
    NotificationObservations observations_;  // last: removed first when the operation goes
};

}  // namespace korvel
