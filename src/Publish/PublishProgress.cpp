// The coordinator's totals, dock badge and stall watchdog.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Platform/Dispatch.h"
#include "Platform/DockBadge.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"
#include "Publish/PublishApplicationDelegate.h"
#include "Publish/PublishCoordinator.h"
#include "Publish/PublishFiles.h"
#include "Publish/PublishNotices.h"
#include "Publish/PublishTotals.h"
#include "Utils/NetworkMonitor.h"

namespace korvel {

namespace {

Mutex delegateMutex;
std::shared_ptr<PublishApplicationDelegate> installedDelegate GUARDED_BY(delegateMutex);

// Converts to whole nanoseconds, dropping any fraction of one: 0.25 becomes 250000000. The product
// has to fit an int64_t.
std::chrono::nanoseconds toNanos(double seconds) { return std::chrono::nanoseconds(int64_t(seconds * 1e9)); }

}  // namespace

// Returns a shared reference copied under the lock, so a caller such as watchdogCheck can go on
// using the delegate even if install() replaces it meanwhile. Null when none is installed.
std::shared_ptr<PublishApplicationDelegate> PublishApplicationDelegate::installed() {
    MutexLock lock(delegateMutex);
    return installedDelegate;
}

void PublishApplicationDelegate::install(std::shared_ptr<PublishApplicationDelegate> delegate) {
    MutexLock lock(delegateMutex);
    installedDelegate = std::move(delegate);
}

double PublishCoordinator::lastEncodeProgress() const {
    MutexLock lock(progressMutex_);
    return lastEncodeProgress_;
}

double PublishCoordinator::lastUploadProgress() const {
    MutexLock lock(progressMutex_);
    return lastUploadProgress_;
}

size_t PublishCoordinator::inProgressUploadCount() const {
    MutexLock lock(progressMutex_);
    return inProgressUploads_.size();
}

// ---- Totals ----

PublishTotals PublishCoordinator::currentTotals() {
    // setProject makes the follower with the project, and the two go together.
    return totalsFollower_ ? totalsFollower_->totals() : PublishTotals{};
}

// Works out both totals together from the project's current state and stamps both times, so that
// the next throttled recalculation counts its interval from here. Does nothing without a live
// project.
void PublishCoordinator::setInitialProgress() {
    if (!project_ || project_->isDeleted()) return;
    const PublishTotals totals = currentTotals();
    double upload, encode;
    {
        MutexLock lock(progressMutex_);
        // The parts are seconds of clip already sent, not fractions, so they can be summed: 0.25
        // of a 40 second clip and 0.5 of a thumbnail (duration 1) give 10 + 0.5 = 10.5.
        double inFlight = 0;
        for (const auto& [file, part] : inProgressUploads_) inFlight += part;
        upload = lastUploadProgress_ = totals.uploadFraction(inFlight);
        encode = lastEncodeProgress_ = totals.encodingFraction();
        lastUploadTotal_ = lastEncodeTotal_ = Scheduler::shared()->now();
    }
    // Posted after the lock's scope has ended, so no observer runs under progressMutex_;
    // updateDockProgress() takes that mutex again through the getters.
    PublishNotices::post(PublishNotices::TotalUploadingProgress{upload});
    PublishNotices::post(PublishNotices::TotalEncodingProgress{encode});
    updateDockProgress();
}

void PublishCoordinator::recalculateUploadProgress() {
    if (!project_ || project_->isDeleted()) return;
    const PublishTotals totals = currentTotals();
    double upload;
    {
        MutexLock lock(progressMutex_);
        double inFlight = 0;
        for (const auto& [file, part] : inProgressUploads_) inFlight += part;
        upload = lastUploadProgress_ = totals.uploadFraction(inFlight);
        // Stamped here as well as in throttleOnMain because clipComplete() and the immediate path
        // of scheduleUploadTotal() come straight here; a progress report just after them then
        // waits its interval.
        lastUploadTotal_ = Scheduler::shared()->now();
    }
    PublishNotices::post(PublishNotices::TotalUploadingProgress{upload});
    updateDockProgress();
}

// A change of state recomputes at once (on the main queue); a progress callback at most every
// kTotalsInterval, the calls of a burst folded into the one pending, which reads the latest.
void PublishCoordinator::throttleOnMain(bool PublishCoordinator::*pending,
                                        std::chrono::steady_clock::time_point PublishCoordinator::*last,
                                        void (PublishCoordinator::*work)()) {
    // The queued work holds the coordinator weakly, so a pending total does not keep it alive and
    // does nothing once it is gone.
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    auto run = [weak, pending, last, work] {
        auto self = weak.lock();
        if (!self) return;
        {
            // The flag is cleared before the work, not after: a report that comes in while the
            // total is being worked out can then queue another run instead of being lost.
            MutexLock lock(self->progressMutex_);
            (*self).*pending = false;
            (*self).*last = Scheduler::shared()->now();
        }
        ((*self).*work)();
    };
    std::chrono::nanoseconds wait{0};
    {
        MutexLock lock(progressMutex_);
        if (this->*pending) return;
        this->*pending = true;
        // With an interval of 0.5 seconds and a last run 0.2 seconds ago, due lies 0.3 seconds
        // ahead and that is the wait. When due has passed, wait stays zero and the run goes to the
        // main queue directly.
        auto due = this->*last + toNanos(kTotalsInterval);
        auto current = Scheduler::shared()->now();
        if (due > current) wait = due - current;
    }
    if (wait.count() == 0)
        DispatchQueue::main()->async(run);
    else
        Scheduler::shared()->schedule(wait, DispatchQueue::main(), run);
}

// With now set, the recalculation skips the pending flag and the interval; a throttled run already
// waiting still follows it. Otherwise the call may be folded into that waiting run.
void PublishCoordinator::scheduleUploadTotal(bool now) {
    if (now) {
        std::weak_ptr<PublishCoordinator> weak = weak_from_this();
        return DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->recalculateUploadProgress();
        });
    }
    throttleOnMain(&PublishCoordinator::uploadTotalPending_, &PublishCoordinator::lastUploadTotal_,
                   &PublishCoordinator::recalculateUploadProgress);
}

