#pragma once
// The two project-wide fractions of a publish, worked out from the records' publishState
// values: pure functions over a project's clips, read on the context's queue by the caller.
//
// Encoding = (seconds of the clips whose encoded video is made + the part being encoded) /
// the seconds of all clips. Uploading = (C3 + A2 + T2 + U) / (N + D + M): an encoded video
// weighs its clip's seconds, its clip angle 1 more, a thumbnail 1 (a given-up one counts as
// uploaded); U is the part of the files being uploaded now. A zero divisor gives 0.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Platform/Observable.h"
#include "Platform/Store/ObjectModel.h"

namespace korvel {

class Project;
class PublishedFile;
class VideoClip;

struct PublishTotalsInput {
    // One entry per encoded video (taken over the project's clips without repeats).
    struct Video {
        double clipSeconds = 0;
        int publishState = 0;
    };
    std::vector<Video> videos;
    std::vector<int> thumbnailStates;
    double allClipSeconds = 0;  // the sum of every clip's duration
};

struct PublishTotals {
    double encodedSeconds = 0;  // encodingTotalProgress
    double maxEncode = 0;
    double uploadNumerator = 0;    // C3 + A2 + T2
    double uploadDenominator = 0;  // N + D + M

    // 0 when maxEncode is 0; never NaN; always within 0..1.
    double encodingFraction(double partialSeconds = 0) const;
    double uploadFraction(double inProgress = 0) const;
};

PublishTotals computePublishTotals(const PublishTotalsInput& input);
// The input of a project (main-context objects, read on that context's queue).
PublishTotalsInput publishTotalsInput(const Project& project);

// The same totals kept up to date by each change of one clip or one file, so that a progress
// tick costs the same however many clips the project has. The seconds are summed in whole
// nanoseconds: taking a clip out again gives back exactly what it added, so the running
// sums never drift from a full recompute (which they equal within a nanosecond a clip).
//
// Thread-safety: none of its own; one thread (or one queue) uses it.
class PublishTotalsTracker {
public:
    struct File {
        ObjectId id = 0;
        int publishState = 0;
    };

    // Sets (or replaces) the clip's part: its seconds and its files. A file already counted
    // for another clip is not counted twice (the totals take each record once).
    void setClip(ObjectId clip, double seconds, const std::vector<File>& videos, const std::vector<File>& thumbnails);
    void removeClip(ObjectId clip);
    // Nothing for a file that no clip holds.
    void setFileState(ObjectId file, int publishState);
    void clear();

    PublishTotals totals() const;

private:
    struct ClipPart {
        int64_t nanos = 0;
        std::vector<File> videos, thumbnails;
    };
    struct Sums {
        int64_t allClipNanos = 0, encodedNanos = 0, uploadedNanos = 0, videoNanos = 0;
        int64_t attached = 0, videos = 0, thumbnailsUploaded = 0, thumbnails = 0;
    };
    void count(const ClipPart& part, int sign);
    void countVideo(int64_t nanos, int state, int sign);
    void countThumbnail(int state, int sign);

    std::unordered_map<ObjectId, ClipPart> clips_;
    struct Owner {
        ObjectId clip = 0;
        bool video = false;
    };
    std::unordered_map<ObjectId, Owner> files_;
    Sums sums_;
};

// Follows one project of a context through key-value observation of the project's clip
// list, of each clip and of each file's publishState, and keeps its totals in a tracker, so
// that each change reads only the clip it concerns (a change of the clip list compares the
// list with the clips followed). Clips are taken up as they join the list: a few at once,
// more in slices of kClipsPerTask, one task of the context's queue each; until a clip is
// taken up, totals() reads it afresh.
//
// Thread-safety: made, used and destroyed on the context's queue (the main queue for the
// main context), where the observed objects change. The observers go with the follower;
// its queued slices hold it weakly.
class PublishTotalsFollower : public std::enable_shared_from_this<PublishTotalsFollower> {
public:
    static constexpr size_t kClipsPerTask = 200;

    // Starts following the project (none: totals of nothing).
    static std::shared_ptr<PublishTotalsFollower> follow(std::shared_ptr<Project> project);
    ~PublishTotalsFollower();
    PublishTotalsFollower(const PublishTotalsFollower&) = delete;
    PublishTotalsFollower& operator=(const PublishTotalsFollower&) = delete;

    PublishTotals totals() const;
    // Every clip of the list is followed (none waits for its slice).
    bool isCaughtUp() const { return waiting_.empty(); }

private:
    explicit PublishTotalsFollower(std::shared_ptr<Project> project);
    struct Followed {
        std::shared_ptr<VideoClip> clip;
        Observable::Token token = 0;
        std::vector<std::pair<std::shared_ptr<PublishedFile>, Observable::Token>> files;
    };
    void clipsDidChange();
    void takeUpWaiting(size_t count);
    void queueSlice();
    void followClip(const std::shared_ptr<VideoClip>& clip);
    void refreshClip(ObjectId clip);
    void unfollowClip(ObjectId clip);

    std::shared_ptr<Project> project_;
    Observable::Token clipsToken_ = 0;
    std::unordered_map<ObjectId, Followed> followed_;
    // Clips of the list not followed yet, in list order.
    std::vector<std::shared_ptr<VideoClip>> waiting_;
    bool sliceQueued_ = false;
    PublishTotalsTracker tracker_;
};

// The badge's whole percentage for the two fractions: their mean times 100, cut toward zero,
// at most 100 (and at least 0).
int badgePercentage(double encodeFraction, double uploadFraction);

}  // namespace korvel
