/*
 * Adds up encoding and upload progress in two ways: a full pass over a project's clips, and
 * running sums from which one clip's or file's share is taken out and put back. The follower turns
 * observer calls into tracker updates: a change of the list adds or drops clips, a change of a
 * clip replaces its part, and a change of state moves one file. Clips that still wait for their
 * slice are added to the totals by a full pass. The tracker's two maps must change together,
 * because a file's owner entry leads to the clip part that counts it.
 */
#include "Publish/PublishTotals.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/PublishedFile.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Platform/Store/ManagedObjectContext.h"

namespace korvel {

namespace {
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

constexpr double kNanosPerSecond = 1e9;
// Far beyond any clip, and far from the sums' limit however many clips there are.
constexpr double kLongestSeconds = 1e7;

// NaN and infinities become 0, and the clamp keeps the product within 1e16, which fits int64_t, so
// llround cannot overflow. For example, 2.5 seconds gives 2500000000.
int64_t toNanos(double seconds) {
    return std::llround(std::clamp(finiteOrZero(seconds), -kLongestSeconds, kLongestSeconds) * kNanosPerSecond);
}
double toSeconds(int64_t nanos) { return double(nanos) / kNanosPerSecond; }
}  // namespace

double PublishTotals::encodingFraction(double partialSeconds) const {
    // Written as a negated test so that a NaN divisor also ends here; comparing with <= 0 would
    // let it through.
    if (!(maxEncode > 0)) return 0;
    return std::clamp(finiteOrZero((encodedSeconds + partialSeconds) / maxEncode), 0.0, 1.0);
}

double PublishTotals::uploadFraction(double inProgress) const {
    if (!(uploadDenominator > 0)) return 0;
    return std::clamp(finiteOrZero((uploadNumerator + inProgress) / uploadDenominator), 0.0, 1.0);
}

// The >= tests need state values that rise from made through uploaded to attached, so an attached
// video counts in all three sums. Example: clips of 10 and 20 seconds with one video each, the
// first attached and the second only made, and one uploaded thumbnail. The numerator is 1 + 10 + 1
// = 12 and the denominator 2 + 30 + 1 = 33, while encodedSeconds is 30.
PublishTotals computePublishTotals(const PublishTotalsInput& input) {
    PublishTotals t;
    double c3 = 0, a2 = 0, d = 0;
    for (const auto& v : input.videos) {
        const double s = finiteOrZero(v.clipSeconds);
        if (v.publishState >= PublishStateMade) t.encodedSeconds += s;
        if (v.publishState >= PublishStateUploaded) a2 += s;
        if (v.publishState >= PublishStateAttached) c3 += 1;
        // Seconds are added once per video here, so a clip with two videos weighs twice in the
        // upload divisor but once in maxEncode.
        d += s;
    }
    double t2 = 0;
    for (int state : input.thumbnailStates)
        if (state >= PublishStateUploaded) t2 += 1;
    t.maxEncode = finiteOrZero(input.allClipSeconds);
    t.uploadNumerator = c3 + a2 + t2;
    t.uploadDenominator = double(input.videos.size()) + d + double(input.thumbnailStates.size());
    return t;
}

namespace {
// Adds the clip's seconds and the states of its files, each file once by its id.
void addClip(PublishTotalsInput& in, const VideoClip& clip, std::set<ObjectId>& seenVideos,
             std::set<ObjectId>& seenThumbnails) {
    const double seconds = clip.duration();
    in.allClipSeconds += finiteOrZero(seconds);
    // insert() tells whether the id is new, so a video listed by two clips takes the seconds of
    // the clip walked first.
    for (const auto& v : clip.encodedVideos())
        if (seenVideos.insert(v->objectId()).second) in.videos.push_back({seconds, v->publishState()});
    for (const auto& th : clip.thumbnails())
        if (seenThumbnails.insert(th->objectId()).second) in.thumbnailStates.push_back(th->publishState());
}
}  // namespace

PublishTotalsInput publishTotalsInput(const Project& project) {
    PublishTotalsInput in;
    std::set<ObjectId> seenVideos, seenThumbnails;
    for (const auto& clip : project.clips()) addClip(in, *clip, seenVideos, seenThumbnails);
    return in;
}

// ---- Running totals ----

void PublishTotalsTracker::countVideo(int64_t nanos, int state, int sign) {
    // With sign -1 this undoes an earlier +1 only if nanos and state are the same as then, which
    // is why callers pass the values stored in the clip's part.
    sums_.videos += sign;
    sums_.videoNanos += sign * nanos;
    if (state >= PublishStateMade) sums_.encodedNanos += sign * nanos;
    if (state >= PublishStateUploaded) sums_.uploadedNanos += sign * nanos;
    if (state >= PublishStateAttached) sums_.attached += sign;
}

void PublishTotalsTracker::countThumbnail(int state, int sign) {
    sums_.thumbnails += sign;
    if (state >= PublishStateUploaded) sums_.thumbnailsUploaded += sign;
}

void PublishTotalsTracker::count(const ClipPart& part, int sign) {
    sums_.allClipNanos += sign * part.nanos;
    for (const auto& v : part.videos) countVideo(part.nanos, v.publishState, sign);
    for (const auto& t : part.thumbnails) countThumbnail(t.publishState, sign);
}

void PublishTotalsTracker::setClip(ObjectId clip, double seconds, const std::vector<File>& videos,
                                   const std::vector<File>& thumbnails) {
    // The old part goes first. Otherwise the clip's own files would still be in files_ and take()
    // would leave them out of the new part.
    removeClip(clip);
    ClipPart part;
    part.nanos = toNanos(seconds);
    auto take = [&](const std::vector<File>& from, std::vector<File>& into, bool video) {
        // emplace() refuses an id that is already owned, by another clip or earlier in the same
        // list, so a file lands in one part only and is subtracted once.
        for (const auto& f : from)
            if (files_.emplace(f.id, Owner{clip, video}).second) into.push_back(f);
    };
    take(videos, part.videos, true);
    take(thumbnails, part.thumbnails, false);
    // Must come before the move on the next line, which empties the part's lists.
    count(part, +1);
    clips_.emplace(clip, std::move(part));
}

void PublishTotalsTracker::removeClip(ObjectId clip) {
    auto it = clips_.find(clip);
    if (it == clips_.end()) return;
    count(it->second, -1);
    for (const auto& v : it->second.videos) files_.erase(v.id);
    for (const auto& t : it->second.thumbnails) files_.erase(t.id);
    clips_.erase(it);
}

// Takes the file out under its old state and puts it back under the new one. A 10 second video
// going from made to uploaded leaves encodedNanos as it was and raises uploadedNanos by
// 10000000000.
void PublishTotalsTracker::setFileState(ObjectId file, int publishState) {
    auto owner = files_.find(file);
    if (owner == files_.end()) return;
    // at() finds the part because removeClip() erases a clip's file entries together with its
    // part.
    auto& part = clips_.at(owner->second.clip);
    auto& list = owner->second.video ? part.videos : part.thumbnails;
    auto f = std::find_if(list.begin(), list.end(), [&](const File& x) { return x.id == file; });
    if (f == list.end() || f->publishState == publishState) return;
    if (owner->second.video) {
        countVideo(part.nanos, f->publishState, -1);
        countVideo(part.nanos, publishState, +1);
    } else {
        countThumbnail(f->publishState, -1);
        countThumbnail(publishState, +1);
    }
    // The stored state has to follow the sums, since the next change or removal subtracts what is
    // stored here.
    f->publishState = publishState;
}

void PublishTotalsTracker::clear() {
    clips_.clear();
    files_.clear();
    sums_ = {};
}

PublishTotals PublishTotalsTracker::totals() const {
    PublishTotals t;
    t.encodedSeconds = toSeconds(sums_.encodedNanos);
    t.maxEncode = toSeconds(sums_.allClipNanos);
    t.uploadNumerator = double(sums_.attached) + toSeconds(sums_.uploadedNanos) + double(sums_.thumbnailsUploaded);
    t.uploadDenominator = double(sums_.videos) + toSeconds(sums_.videoNanos) + double(sums_.thumbnails);
    return t;
}

// ---- Following a project ----

std::shared_ptr<PublishTotalsFollower> PublishTotalsFollower::follow(std::shared_ptr<Project> project) {
    std::shared_ptr<PublishTotalsFollower> follower(new PublishTotalsFollower(std::move(project)));
    if (follower->project_) {
        // The observer may hold a raw pointer because the destructor removes it. A shared pointer
        // would form a cycle through the project, which the follower owns.
        PublishTotalsFollower* raw = follower.get();
        follower->clipsToken_ =
            follower->project_->addObserver("clips", [raw](const std::string&) { raw->clipsDidChange(); });
        // Called here and not in the constructor: queueSlice() uses weak_from_this(), which is
        // empty until a shared_ptr owns the object.
        follower->clipsDidChange();
    }
    return follower;
}

PublishTotalsFollower::PublishTotalsFollower(std::shared_ptr<Project> project) : project_(std::move(project)) {}

PublishTotalsFollower::~PublishTotalsFollower() {
    // The project, clips and files can outlive the follower, and their observers point into it, so
    // each one is removed here.
    if (project_) project_->removeObserver(clipsToken_);
    for (auto& [id, f] : followed_) {
        f.clip->removeObserver(f.token);
        for (auto& [file, token] : f.files) file->removeObserver(token);
    }
}

PublishTotals PublishTotalsFollower::totals() const {
    PublishTotals t = tracker_.totals();
    if (waiting_.empty()) return t;
    // The clips still waiting for their slice, read as a full recompute reads them.
    PublishTotalsInput rest;
    std::set<ObjectId> seenVideos, seenThumbnails;
    for (const auto& clip : waiting_)
        if (!clip->isDeleted()) addClip(rest, *clip, seenVideos, seenThumbnails);
    // Numerators and divisors are plain sums and can be added part by part; finished fractions
    // could not.
    const PublishTotals r = computePublishTotals(rest);
    t.encodedSeconds += r.encodedSeconds;
    t.maxEncode += r.maxEncode;
    t.uploadNumerator += r.uploadNumerator;
    t.uploadDenominator += r.uploadDenominator;
    return t;
}

void PublishTotalsFollower::clipsDidChange() {
    std::vector<std::shared_ptr<VideoClip>> clips;
    // A deleted project leaves the list empty, so the steps below unfollow every clip.
    if (!project_->isDeleted()) clips = project_->clips();
    std::unordered_map<ObjectId, bool> present;
    present.reserve(clips.size());
    for (const auto& clip : clips) present.emplace(clip->objectId(), true);
    // Ids are collected first because unfollowClip() erases from followed_, which would invalidate
    // the iterator of a loop running over it.
    std::vector<ObjectId> gone;
    for (const auto& [id, f] : followed_)
        if (!present.count(id)) gone.push_back(id);
    for (ObjectId id : gone) unfollowClip(id);
    // Rebuilt from the current list, so a clip that left while waiting drops out and the rest keep
    // list order.
    waiting_.clear();
    for (const auto& clip : clips)
        if (!followed_.count(clip->objectId())) waiting_.push_back(clip);
    // A few new clips (an edit, a small import) are taken up at once; many (a big import, a
    // resumed project) in slices, so that no task of the queue takes them all.
    if (waiting_.size() <= kClipsPerTask)
        takeUpWaiting(waiting_.size());
    else
        queueSlice();
}

void PublishTotalsFollower::takeUpWaiting(size_t count) {
    count = std::min(count, waiting_.size());
    // The slice leaves waiting_ before its clips are followed, so totals() does not count a clip
    // both as waiting and as tracked.
    std::vector<std::shared_ptr<VideoClip>> now(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(count));
    waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(count));
    for (const auto& clip : now)
        if (!clip->isDeleted()) followClip(clip);
}

