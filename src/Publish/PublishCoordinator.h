#pragma once
// The process-wide owner of publishing. It builds each clip's operations (encode, thumbnail,
// upload, clip angle) on the four publish queues as soon as the clip is ready, cancels them
// when the clip is deleted and rebuilds them when it is edited, follows the project through
// the workflow notices, puts the project on the video service when organising is complete
// (angle name, playlist, clips in project order, share, status) and completes the publish
// when every clip's angle is posted. It also turns the operations' notices into the two
// project-wide totals, the dock badge (DockBadge.h) and a stall watchdog.
//
// For the application shell:
// - Call sharedInstance() once at launch, before any project starts (it registers its
//   observers on the default centre then, and installs the launcher-entry badge), and
//   install a PublishApplicationDelegate (restartApp, sheet state).
// - Post the workflow notices (ProjectNotices.h, DataModelNotices.h, ImportNotices.h) on the
//   main thread: QZProjectDidStart, QZAddVideoDidComplete, QZReviewDidComplete,
//   QZOrganizeDidComplete (after the settings are filled and saved), QZClipDidBecomeReady,
//   QZClipWasEdited, QZClipWasDeleted, QZProjectDidCancel, QZProjectDidComplete, and
//   QZViewIsActiveNotification with "View" = the screen's class name.
// - Read QZTotalEncodingProgressNotification / QZTotalUploadingProgressNotification and
//   QZPublishDidComplete (PublishNotices.h, ProjectNotices.h), delivered on the main thread.
// - After posting a cancel at quit, whenCancelSettled() says when the cancelled status has
//   reached the service (or given up).
// - Before a process exit that leaves the publish to be resumed by the next run (a signal, a
//   restart), call stopForExit() and pump the main queue until isSettledForExit() (bounded
//   by the caller), then save the store.
//
// Guarantees:
// - One project at a time: every delayed repetition, pending watchdog check, bucket
//   continuation and queued completion carries the generation of the project it was made
//   for and does nothing for another. The generation changes at project start, cancel and
//   complete, which also clear uploadingStarted, publishComplete and debounceCount.
// - Every failed service call of the sequence is logged and made again kServiceRetryDelay
//   seconds later, without limit; a 401 also clears the token and starts one login. A reply
//   without the id it should carry (or with an empty one) is a failed call.
// - Every id the service hands out (playlist, clip, share, angle name) is written to the
//   store file by the task that receives its reply, before any call that depends on it; a
//   stored id is reused, and a clip creation in flight is never sent a second time by this
//   process. So only a call in flight at a kill can be made again by the next run.
// - A file whose credentials an earlier run asked for is asked for again under that run's
//   session identifier, so the service names the same object.
// - When the playlist step ends before the storage bucket is known, the clips are created
//   as soon as an upload stores the bucket (once per project), without a restart.
// - The cancelled status (4) goes with the playlist id captured when it was known, is tried
//   up to kFinalStatusAttempts times kServiceRetryDelay apart, and outlives the project.
// - A project reaches state 4 (saved, then QZPublishDidComplete) only once the service has
//   answered the complete status (2) and, when a group was chosen, the share. Both are asked
//   for every kServiceRetryDelay seconds until answered, without a limit; a run that ends
//   before leaves the project at state 3, and the next run's sequence asks for them again.
// - A clip that is not in a project (combined away, deleted, undone) gets no operations, and
//   the operations of a clip that left its project are cancelled, so it never holds the
//   completion back. A clip has at most one graph that is not cancelled: a ready notice for
//   a clip whose angle operation is live builds nothing.
// - A stored playlist that the service answers 404 for is replaced once per run: the reason
//   is logged, a new playlist is made and every clip is created and attached in it again. A
//   second loss is logged and ends the sequence; it never makes playlists without end.
// - No handler lowers a project's progressState; only completePublish sets state 4.
// - After stopForExit(), no call of the sequence, no clip graph and no angle is started;
//   the calls already sent (angle name, playlist, clips, share, status, final status, an
//   angle) run to their replies and what they hand out is saved as usual, so the next run
//   never makes a second clip, share or angle for a call that was in flight at the stop.
// - The main thread never waits for an operation thread.
//
// Thread-safety: the handlers and the sequence run on the main thread. The progress handlers
// may be called on any thread (they only touch the in-progress table under its lock and
// atomics, then queue their work to the main queue); checkForCompletedPublish runs on
// operation threads. The accessors of the queues and sessionIdentifier are safe anywhere.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Mutex.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Observable.h"
#include "Platform/Operation.h"
#include "Platform/Store/ObjectModel.h"
#include "Publish/PublishQueues.h"