void PublishCoordinator::recalculateEncodeProgress() {
    if (!project_ || project_->isDeleted()) return;
    const PublishTotals totals = currentTotals();
    double encode;
    {
        MutexLock lock(progressMutex_);
        // Adds the seconds of the clip being encoded to what the states count. The time is not
        // stamped here because throttleOnMain does so just before calling this.
        encode = lastEncodeProgress_ = totals.encodingFraction(encodePartial_);
    }
    PublishNotices::post(PublishNotices::TotalEncodingProgress{encode});
    updateDockProgress();
}

void PublishCoordinator::encodeProgress(double progress, double clipDuration) {
    // The watchdog hears of the report before the prepComplete_ test, so encoding during
    // preparation counts as progress even though the totals ignore it.
    progressWasReported();
    publishWorkIsHappening();
    if (!prepComplete_.load()) return;
    {
        MutexLock lock(progressMutex_);
        // Kept in seconds of clip: 0.25 of a 40 second clip is 10. At 1.0 it drops to 0, or the
        // clip would be counted here and through its state.
        encodePartial_ = progress < 1.0 ? progress * clipDuration : 0.0;
    }
    // A finished encode is counted through its state: that total is due at once.
    if (progress >= 1.0 || progress <= 0.0) {
        MutexLock lock(progressMutex_);
        // A default time point puts due in the past, so throttleOnMain finds nothing to wait for
        // when no run is pending.
        lastEncodeTotal_ = {};
    }
    throttleOnMain(&PublishCoordinator::encodeTotalPending_, &PublishCoordinator::lastEncodeTotal_,
                   &PublishCoordinator::recalculateEncodeProgress);
}

void PublishCoordinator::uploadStarted(const std::string& file) {
    {
        MutexLock lock(progressMutex_);
        // Creates the entry that uploadProgress() requires before it counts anything, and sets a
        // file that starts again back to 0.
        inProgressUploads_[file] = 0;
    }
    scheduleUploadTotal(true);
}

void PublishCoordinator::uploadProgress(const std::string& file, double progress, double clipDuration) {
    progressWasReported();
    publishWorkIsHappening();
    if (!prepComplete_.load()) return;
    {
        MutexLock lock(progressMutex_);
        // Only an upload that started and has not ended counts: a late report after its end
        // (or after it was forgotten) would count it a second time beside its state.
        auto entry = inProgressUploads_.find(file);
        if (entry == inProgressUploads_.end()) return;
        // Clamped so that one file never adds less than nothing or more than its own duration: 1.2
        // of a 40 second clip counts as 40.
        entry->second = std::clamp(progress, 0.0, 1.0) * clipDuration;
    }
    scheduleUploadTotal(false);
}

// An empty list means everything, the encode's part included, so a caller with nothing to forget
// must not call this. Named files lose just their upload entries. No total is recalculated here.
void PublishCoordinator::forgetWorkInFlight(const std::vector<std::string>& files) {
    MutexLock lock(progressMutex_);
    if (files.empty()) {
        inProgressUploads_.clear();
        encodePartial_ = 0;
        return;
    }
    for (const auto& file : files) inProgressUploads_.erase(file);
}

void PublishCoordinator::uploadFinished(const std::string& file) {
    {
        MutexLock lock(progressMutex_);
        // Erased before the total is scheduled, so that the recalculation no longer adds the
        // file's part. A name that is not there changes nothing.
        inProgressUploads_.erase(file);
    }
    scheduleUploadTotal(true);
}

void PublishCoordinator::clipComplete() { recalculateUploadProgress(); }