// Keeps at most one slice queued; each slice queues the next while clips remain. With 450 new
// clips, three tasks take 200, 200 and 50.
void PublishTotalsFollower::queueSlice() {
    if (sliceQueued_ || waiting_.empty()) return;
    auto context = project_->managedObjectContext();
    if (!context) return;
    sliceQueued_ = true;
    std::weak_ptr<PublishTotalsFollower> weak = weak_from_this();
    context->queue()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Reset before the queueSlice() call below, which would otherwise return at its first test
        // and leave the remaining clips waiting.
        self->sliceQueued_ = false;
        self->takeUpWaiting(kClipsPerTask);
        self->queueSlice();
    });
}

void PublishTotalsFollower::followClip(const std::shared_ptr<VideoClip>& clip) {
    const ObjectId id = clip->objectId();
    auto& f = followed_[id];
    f.clip = clip;
    // Any change of the clip: its span and its lists of files are what the totals read.
    f.token = clip->addObserver("", [this, id](const std::string&) { refreshClip(id); });
    refreshClip(id);
}

// Reads the clip's files anew, matches the file observers to them, and replaces the clip's whole
// part in the tracker, so it need not know what changed.
void PublishTotalsFollower::refreshClip(ObjectId id) {
    auto it = followed_.find(id);
    if (it == followed_.end()) return;
    auto& f = it->second;
    std::vector<std::shared_ptr<PublishedFile>> now;
    std::vector<PublishTotalsTracker::File> videos, thumbnails;
    if (!f.clip->isDeleted()) {
        for (const auto& v : f.clip->encodedVideos()) {
            videos.push_back({v->objectId(), v->publishState()});
            now.push_back(v);
        }
        for (const auto& t : f.clip->thumbnails()) {
            thumbnails.push_back({t->objectId(), t->publishState()});
            now.push_back(t);
        }
    }
    // The files' observers follow the lists: the gone ones leave, the new ones join.
    std::vector<std::pair<std::shared_ptr<PublishedFile>, Observable::Token>> kept;
    for (auto& [file, token] : f.files) {
        if (std::find(now.begin(), now.end(), file) != now.end())
            kept.emplace_back(file, token);
        else
            file->removeObserver(token);
    }
    for (const auto& file : now) {
        // kept grows inside this loop, so a file that appears twice in the lists still gets a
        // single observer.
        if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == file; })) continue;
        const ObjectId fileId = file->objectId();
        // A shared pointer captured in the file's own observer would keep the file alive through
        // itself.
        PublishedFile* raw = file.get();
        auto token = file->addObserver("publishState", [this, fileId, raw](const std::string&) {
            tracker_.setFileState(fileId, raw->publishState());
        });
        kept.emplace_back(file, token);
    }
    f.files = std::move(kept);
    // A deleted clip is set to 0 seconds and no files, so it adds nothing while it is still
    // followed.
    tracker_.setClip(id, f.clip->isDeleted() ? 0.0 : f.clip->duration(), videos, thumbnails);
}

void PublishTotalsFollower::unfollowClip(ObjectId id) {
    auto it = followed_.find(id);
    if (it == followed_.end()) return;
    it->second.clip->removeObserver(it->second.token);
    for (auto& [file, token] : it->second.files) file->removeObserver(token);
    followed_.erase(it);
    tracker_.removeClip(id);
}

// Fractions 0.5 and 0.25 give 37.5 and show 37; 1.0 and 0.99 give 99.5 and show 99, so rounding
// never shows 100 early.
int badgePercentage(double encodeFraction, double uploadFraction) {
    double n = (finiteOrZero(encodeFraction) + finiteOrZero(uploadFraction)) * 100.0 * 0.5;
    if (n >= 101) return 100;
    // Clamped before the cast, because converting a double outside int's range is undefined.
    int whole = int(std::trunc(std::clamp(n, -1.0, 101.0)));
    return std::clamp(whole, 0, 100);
}

}  // namespace korvel
