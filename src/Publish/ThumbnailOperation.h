#pragma once
// The operation that makes one JPEG thumbnail of a clip: one frame of the clip's source at a
// time aligned down to a multiple of 15 frames, scaled to the Thumbnail record's size and
// written to its fileName by ffmpeg. Queued on the "Thumbnail Queue" (one at a time).
//
// Outcomes of a run:
// - Record gone, its clip without a project, or the project's folder gone: the operation
//   cancels itself, silently.
// - Success only when ffmpeg exited 0 and wrote a JPEG (checked under a temporary name,
//   then renamed onto fileName; the old output is removed first): publishState 1.
// - ffmpeg fails (or runs past kRunLimit): logged with StatusCode, a diagnostic file (the
//   argument line, then standard error, then standard output) is created exclusively in
//   the temporary folder, and the thumbnail is given up (publishState 4).
// - ffmpeg exits 0 without a JPEG: the seek before the input found no frame (a source
//   with few key frames), so the still is taken once more with the seek after the input,
//   which decodes from the start; still no JPEG (a time past the end): logged with Error,
//   given up.
// - Before giving up, the same still is taken into a pipe: when that gives a JPEG, the
//   source is fine and the file could not be written (a full disk): logged as
//   "ThumbnailNotWritten" and retried 15 s later on the thumbnail queue, as an encode is;
//   so is a publish folder that cannot be made or an old still that cannot be removed.
//   Only a source ffmpeg cannot take the still from is given up.
// - A fileName the store holds outside the application folder, or reached through a link,
//   is refused before anything is written or removed: logged with Error, given up.
// - An exception in the work becomes a retry (the base); the copy keeps the aligned time.
// - Cancelled: no state change, no log; cancel terminates a running child first.
//
// Thread-safety: cancel() from any thread, also before the work starts; thumbTime() is
// written only by the work and read by recreate on the same thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Store/ObjectModel.h"
#include "Publish/ChildGuard.h"
#include "Publish/CoreDataOperation.h"

namespace korvel {

class ThumbnailOperation : public CoreDataOperation {
public:
    static constexpr std::chrono::seconds kRunLimit{60};

    ThumbnailOperation(ObjectId thumbnailId, double thumbTime);
    static std::shared_ptr<ThumbnailOperation> create(ObjectId thumbnailId, double thumbTime) {
        return std::make_shared<ThumbnailOperation>(thumbnailId, thumbTime);
    }

    ObjectId thumbnailId() const { return thumbnailId_; }
    double thumbTime() const { return thumbTime_.load(); }

    // time minus its remainder by 15 frames at the frame rate; a frame rate that is not a
    // positive finite number, or a time that is not finite, gives 0.
    static double alignedTime(double time, double frameRate);
    // The still's argument list as run: the seek before the input, the output last, just
    // after "-update 1" (so no "%" in a folder name is read as an image-sequence pattern).
    static std::vector<std::string> arguments(double time, const std::string& source, int width, int height,
                                              const std::string& output);
    // The same still with the seek after the input: every frame up to the time is decoded,
    // slower but it finds a frame where the fast seek lands on none.
    static std::vector<std::string> accurateArguments(double time, const std::string& source, int width, int height,
                                                      const std::string& output);

    // The still of args (as arguments() or accurateArguments() build them) written to standard
    // output instead of the file: the check that the source can give it.
    static std::vector<std::string> decodeCheckArguments(std::vector<std::string> args);

    void cancel() override;
    void performOperationInContext(const KorvelContextPtr& context) override;
    std::shared_ptr<Operation> recreate() override;

private:
    const ObjectId thumbnailId_;
    std::atomic<double> thumbTime_;
    ChildGuard ffmpeg_;
};

}  // namespace korvel