// Sends the stored totals again without recalculating, so the upload screen has figures to show as
// soon as it appears.
void PublishCoordinator::viewDidChanged(const std::string& view) {
    if (view != kUploadViewName) return;
    PublishNotices::post(PublishNotices::TotalUploadingProgress{lastUploadProgress()});
    PublishNotices::post(PublishNotices::TotalEncodingProgress{lastEncodeProgress()});
}

void PublishCoordinator::updateDockProgress() {
    // Once publishing is complete, a late total still posts its notice but no longer changes the
    // badge.
    if (!project_ || publishComplete_.load()) return;
    const int n = badgePercentage(lastEncodeProgress(), lastUploadProgress());
    if (n == lastBadgePercent_) return;  // only a change of the whole percentage is sent
    lastBadgePercent_ = n;
    DockBadge::shared().setPercentage(n);
}

// ---- Watchdog ----

void PublishCoordinator::publishWorkIsHappening() {
    if (!uploadingStarted_.load() || publishComplete_.load()) return;
    const uint64_t count = debounceCount_.fetch_add(1) + 1;
    const uint64_t generation = generation_.load();
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    dispatchAfterDelay(
        DispatchQueue::main(),
        [weak, count, generation] {
            if (auto self = weak.lock()) self->watchdogCheck(count, generation);
        },
        kWatchdogDelay);
}

void PublishCoordinator::progressWasReported() {
    if (!uploadingStarted_.load()) return;
    progressSinceRestart_ = true;
}

void PublishCoordinator::watchdogCheck(uint64_t count, uint64_t generation) {
    // Drops a check that belongs to an earlier generation, was overtaken by newer work, or comes
    // after completion. None of these arms another.
    if (!sameGeneration(generation) || debounceCount_.load() != count || publishComplete_.load()) return;
    // Being offline is not a stall. The check is armed again because no progress report may come
    // to do it.
    if (!NetworkMonitor::sharedInstance().isNetworkReachable()) return publishWorkIsHappening();
    auto delegate = PublishApplicationDelegate::installed();
    if (!project_ || project_->isDeleted() || project_->progressState() != ProjectProgressOrganized || !delegate ||
        delegate->isShowingSheetOrAlert())
        return publishWorkIsHappening();
    int restarts = restartCount(*project_);
    // Reading the flag also clears it, so each stall is judged by the progress made since the last
    // one. With 2 restarts on record, progress makes the next stored count 1; without it, 3.
    if (progressSinceRestart_.exchange(false)) restarts = 0;
    if (restarts >= kRestartsWithoutProgress) {
        if (!watchdogGaveUpLogged_) {
            watchdogGaveUpLogged_ = true;
            KLOG_ERROR("Publishing has stalled again after {} restarts without progress; not restarting again",
                       restarts);
        }
        // Keeps checking after giving up: if progress is reported later, the count starts from 0
        // and a new stall can lead to a restart again.
        return publishWorkIsHappening();
    }
    // Must come before restartApp(), since the next process learns of this restart from the file.
    setRestartCount(*project_, restarts + 1);
    KLOG_INFO("Publishing made no progress for {} seconds; restarting", int(kWatchdogDelay));
    delegate->restartApp();
}

// The count of restarts without progress lives beside the project, keyed by its session id,
// so that it survives the restart it counts.
int PublishCoordinator::restartCount(const Project& project) const {
    // A count set in this process wins over the file; a negative value means none has been set.
    if (cachedRestartCount_ >= 0) return cachedRestartCount_;
    auto directory = project.directory();
    if (!directory) return 0;
    std::ifstream in(std::filesystem::path(*directory) / kRestartCountFile);
    std::string session;
    int count = 0;
    // The file holds the session id and the count separated by a space. A missing, empty or
    // malformed file counts as no restarts, as does one from another session.
    if (!(in >> session >> count)) return 0;
    if (session != project.sessionId().value_or("")) return 0;
    return std::max(0, count);
}

void PublishCoordinator::setRestartCount(const Project& project, int count) {
    // Cached first, so the count holds for this process even when the project has no directory or
    // the write fails.
    const_cast<PublishCoordinator*>(this)->cachedRestartCount_ = count;
    auto directory = project.directory();
    if (!directory) return;
    std::filesystem::path path = std::filesystem::path(*directory) / kRestartCountFile;
    std::filesystem::path partial = path;
    partial += ".partial";
    // A new private file, never written through a link left under that name.
    ::unlink(partial.c_str());
    // The write refuses an existing file, so the unlink above also clears a partial left by an
    // interrupted run. On failure the previous count file stays as it was.
    if (!writeNewPrivateFile(partial, project.sessionId().value_or("-") + ' ' + std::to_string(count) + '\n')) return;
    std::error_code ec;
    // Replaces the old file in one step within the same folder, so a reader finds either the old
    // line or the new one whole. The error code form keeps a failure from throwing.
    std::filesystem::rename(partial, path, ec);
}

}  // namespace korvel