namespace korvel {

class Project;
class PublishTotalsFollower;
class VideoClip;
struct PublishTotals;

class PublishCoordinator : public std::enable_shared_from_this<PublishCoordinator> {
public:
    static constexpr double kServiceRetryDelay = 10.0;
    static constexpr double kWatchdogDelay = 300.0;
    static constexpr int kFinalStatusAttempts = 6;
    static constexpr int kRestartsWithoutProgress = 2;
    static constexpr double kTotalsInterval = 0.1;  // at most 10 store recomputes a second
    static constexpr const char* kDefaultAngleName = "Angle 1";
    static constexpr const char* kUploadViewName = "UploadViewController";
    static constexpr const char* kRestartCountFile = ".publish-restarts";

    // The process-wide coordinator on the shared queues and the default centre, made on the
    // first call (safe from any thread).
    static std::shared_ptr<PublishCoordinator> sharedInstance();
    // Replaces the shared coordinator (none: the next call makes a new one).
    static void setSharedInstanceForTesting(std::shared_ptr<PublishCoordinator> coordinator);
    // A coordinator of its own (tests, benchmarks): observes the centre until destroyed.
    static std::shared_ptr<PublishCoordinator> create(std::shared_ptr<PublishQueues> queues,
                                                      NotificationCenter& center = NotificationCenter::defaultCenter());
    ~PublishCoordinator();
    PublishCoordinator(const PublishCoordinator&) = delete;
    PublishCoordinator& operator=(const PublishCoordinator&) = delete;

    const std::shared_ptr<PublishQueues>& queues() const { return queues_; }
    std::vector<std::shared_ptr<OperationQueue>> publishQueues() const { return queues_->publishQueues(); }
    const std::shared_ptr<OperationQueue>& encodeQueue() const { return queues_->encodeQueue(); }
    const std::shared_ptr<OperationQueue>& uploadQueue() const { return queues_->uploadQueue(); }
    const std::shared_ptr<OperationQueue>& thumbnailQueue() const { return queues_->thumbnailQueue(); }
    const std::shared_ptr<OperationQueue>& contentQueue() const { return queues_->contentQueue(); }
    // A UUID in upper-case 8-4-4-4-12 form, made once.
    const std::string& sessionIdentifier() const { return sessionIdentifier_; }

    // ---- The workflow handlers (main thread; the notices call them) ----
    void prepComplete();
    void organizeComplete(ObjectId project);
    void clipReady(ObjectId clip);
    void projectStart(ObjectId project);
    void projectComplete();
    void projectCancel();
    void clipDeleted(ObjectId clip);
    void clipEdited(ObjectId clip);
    // Any thread: queues completePublish when the content queue is empty, else drops the
    // operations of clips that have left the project (their ends check again).
    void checkForCompletedPublish();

    // ---- The service sequence (main thread) ----
    void getAngleName();
    void createPlaylist();
    void getUploadInfo();
    void createClips();
    void createClip(ObjectId clip);
    void sharePlaylist();
    void setPlaylistStatus(int status);
    void completePublish();
    void logPublishDetails();

    // ---- Progress (any thread unless said) ----
    void encodeProgress(double progress, double clipDuration);
    void uploadStarted(const std::string& file);
    void uploadProgress(const std::string& file, double progress, double clipDuration);
    void uploadFinished(const std::string& file);
    void clipComplete();                           // main thread
    void viewDidChanged(const std::string& view);  // main thread
    void setInitialProgress();                     // main thread
    void recalculateUploadProgress();              // main thread
    void updateDockProgress();                     // main thread
    void publishWorkIsHappening();

    // ---- State, for the shell and tests ----
    std::shared_ptr<Project> project() const;  // main thread
    uint64_t generation() const { return generation_.load(); }
    bool uploadingStarted() const { return uploadingStarted_.load(); }
    bool publishComplete() const { return publishComplete_.load(); }
    bool isPrepComplete() const { return prepComplete_.load(); }
    uint64_t debounceCount() const { return debounceCount_.load(); }
    double lastEncodeProgress() const;
    double lastUploadProgress() const;
    size_t inProgressUploadCount() const;
    // Runs done on the main queue once no cancelled or complete status call is pending.
    void whenCancelSettled(std::function<void()> done);

    // ---- Stopping before a process exit (main thread) ----
    // Starts nothing more (see the guarantees), cancels the encodes, thumbnails, uploads,
    // waiting retry copies and the angle operations that have not sent their call, and
    // leaves the service calls already sent to finish. Lasts for the coordinator's life.
    void stopForExit();
    // After stopForExit: true once every publish queue is empty and no call of the sequence,
    // no final status and no angle sent before the stop is waiting for its reply.
    bool isSettledForExit() const;

    explicit PublishCoordinator(std::shared_ptr<PublishQueues> queues);

private:
    void registerHandlers(NotificationCenter& center);
    void resetForNewGeneration();
    // Forgets the parts in flight: of every upload and encode (files empty), or of these
    // files' uploads. Work that was stopped never reports its end, so it would count on.
    void forgetWorkInFlight(const std::vector<std::string>& files = {});
    void dropOperationsOfClipsOutsideProject();
    // Whether the clip has an angle operation queued or waiting to be, not cancelled.
    bool hasLiveAngleOperation(ObjectId clip) const;
    void setProject(const std::shared_ptr<Project>& project);
    void observeBucket();
    void stopObservingBucket();
    void bucketDidChange();
    void refreshCaptured();
    // Runs step after the service delay on the main queue, for this generation only.
    void repeatLater(uint64_t generation, std::function<void()> step);
    void logServiceFailure(const char* message, const std::string& path, const Error& error, const Dict* params);
    // generation 0: a status that outlives the project, tried attemptsLeft times. Otherwise
    // the status of that generation's publish, asked for until answered while it lasts.
    void sendFinalStatus(std::string playlistId, int status, int attemptsLeft, uint64_t generation = 0);
    void completeStatusAnswered(const std::string& playlistId, uint64_t generation);
    // A call on the stored playlist was answered 404: replaces it (once), see the guarantees.
    void playlistWasLost(const std::string& playlistId, const std::string& path);
    bool isCurrentPlaylist(const std::optional<std::string>& playlistId) const;
    void finalStatusSettled();
    void publishingCallEnded(const std::string& playlistId);
    bool sameGeneration(uint64_t generation) const { return generation == generation_.load(); }
    void scheduleUploadTotal(bool now);
    void throttleOnMain(bool PublishCoordinator::*pending,
                        std::chrono::steady_clock::time_point PublishCoordinator::*last,
                        void (PublishCoordinator::*work)());
    void recalculateEncodeProgress();  // main thread
    // The project's totals from its running sums (main thread), kept by a follower of the
    // project made when it becomes the coordinator's.
    PublishTotals currentTotals();
    void watchdogCheck(uint64_t count, uint64_t generation);
    int restartCount(const Project& project) const;
    void setRestartCount(const Project& project, int count);
    void progressWasReported();

    const std::shared_ptr<PublishQueues> queues_;
    const std::string sessionIdentifier_;
    std::unique_ptr<NotificationObservations> observations_;

    // Main thread only.
    std::shared_ptr<Project> project_;
    std::shared_ptr<PublishTotalsFollower> totalsFollower_;  // of project_
    std::optional<std::string> capturedPlaylistId_;
    std::string capturedSummary_ = "(null)";
    bool angleNameInFlight_ = false;
    bool playlistInFlight_ = false;
    bool shareInFlight_ = false;
    bool stoppedForExit_ = false;
    bool waitingForBucket_ = false;
    bool bucketContinued_ = false;
    bool emptyAngleNamesLogged_ = false;
    bool playlistReplaced_ = false;
    bool watchdogGaveUpLogged_ = false;
    std::set<ObjectId> clipsInFlight_;
    std::optional<ObjectId> bucketObserved_;
    Observable::Token bucketToken_{};
    int pendingFinalStatus_ = 0;
    std::map<std::string, int> publishingCallsInFlight_;  // playlist id -> status-1 calls
    struct DeferredStatus {
        int status = 0;
        int attemptsLeft = 0;
        uint64_t generation = 0;
    };
    std::map<std::string, DeferredStatus> deferredFinalStatus_;  // playlist id -> final status to send
    std::set<std::string> finalStatusRequested_;
    std::optional<std::string> completeStatusSent_;      // the playlist whose status 2 is being asked for
    std::optional<std::string> completeStatusAnswered_;  // the playlist whose status 2 the service took
    std::vector<std::function<void()>> settledWaiters_;
    int cachedRestartCount_ = -1;  // -1: not read yet for this project
    int lastBadgePercent_ = -1;

    std::atomic<uint64_t> generation_{1};
    std::atomic<bool> prepComplete_{false};
    std::atomic<bool> uploadingStarted_{false};
    std::atomic<bool> publishComplete_{false};
    std::atomic<uint64_t> debounceCount_{0};
    std::atomic<bool> progressSinceRestart_{false};

    mutable Mutex progressMutex_;
    std::map<std::string, double> inProgressUploads_ GUARDED_BY(progressMutex_);
    double lastEncodeProgress_ GUARDED_BY(progressMutex_) = 0;
    double lastUploadProgress_ GUARDED_BY(progressMutex_) = 0;
    double encodePartial_ GUARDED_BY(progressMutex_) = 0;
    bool uploadTotalPending_ GUARDED_BY(progressMutex_) = false;
    bool encodeTotalPending_ GUARDED_BY(progressMutex_) = false;
    std::chrono::steady_clock::time_point lastUploadTotal_ GUARDED_BY(progressMutex_){};
    std::chrono::steady_clock::time_point lastEncodeTotal_ GUARDED_BY(progressMutex_){};
};

}  // namespace korvel
