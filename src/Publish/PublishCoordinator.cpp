// The coordinator's graph building, workflow handlers and service sequence.
#include "Publish/PublishCoordinator.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "Data/DataModelNotices.h"
#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/Dispatch.h"
#include "Platform/DockBadge.h"
#include "Platform/LauncherEntry.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"
#include "Publish/EncodeOperation.h"
#include "Publish/PublishFiles.h"
#include "Publish/PublishNotices.h"
#include "Publish/PublishSession.h"
#include "Publish/PublishTotals.h"
#include "Publish/SetClipAngleContentOperation.h"
#include "Publish/ThumbnailOperation.h"
#include "Publish/UploadOperation.h"
#include "Services/LoginAction.h"
#include "Services/SpeedTestService.h"
#include "Utils/DeviceUtil.h"
#include "Utils/KorvelClient.h"
#include "Utils/ProjectNotices.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {

// Guards the shared pointer only. sharedInstance() holds it while the coordinator is built and its
// handlers are registered, so two first callers cannot end up with two coordinators that both
// answer the same notices.
Mutex sharedMutex;
std::shared_ptr<PublishCoordinator> sharedCoordinator GUARDED_BY(sharedMutex);

// Ids, keys and names count as missing both when unset and when empty, so an empty string that got
// stored is asked for again instead of being used in a call.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// A file with no upload record and one whose record has no key both give an empty string, which
// leaves callers a single case to test.
std::string fileKeyOf(const PublishedFile& file) {
    auto c = file.uploadInfo();
    auto key = c ? c->fileKey() : std::nullopt;
    return key.value_or("");
}

// A file needs an upload when it is not yet uploaded, or when it counts as uploaded but has no
// storage key to name it by (the angle would be posted with an empty name).
bool needsUpload(const PublishedFile& file) {
    // The states are compared as ordered numbers, so their order matters here. A file at Uploaded
    // or beyond is sent again if its key is empty, but a given-up file is left alone even without
    // a key.
    const int state = file.publishState();
    if (state < PublishStateUploaded) return true;
    if (state == PublishStateGivenUp) return false;
    return fileKeyOf(file).empty();
}

// A file still to be sent that is recorded as made but gone from disk (a crash, a cleaned
// folder) is made again: without it the upload would have nothing to send.
void remakeIfMissing(PublishedFile& file) {
    // A file still to be made has nothing on disk to look for, and one that needs no upload is not
    // looked for either, since its local copy is no longer required.
    if (file.publishState() == PublishStateToBeMade || !needsUpload(file)) return;
    if (!madeFileIsMissing(file.fileName().value_or(""))) return;
    KLOG_ERROR("{}", logVideoPipeline("PublishedFileMissing", Dict{{"File", file.fileName().value_or("(null)")}}));
    // Going back to this state is what makes clipReady() put an encode or thumbnail operation in
    // front of the upload.
    file.setPublishState(PublishStateToBeMade);
}

// Null when there is no project or the project has no settings. The service steps take either as a
// reason to stop quietly.
std::shared_ptr<PublishSettings> settingsOf(const std::shared_ptr<Project>& project) {
    return project ? project->publishSettings() : nullptr;
}

// What the service handed out is on disk before the step that depends on it: a kill after
// this returns never makes the call again.
void saveMainContext() {
    if (auto context = KorvelCoreData::mainContext()) KorvelCoreData::sharedInstance()->saveToDisk(context);
}

}  // namespace

// ---- Making and sharing ----

std::shared_ptr<PublishCoordinator> PublishCoordinator::sharedInstance() {
    MutexLock lock(sharedMutex);
    if (!sharedCoordinator) {
        sharedCoordinator = create(PublishQueues::sharedInstance());
        LauncherEntry::install();
    }
    return sharedCoordinator;
}

// Setting null makes the next sharedInstance() call build a new coordinator. While a test's own
// instance is set, sharedInstance() returns it and does not install the launcher entry.
void PublishCoordinator::setSharedInstanceForTesting(std::shared_ptr<PublishCoordinator> coordinator) {
    MutexLock lock(sharedMutex);
    sharedCoordinator = std::move(coordinator);
}

// One session identifier serves the whole life of the coordinator. clipReady() gives it to files
// that have no identifier stored from an earlier request.
PublishCoordinator::PublishCoordinator(std::shared_ptr<PublishQueues> queues)
    : queues_(std::move(queues)), sessionIdentifier_(SpeedTestService::newUUIDString()) {}

// The handlers are registered after construction because registerHandlers() calls
// shared_from_this(), which works only once a shared_ptr owns the object. A coordinator made
// directly through the constructor therefore listens to nothing.
std::shared_ptr<PublishCoordinator> PublishCoordinator::create(std::shared_ptr<PublishQueues> queues,
                                                               NotificationCenter& center) {
    auto coordinator = std::make_shared<PublishCoordinator>(std::move(queues));
    coordinator->registerHandlers(center);
    return coordinator;
}

PublishCoordinator::~PublishCoordinator() {
    if (observations_) observations_->removeAll();
}

// Handlers run in one of two ways. Those passed to onMain become a later task on the main queue,
// and those passed to here run inside the delivery of the notice. Both hold the coordinator
// weakly, so a registered handler does not keep it alive and a late task finds it gone and does
// nothing.
void PublishCoordinator::registerHandlers(NotificationCenter& center) {
    observations_ = std::make_unique<NotificationObservations>(center);
    std::weak_ptr<PublishCoordinator> weak = shared_from_this();
    auto onMain = [weak](std::function<void(PublishCoordinator&)> work) {
        DispatchQueue::main()->async([weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    // The work runs before this returns, which is why handlers using it may capture the notice by
    // reference. Work given to onMain outlives the handler and must carry copies, as the clip ids
    // below do.
    auto here = [weak](const std::function<void(PublishCoordinator&)>& work) {
        if (auto self = weak.lock()) work(*self);
    };
    observations_->add(Notice::AddVideoDidComplete,
                       [onMain](const Notification&) { onMain([](PublishCoordinator& c) { c.prepComplete(); }); });
    observations_->add(Notice::ReviewDidComplete,
                       [onMain](const Notification&) { onMain([](PublishCoordinator& c) { c.prepComplete(); }); });
    observations_->add(Notice::OrganizeDidComplete, [here](const Notification& n) {
        if (auto notice = ProjectNotices::readOrganizeDidComplete(n))
            here([&](PublishCoordinator& c) { c.organizeComplete(notice->project); });
    });
    observations_->add(Notice::ClipDidBecomeReady, [onMain](const Notification& n) {
        if (auto notice = ImportNotices::readClipDidBecomeReady(n)) {
            ObjectId clip = notice->clip;
            onMain([clip](PublishCoordinator& c) { c.clipReady(clip); });
        }
    });
    observations_->add(Notice::ProjectDidStart, [here](const Notification& n) {
        if (auto notice = ProjectNotices::readProjectDidStart(n))
            here([&](PublishCoordinator& c) { c.projectStart(notice->project); });
    });
    observations_->add(Notice::ProjectDidComplete,
                       [onMain](const Notification&) { onMain([](PublishCoordinator& c) { c.projectComplete(); }); });
    // The cancel's steps with the service run as the notice is delivered: the window deletes
    // the project right after posting it.
    observations_->add(Notice::ProjectDidCancel,
                       [here](const Notification&) { here([](PublishCoordinator& c) { c.projectCancel(); }); });
    // clipDeleted() finds a clip's operations by looking its files up in the main context. It runs
    // during delivery, because in a later turn those objects may no longer be there to match.
    observations_->add(Notice::ClipWasDeleted, [here](const Notification& n) {
        if (auto notice = DataModelNotices::readClipWasDeleted(n))
            here([&](PublishCoordinator& c) { c.clipDeleted(notice->clip); });
    });
    observations_->add(Notice::ClipWasEdited, [onMain](const Notification& n) {
        if (auto notice = DataModelNotices::readClipWasEdited(n)) {
            ObjectId clip = notice->clip;
            onMain([clip](PublishCoordinator& c) { c.clipEdited(clip); });
        }
    });
    observations_->add(Notice::ClipDidComplete,
                       [onMain](const Notification&) { onMain([](PublishCoordinator& c) { c.clipComplete(); }); });
    observations_->add(Notice::ClipEncodingProgress, [here](const Notification& n) {
        if (auto notice = PublishNotices::readClipEncodingProgress(n))
            here([&](PublishCoordinator& c) { c.encodeProgress(notice->progressPercentage, notice->clipDuration); });
    });
    observations_->add(Notice::ClipUploadingProgress, [here](const Notification& n) {
        if (auto notice = PublishNotices::readClipUploadingProgress(n))
            here([&](PublishCoordinator& c) {
                c.uploadProgress(notice->file, notice->progressPercentage, notice->clipDuration);
            });
    });
    observations_->add(Notice::ClipUploadingStarted, [here](const Notification& n) {
        if (auto notice = PublishNotices::readClipUploadingStarted(n))
            here([&](PublishCoordinator& c) { c.uploadStarted(notice->file); });
    });
    observations_->add(Notice::ClipUploadingFinished, [here](const Notification& n) {
        if (auto notice = PublishNotices::readClipUploadingFinished(n))
            here([&](PublishCoordinator& c) { c.uploadFinished(notice->file); });
    });
    observations_->add(Notice::ViewIsActive, [here](const Notification& n) {
        if (auto notice = PublishNotices::readViewIsActive(n))
            here([&](PublishCoordinator& c) { c.viewDidChanged(notice->view); });
    });
}

std::shared_ptr<Project> PublishCoordinator::project() const { return project_; }

// ---- Project life ----

void PublishCoordinator::resetForNewGeneration() {
    // Replies and delayed steps carry the generation they began in and are dropped when it
    // differs, so raising it detaches the work of the previous project. The final status records,
    // the counts of publishing calls and the settled waiters are not cleared here: a cancel's last
    // status is sent after this reset and has to run to its end.
    generation_.fetch_add(1);
    uploadingStarted_ = false;
    publishComplete_ = false;
    debounceCount_ = 0;
    angleNameInFlight_ = playlistInFlight_ = shareInFlight_ = false;
    waitingForBucket_ = bucketContinued_ = false;
    emptyAngleNamesLogged_ = watchdogGaveUpLogged_ = playlistReplaced_ = false;
    clipsInFlight_.clear();
    completeStatusSent_.reset();
    completeStatusAnswered_.reset();
    forgetWorkInFlight();
    cachedRestartCount_ = -1;
    lastBadgePercent_ = -1;
    stopObservingBucket();
}

// Setting the same project again only refreshes the captured values. For a different one the
// bucket observer is removed first, since it belongs to the old project's settings. A null project
// is accepted and leaves no totals follower.
void PublishCoordinator::setProject(const std::shared_ptr<Project>& project) {
    if (project_ != project) {
        stopObservingBucket();
        // Followed from now on, so that the totals never walk the project again.
        totalsFollower_ = project ? PublishTotalsFollower::follow(project) : nullptr;
    }
    project_ = project;
    refreshCaptured();
}

// Keeps copies of what a cancel needs once the project itself is gone. A deleted project changes
// nothing, and a project without a playlist id leaves the previously captured id in place.
void PublishCoordinator::refreshCaptured() {
    if (!project_ || project_->isDeleted()) return;
    capturedSummary_ = project_->summaryForLog();
    if (auto settings = settingsOf(project_); settings && present(settings->playlistId()))
        capturedPlaylistId_ = settings->playlistId();
}

void PublishCoordinator::projectStart(ObjectId projectId) {
    resetForNewGeneration();
    // Cleared before setProject(), because refreshCaptured() keeps the old id when the new project
    // has none, and a cancel would then send its status to the previous project's playlist.
    capturedPlaylistId_.reset();
    capturedSummary_ = "(null)";
    setProject(Project::existingObjectWithId(projectId, KorvelCoreData::mainContext()));
    prepComplete_ = false;
}

// More than one notice leads here, and organizeComplete() sets the same flag. Only the first of
// them sets the initial progress; later ones would otherwise start it over.
void PublishCoordinator::prepComplete() {
    if (!prepComplete_.load()) setInitialProgress();
    prepComplete_ = true;
}

// Starts the service sequence. getAngleName() leads to createPlaylist(), then getUploadInfo(),
// then createClips(), and each step goes on from the reply of the one before or from a value
// already stored. The clips' encodes and uploads are driven separately by clipReady().
void PublishCoordinator::organizeComplete(ObjectId projectId) {
    auto project = Project::existingObjectWithId(projectId, KorvelCoreData::mainContext());
    if (project != project_) {
        // A project that started without its start notice: it is the current one from now.
        if (project_) resetForNewGeneration();
        setProject(project);
    }
    if (!prepComplete_.load()) setInitialProgress();
    uploadingStarted_ = true;
    publishWorkIsHappening();
    prepComplete_ = true;
    refreshCaptured();
    observeBucket();
    // Through the installed session, so that this login and the renewals of refused calls
    // are one login at a time; its outcome is not awaited (the calls that need it ask again).
    if (auto session = KorvelClient::sessionRenewer())
        session->ensureSession();
    else
        LoginAction::action()->doLogin();
    // Queued, so that the window's state change and the upload screen come first.
    const uint64_t generation = generation_.load();
    // The generation is taken now and compared when the task runs, so a cancel or a project change
    // in between keeps the sequence from starting for the wrong project.
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    DispatchQueue::main()->async([weak, generation] {
        if (auto self = weak.lock(); self && self->sameGeneration(generation)) self->getAngleName();
    });
}

// Lets go of a project that is done with. Unlike projectCancel() it cancels no queue and sends no
// status; raising the generation is enough to make outstanding replies and repetitions for that
// project end without effect.
void PublishCoordinator::projectComplete() {
    resetForNewGeneration();
    project_.reset();
    totalsFollower_.reset();
    capturedPlaylistId_.reset();
    capturedSummary_ = "(null)";
    {
        // Progress notices are handled where they are posted instead of being queued to the main
        // queue, so these values are changed under their own mutex.
        MutexLock lock(progressMutex_);
        lastEncodeProgress_ = lastUploadProgress_ = 0;
        encodePartial_ = 0;
    }
    DockBadge::shared().setPercentage(std::nullopt);
}

// The order matters. The playlist id and summary are copied before the reset, and the generation
// is raised before anything is cancelled, so that the failures of cancelled calls start no
// repetitions. The cancelled status is sent after the client's calls are cancelled, or it would be
// cancelled with them.
void PublishCoordinator::projectCancel() {
    refreshCaptured();
    const auto playlistId = capturedPlaylistId_;
    const std::string summary = project_ ? capturedSummary_ : std::string("(null)");
    resetForNewGeneration();
    KorvelClient::sharedInstance()->cancelAllOperations();
    queues_->cancelAllOperations();
    // Copies still waiting out a retry delay join their queues cancelled and finish at once.
    for (const auto& copy : queues_->waitingCopies()) copy->cancel();
    // Without a playlist id nothing was created on the service, so there is nothing to mark as
    // cancelled. This status is limited by a number of attempts and not by the generation, which
    // has just changed.
    if (playlistId) sendFinalStatus(*playlistId, 4, kFinalStatusAttempts);
    KLOG_INFO("{}", logWorkflow("ProjectCancel", Dict{{"Project", summary}}));
    project_.reset();
    totalsFollower_.reset();
    capturedPlaylistId_.reset();
    capturedSummary_ = "(null)";
    {
        MutexLock lock(progressMutex_);
        lastEncodeProgress_ = lastUploadProgress_ = 0;
        encodePartial_ = 0;
    }
    DockBadge::shared().setPercentage(std::nullopt);
}

// The callback runs as a task on the main queue, not inside this call, even when nothing is
// pending. Otherwise it is kept until finalStatusSettled() brings the count to zero. An empty
// callback is ignored.
void PublishCoordinator::whenCancelSettled(std::function<void()> done) {
    if (!done) return;
    if (pendingFinalStatus_ == 0)
        DispatchQueue::main()->async(std::move(done));
    else
        settledWaiters_.push_back(std::move(done));
}

// The generation is left as it is, so replies to service calls already sent are still stored and
// saved. The steps after them stop at stoppedForExit_: a playlist id that arrives now is kept, but
// no clip is created in it. A second call does nothing.
void PublishCoordinator::stopForExit() {
    if (stoppedForExit_) return;
    stoppedForExit_ = true;
    KLOG_INFO("{}", logWorkflow("StopForExit", Dict{{"Project", project_ ? capturedSummary_ : std::string("(null)")}}));
    // An angle operation that is executing has sent its call or is about to (the send is
    // queued to this thread): it is left to its reply, which saves the angle id. Every other
    // one goes before the uploads it waits for, so none starts on a cancelled upload.
    for (const auto& op : contentQueue()->operations())
        if (!op->isExecuting()) op->cancel();
    // Local work and storage puts: the next run makes them again.
    for (const auto& q : {encodeQueue(), uploadQueue(), thumbnailQueue()}) q->cancelAllOperations();
    for (const auto& copy : queues_->waitingCopies()) copy->cancel();
    forgetWorkInFlight();
}

// True once the publish queues are empty and no service call is waiting for its reply. Each of the
// flags and counts stands for a reply that may still bring an id to save.
bool PublishCoordinator::isSettledForExit() const {
    for (const auto& q : publishQueues())
        if (q->operationCount() > 0) return false;
    return !angleNameInFlight_ && !playlistInFlight_ && !shareInFlight_ && clipsInFlight_.empty() &&
           publishingCallsInFlight_.empty() && pendingFinalStatus_ == 0;
}

// Works in two modes. With generation 0 it tries a limited number of times and does not depend on
// the project, as a cancel needs. With a generation it repeats for as long as that publish is
// current and ignores attemptsLeft. In the first mode 3 attempts mean calls with 3, 2 and 1 left,
// and a failure of the last ends it.
void PublishCoordinator::sendFinalStatus(std::string playlistId, int status, int attemptsLeft, uint64_t generation) {
    if (generation == 0 && attemptsLeft <= 0) return;
    // The status of a publish is asked for only while that publish goes on in this process;
    // after a stop for an exit the next run asks again.
    if (generation != 0 && (!sameGeneration(generation) || stoppedForExit_)) return;
    // Recorded before the call is sent or deferred. From here setPlaylistStatus() refuses this
    // playlist, including a repetition of a publishing call that is already scheduled.
    finalStatusRequested_.insert(playlistId);
    if (publishingCallsInFlight_.count(playlistId)) {
        // A deferral counts once per playlist however often its status is replaced, because
        // publishingCallEnded() takes back exactly one count when it sends the deferred status.
        if (!deferredFinalStatus_.count(playlistId)) ++pendingFinalStatus_;  // the deferral's own count
        // A later final status replaces an earlier one.
        deferredFinalStatus_[playlistId] = DeferredStatus{status, attemptsLeft, generation};
        return;
    }
    // Counts this call until its reply, so whenCancelSettled() and isSettledForExit() wait for it.
    // Each way out of the callbacks below has to give the count back once.
    ++pendingFinalStatus_;
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    auto path = KorvelClient::formatPath("/api/v2/playlists/%@", {playlistId});
    KorvelClient::sharedInstance()->setPlaylistStatus(
        playlistId, status,
        [weak, playlistId, generation] {
            auto self = weak.lock();
            if (!self) return;
            // The count is given back before completion is considered, since
            // completeStatusAnswered() can go straight on into completePublish(). A status without
            // a generation has no publish waiting for it.
            self->finalStatusSettled();
            if (generation != 0) self->completeStatusAnswered(playlistId, generation);
        },
        [weak, playlistId, status, attemptsLeft, generation, path](const Error& error) {
            auto self = weak.lock();
            if (!self) return;
            Dict params{{"status", int64_t(status)}};
            self->logServiceFailure("Failed to set playlist status", path, error, &params);
            if (PublishSession::isUnauthorized(error)) PublishSession::renewAfterUnauthorized();
            if (generation != 0) {
                // Not held for an exit: a repetition that has not been sent needs no answer.
                self->finalStatusSettled();
                if (!self->sameGeneration(generation)) return;
                if (PublishSession::isNotFound(error)) return self->playlistWasLost(playlistId, path);
                self->repeatLater(generation, [weak, playlistId, status, generation] {
                    if (auto s = weak.lock()) s->sendFinalStatus(playlistId, status, 0, generation);
                });
                return;
            }
            // The count is held through the delay, so a cancel's waiters do not run between two
            // attempts.
            if (attemptsLeft > 1) {
                dispatchAfterDelay(
                    DispatchQueue::main(),
                    [weak, playlistId, status, attemptsLeft] {
                        if (auto s = weak.lock()) {
                            // The new attempt adds its count before the old one is given back: the
                            // count goes from 1 to 2 and back to 1. In the other order it would
                            // touch zero and release the waiters too early.
                            s->sendFinalStatus(playlistId, status, attemptsLeft - 1);
                            s->finalStatusSettled();
                        }
                    },
                    kServiceRetryDelay);
            } else {
                self->finalStatusSettled();
            }
        });
}

// Records which playlist the service has confirmed as complete and runs completePublish() again,
// which had stopped to wait for this. An answer from an earlier generation is ignored.
void PublishCoordinator::completeStatusAnswered(const std::string& playlistId, uint64_t generation) {
    if (!sameGeneration(generation)) return;
    completeStatusAnswered_ = playlistId;
    completePublish();
}

// Waiters are released only when the last pending status is settled. The list is emptied first and
// each waiter is queued, so one that registers another callback does not change the list while it
// is being walked.
void PublishCoordinator::finalStatusSettled() {
    if (pendingFinalStatus_ > 0) --pendingFinalStatus_;
    if (pendingFinalStatus_ > 0) return;
    auto waiters = std::move(settledWaiters_);
    settledWaiters_.clear();
    for (auto& w : waiters) DispatchQueue::main()->async(std::move(w));
}

// ---- Each clip's graph ----

void PublishCoordinator::clipReady(ObjectId clipId) {
    // Builds the graph for one clip: making a file comes before its upload, and the uploads come
    // before the angle operation. A clip with one video and one thumbnail, both still to be made,
    // gives five operations: an encode and its upload, a thumbnail and its upload, and one angle
    // operation that depends on both uploads.
    if (stoppedForExit_) return;
    auto context = KorvelCoreData::mainContext();
    auto clip = VideoClip::existingObjectWithId(clipId, context);
    // A clip can leave the project (combined away, deleted, undone) between its ready notice
    // and this turn: a graph built for it would wait for a service clip that is never made.
    if (!clip || !clip->project()) return;
    // Every file attached, or an angle id stored, means an earlier run finished this clip. After
    // playlistWasLost() both marks are gone again, so the clip passes here and, if its files still
    // have their keys, gets only an angle operation.
    if (clip->minimumPublishState() >= PublishStateAttached) return;
    if (present(clip->korvelClipAngleId())) return;
    // Edits in quick succession each cancel the clip's graph and ask for a new one before the
    // first new one is built: the first builds it (after every reset), the others find it.
    if (hasLiveAngleOperation(clipId)) return;

    // The operations keep this callback for as long as they live, so it holds the coordinator
    // weakly.
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    auto check = [weak] {
        if (auto self = weak.lock()) self->checkForCompletedPublish();
    };
    auto content = SetClipAngleContentOperation::initWithVideoClipId(clipId, check, queues_);

    auto uploadFor = [&](const std::shared_ptr<PublishedFile>& file) {
        // A file whose credentials were asked for in an earlier run keeps that run's session:
        // the service names the object by it, so the resumed upload replaces the object an
        // interrupted one may have stored instead of leaving it behind under another name.
        auto stored = file->uploadInfo();
        // The upload gets a fresh credentials record in which only the session identifier is
        // carried over. Any key in the old record is dropped with it, so this may be done only for
        // a file that needsUpload() has already chosen.
        auto credentials = S3SingleFileCredentials::create(context);
        credentials->setSessionIdentifier(stored && present(stored->sessionIdentifier()) ? *stored->sessionIdentifier()
                                                                                         : sessionIdentifier_);
        file->setUploadInfo(credentials);
        // Applies to a file that counted as uploaded but had no key. Left as it was, its state
        // would claim an upload that is only now being queued.
        if (file->publishState() >= PublishStateUploaded) file->setPublishState(PublishStateMade);
        return UploadOperation::initWithPublishedFile(file->objectId(), context);
    };

    for (const auto& video : clip->encodedVideos()) {
        remakeIfMissing(*video);
        std::shared_ptr<EncodeOperation> encode;
        if (video->publishState() == PublishStateToBeMade) {
            encode = EncodeOperation::create(video->objectId());
            encode->setCompletionBlock([] {});
        }
        std::shared_ptr<UploadOperation> upload;
        // Decided after remakeIfMissing(), so a file that vanished from disk gets both an encode
        // and an upload. A video that is already uploaded under a key gets neither, and the angle
        // operation does not wait for it.
        if (needsUpload(*video)) {
            upload = uploadFor(video);
            if (encode) upload->addDependency(encode);
            content->addDependency(upload);
            upload->setCompletionBlock(check);
        }
        // Operations enter their queues only after their dependencies are set. An upload queued
        // earlier could start before the file it sends has been made.
        if (encode) encodeQueue()->addOperation(encode);
        if (upload) uploadQueue()->addOperation(upload);
    }
    // The thumbnail is taken from the middle of the clip's marked range: with markIn at 10 and a
    // duration of 6 it is taken at 13.
    const double thumbTime = clip->markIn() + 0.5 * clip->duration();
    for (const auto& thumbnail : clip->thumbnails()) {
        remakeIfMissing(*thumbnail);
        std::shared_ptr<ThumbnailOperation> make;
        if (thumbnail->publishState() == PublishStateToBeMade)
            make = ThumbnailOperation::create(thumbnail->objectId(), thumbTime);
        std::shared_ptr<UploadOperation> upload;
        if (needsUpload(*thumbnail)) {
            upload = uploadFor(thumbnail);
            if (make) upload->addDependency(make);
            content->addDependency(upload);
        }
        if (make) thumbnailQueue()->addOperation(make);
        if (upload) uploadQueue()->addOperation(upload);
    }
    content->setCompletionBlock(check);
    // Added last, when it already depends on every upload of the clip. With no uploads to wait
    // for, the dependencies do not hold it back at all.
    contentQueue()->addOperation(content);
}

// An angle operation waiting out a retry delay is not in the queue, so the waiting copies are
// searched as well. Cancelled and finished operations do not count: after an edit the old
// cancelled one may still be queued, and it must not stop the new graph from being built.
bool PublishCoordinator::hasLiveAngleOperation(ObjectId clipId) const {
    auto live = [clipId](const std::shared_ptr<Operation>& op) {
        auto angle = std::dynamic_pointer_cast<SetClipAngleContentOperation>(op);
        return angle && angle->clipId() == clipId && !angle->isCancelled() && !angle->isFinished();
    };
    const auto queued = contentQueue()->operations();
    const auto waiting = queues_->waitingCopies();
    return std::any_of(queued.begin(), queued.end(), live) || std::any_of(waiting.begin(), waiting.end(), live);
}

// Cancels the clip's operations wherever they are queued or waiting. Only the angle operation
// knows its clip; the others know a file id, which is followed through the main context to the
// file's clip. Also called for clips that still exist, by clipEdited(), so it changes no publish
// state.
void PublishCoordinator::clipDeleted(ObjectId clipId) {
    auto context = KorvelCoreData::mainContext();
    auto belongs = [&](ObjectId fileId) {
        auto file = std::dynamic_pointer_cast<PublishedFile>(context ? context->existingObjectWithId(fileId) : nullptr);
        auto clip = file ? file->clip() : nullptr;
        return clip && clip->objectId() == clipId;
    };
    auto cancelIfOfClip = [&](const std::shared_ptr<Operation>& op) {
        if (auto c = std::dynamic_pointer_cast<SetClipAngleContentOperation>(op)) {
            if (c->clipId() == clipId) c->cancel();
        } else if (auto u = std::dynamic_pointer_cast<UploadOperation>(op)) {
            if (belongs(u->fileId())) u->cancel();
        } else if (auto e = std::dynamic_pointer_cast<EncodeOperation>(op)) {
            if (belongs(e->videoId())) e->cancel();
        } else if (auto t = std::dynamic_pointer_cast<ThumbnailOperation>(op)) {
            if (belongs(t->thumbnailId())) t->cancel();
        }
    };
    // The angle operations go first, as in stopForExit(), so that none of them starts because an
    // upload it waited for was cancelled.
    for (const auto& op : contentQueue()->operations()) cancelIfOfClip(op);
    for (const auto& op : uploadQueue()->operations()) cancelIfOfClip(op);
    for (const auto& op : encodeQueue()->operations()) cancelIfOfClip(op);
    for (const auto& op : thumbnailQueue()->operations()) cancelIfOfClip(op);
    // Copies still waiting out their retry delay join their queues cancelled and finish at once.
    for (const auto& op : queues_->waitingCopies()) cancelIfOfClip(op);
    std::vector<std::string> files;
    // The clip may already be gone from the context, in which case there are no file names to
    // collect and the upload total is left as it is.
    if (auto clip = VideoClip::existingObjectWithId(clipId, context)) {
        for (const auto& v : clip->encodedVideos())
            if (auto name = v->fileName()) files.push_back(*name);
        for (const auto& t : clip->thumbnails())
            if (auto name = t->fileName()) files.push_back(*name);
    }
    if (!files.empty()) {
        forgetWorkInFlight(files);
        scheduleUploadTotal(true);
    }
}

// The old operations are cancelled before the files are marked to be made again, and the ready
// notice comes last. clipReady() answers that notice in a later main queue task, so it sees the
// saved states and builds encodes, thumbnails and uploads for all the clip's files.
void PublishCoordinator::clipEdited(ObjectId clipId) {
    clipDeleted(clipId);
    auto context = KorvelCoreData::mainContext();
    auto clip = VideoClip::existingObjectWithId(clipId, context);
    if (!clip) return;
    for (const auto& v : clip->encodedVideos()) v->setPublishState(PublishStateToBeMade);
    for (const auto& t : clip->thumbnails()) t->setPublishState(PublishStateToBeMade);
    // Saved at once: an unsaved 0 here would mask what the new operations save.
    context->save();
    ImportNotices::post(ImportNotices::ClipDidBecomeReady{clipId});
}

// Called when operations end. The queue count only chooses which step follows: completePublish()
// checks the state of each clip itself, so an empty queue alone does not complete a publish. If
// operations remain, those whose clip has left the project are looked for, since they would keep
// the queue from emptying.
void PublishCoordinator::checkForCompletedPublish() {
    const bool empty = contentQueue()->operationCount() == 0;
    const uint64_t generation = generation_.load();
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    DispatchQueue::main()->async([weak, generation, empty] {
        auto self = weak.lock();
        if (!self || !self->sameGeneration(generation)) return;
        if (empty)
            self->completePublish();
        else
            self->dropOperationsOfClipsOutsideProject();
    });
}

// An angle still waiting for a clip that is no longer in the project never gets its service
// clip: its operations go with the clip, and their ends check for completion again.
void PublishCoordinator::dropOperationsOfClipsOutsideProject() {
    auto context = KorvelCoreData::mainContext();
    if (!context) return;
    // The clips are collected first and cancelled afterwards, because clipDeleted() goes through
    // the same queue. An angle operation that is executing is left to its reply.
    std::set<ObjectId> gone;
    for (const auto& op : contentQueue()->operations()) {
        auto angle = std::dynamic_pointer_cast<SetClipAngleContentOperation>(op);
        if (!angle || angle->isExecuting() || angle->isCancelled()) continue;
        auto clip = VideoClip::existingObjectWithId(angle->clipId(), context);
        if (!clip || !clip->project()) gone.insert(angle->clipId());
    }
    for (ObjectId clip : gone) clipDeleted(clip);
}

// ---- The service sequence ----

void PublishCoordinator::repeatLater(uint64_t generation, std::function<void()> step) {
    // Repetitions have no limit of their own: a step that fails again schedules itself again until
    // it succeeds or the generation changes. The step is run on the main queue.
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    dispatchAfterDelay(
        DispatchQueue::main(),
        [weak, generation, step = std::move(step)] {
            if (auto self = weak.lock(); self && self->sameGeneration(generation)) step();
        },
        kServiceRetryDelay);
}

void PublishCoordinator::logServiceFailure(const char* message, const std::string& path, const Error& error,
                                           const Dict* params) {
    Dict details{{"URL", path}, {"Error", error.text()}};
    if (params) details.set("Params", QZLogFormatter::stringForLogging(*params));
    KLOG_ERROR("{}", logNetwork(message, details));
}

// A name stored by an earlier run skips the call and goes straight to createPlaylist(). The
// in-flight flag keeps a second organize notice from asking again while the first request is open.
void PublishCoordinator::getAngleName() {
    if (stoppedForExit_) return;
    auto settings = settingsOf(project_);
    if (!settings) return;
    if (present(settings->angleName())) return createPlaylist();
    if (angleNameInFlight_) return;
    angleNameInFlight_ = true;
    const uint64_t generation = generation_.load();
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    const auto teamId = settings->teamId();
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/angleNames", {teamId});
    KorvelClient::sharedInstance()->getAngleNames(
        teamId,
        [weak, generation](const std::vector<std::string>& names) {
            auto self = weak.lock();
            // A reply from an older generation leaves the flag alone: the reset has cleared it
            // already, and by now it may belong to the new project's own request.
            if (!self || !self->sameGeneration(generation)) return;
            self->angleNameInFlight_ = false;
            auto settings = settingsOf(self->project_);
            if (!settings) return;
            // Only the first name is used. An empty list does not stop the sequence: the default
            // is logged once per generation, nothing is stored, and a later run therefore asks the
            // team again.
            if (!names.empty() && !names.front().empty()) {
                settings->setAngleName(names.front());
                saveMainContext();
            } else if (!self->emptyAngleNamesLogged_) {
                self->emptyAngleNamesLogged_ = true;
                KLOG_ERROR("{}", logNetwork("The team has no angle names; using the default",
                                            Dict{{"Angle", kDefaultAngleName}}));
            }
            self->createPlaylist();
        },
        [weak, generation, path](const Error& error) {
            auto self = weak.lock();
            if (!self || !self->sameGeneration(generation)) return;
            // Cleared before the repetition is scheduled; otherwise getAngleName() would take the
            // failed request for one still in flight and return.
            self->angleNameInFlight_ = false;
            self->logServiceFailure("Failed to get angle name", path, error, nullptr);
            if (PublishSession::isUnauthorized(error)) PublishSession::renewAfterUnauthorized();
            self->repeatLater(generation, [weak] {
                if (auto s = weak.lock()) s->getAngleName();
            });
        });
}

void PublishCoordinator::createPlaylist() {
    if (stoppedForExit_) return;
    auto settings = settingsOf(project_);
    if (!settings) return;
    // A playlist id from an earlier run is used again, so a resumed publish does not leave a
    // second playlist on the service. It is marked as publishing unless the project is already
    // published, which would take its complete status back.
    if (present(settings->playlistId())) {
        capturedPlaylistId_ = settings->playlistId();
        if (project_->progressState() != ProjectProgressPublished) setPlaylistStatus(1);
        return getUploadInfo();
    }
    if (playlistInFlight_) return;
    playlistInFlight_ = true;
    KLOG_INFO("{}", logVideoPipeline("CreatingPlaylist", nullptr));
    const uint64_t generation = generation_.load();
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    auto retryStep = [weak] {
        if (auto s = weak.lock()) s->createPlaylist();
    };
    // Shared by both kinds of playlist. The id is saved to disk before the status and clip calls
    // that use it are sent, and a name is stored only when the service supplied one, as it does
    // for a game playlist.
    auto stored = [weak, generation](const std::string& playlistId, const std::optional<std::string>& name) {
        auto self = weak.lock();
        if (!self || !self->sameGeneration(generation)) return false;
        self->playlistInFlight_ = false;
        auto settings = settingsOf(self->project_);
        if (!settings) return false;
        settings->setPlaylistId(playlistId);
        if (name) settings->setPlaylistName(name);
        self->capturedPlaylistId_ = playlistId;
        saveMainContext();
        self->setPlaylistStatus(1);
        self->getUploadInfo();
        return true;
    };
    auto failed = [weak, generation, retryStep](const char* message, const std::string& path, const Error& error,
                                                const std::optional<Dict>& params) {
        auto self = weak.lock();
        if (!self || !self->sameGeneration(generation)) return;
        self->playlistInFlight_ = false;
        self->logServiceFailure(message, path, error, params ? &*params : nullptr);
        if (PublishSession::isUnauthorized(error)) PublishSession::renewAfterUnauthorized();
        self->repeatLater(generation, retryStep);
    };
    auto client = KorvelClient::sharedInstance();
    // This category gets its playlist from the game, which also names it. The others are created
    // from a name, a category and a team.
    if (settings->categoryType() == 4) {
        const auto gameId = settings->gameId();
        const std::string path = KorvelClient::formatPath("/api/v2/games/%@/playlist", {gameId});
        client->createGamePlaylist(
            gameId,
            [stored, failed, path](const GamePlaylist& reply) {
                // An empty id takes the failure path and is repeated. If it were stored it would
                // count as no playlist, and the calls for status and clips would have nothing to
                // address.
                if (reply.playlistId.empty())
                    return failed("Failed to create game footage playlist", path,
                                  Error(KorvelClientError::Domain, KorvelClientError::UnexpectedReply,
                                        "The reply's playlistId is empty."),
                                  std::nullopt);
                stored(reply.playlistId, reply.name);
            },
            [failed, path](const Error& error) {
                failed("Failed to create game footage playlist", path, error, std::nullopt);
            });
    } else {
        const auto name = present(settings->playlistName()) ? settings->playlistName() : std::nullopt;
        // These values serve only the failure log. An absent name is logged as "Untitled", while
        // the client is given no name at all.
        Dict params{{"name", name.value_or("Untitled")},
                    {"categoryId", settings->categoryId().value_or("(null)")},
                    {"teamId", settings->teamId().value_or("(null)")}};
        const std::string path = "/api/v2/playlists";
        client->createPlaylist(
            name, settings->categoryId(), settings->teamId(),
            [stored, failed, path, params](const std::string& playlistId) {
                if (playlistId.empty())
                    return failed("Failed to create playlist", path,
                                  Error(KorvelClientError::Domain, KorvelClientError::UnexpectedReply,
                                        "The reply's playlistId is empty."),
                                  params);
                stored(playlistId, std::nullopt);
            },
            [failed, path, params](const Error& error) { failed("Failed to create playlist", path, error, params); });
    }
}

// At most one observer exists at a time, and the object id is remembered so that it can be removed
// after project_ has moved on. A bucket that is already set causes no change to observe;
// getUploadInfo() reads it directly.
void PublishCoordinator::observeBucket() {
    auto settings = settingsOf(project_);
    if (!settings || bucketObserved_) return;
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    const uint64_t generation = generation_.load();
    bucketObserved_ = settings->objectId();
    bucketToken_ = settings->addObserver("bucket", [weak, generation](const std::string&) {
        // Announced on the main context's queue; the continuation runs as a task of its own.
        DispatchQueue::main()->async([weak, generation] {
            if (auto self = weak.lock(); self && self->sameGeneration(generation)) self->bucketDidChange();
        });
    });
}

// The settings are looked up again by id because the project may have been replaced or deleted. If
// they are gone, only the record of the observer is dropped.
void PublishCoordinator::stopObservingBucket() {
    if (!bucketObserved_) return;
    auto context = KorvelCoreData::mainContext();
    if (auto settings = context ? context->existingObjectWithId(*bucketObserved_) : nullptr)
        settings->removeObserver(bucketToken_);
    bucketObserved_.reset();
}

void PublishCoordinator::bucketDidChange() {
    auto settings = settingsOf(project_);
    if (!settings || !present(settings->bucket())) return;
    // The bucket (and the content server that came with it) are saved before any call that
    // depends on them.
    saveMainContext();
    // If the bucket comes before the playlist, nothing is waiting yet: it is just saved, and
    // createPlaylist() later finds it through getUploadInfo(). If it comes after, the sequence
    // goes on from here, once per generation, so further changes do not create the clips again.
    if (!waitingForBucket_ || bucketContinued_ || !present(settings->playlistId())) return;
    bucketContinued_ = true;
    waitingForBucket_ = false;
    getUploadInfo();
}

void PublishCoordinator::getUploadInfo() {
    auto settings = settingsOf(project_);
    if (!settings) return;
    if (!present(settings->bucket())) {
        // No timer and no repetition here: the sequence rests until bucketDidChange() sees a
        // bucket and calls this method again.
        waitingForBucket_ = true;
        return;
    }
    waitingForBucket_ = false;
    // constructServerDirectory: nothing in the application reads more than the notice.
    ProjectNotices::post(ProjectNotices::ProjectDidGetUploadInfo{});
    createClips();
}

void PublishCoordinator::createClips() {
    if (!project_) return;
    // The clips are requested one after another without waiting for replies, and the share is sent
    // alongside them.
    for (const auto& clip : project_->clips()) createClip(clip->objectId());
    sharePlaylist();
    // Needed for a resumed run whose clips are all attached already: no operation is left to end
    // and trigger this check. In other cases it returns early.
    completePublish();
}

void PublishCoordinator::createClip(ObjectId clipId) {
    if (stoppedForExit_) return;
    auto settings = settingsOf(project_);
    if (!settings) return;
    auto clip = VideoClip::existingObjectWithId(clipId, KorvelCoreData::mainContext());
    // A repetition can come after the clip was deleted or moved out of the project, and a clip
    // must not be created on the service for it then.
    if (!clip || clip->project() != project_) return;
    if (present(clip->korvelClipId())) return;
    if (!clipsInFlight_.insert(clipId).second) return;  // a creation in flight is never sent twice
    const auto clips = project_->clips();
    // The position is worked out at each attempt, so a repetition uses the order the clips have by
    // then. The third clip is sent with order 2 and logged as clip number 3.
    const int order = int(std::find(clips.begin(), clips.end(), clip) - clips.begin());
    const int isPrivate = settings->categoryType() == 4 ? 0 : 1;
    KLOG_INFO("{}", logVideoPipeline("CreatingClip", Dict{{"Clip", int64_t(order)}}));
    const auto playlistId = settings->playlistId();
    const std::string path = KorvelClient::formatPath("/api/v2/playlists/%@/clips", {playlistId});
    Dict params{{"order", int64_t(order)}, {"clipNumber", int64_t(order + 1)}, {"isPrivate", int64_t(isPrivate)}};
    const uint64_t generation = generation_.load();
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    auto failed = [weak, generation, clipId, path, params, playlistId](const Error& error) {
        auto self = weak.lock();
        // The playlist is checked as well as the generation, because replacing a lost playlist
        // keeps the generation. A late failure for the old playlist would otherwise erase the mark
        // of the new request for the same clip.
        if (!self || !self->sameGeneration(generation) || !self->isCurrentPlaylist(playlistId)) return;
        // The mark has to go before the repetition, or the insert at the top of createClip() would
        // refuse it.
        self->clipsInFlight_.erase(clipId);
        self->logServiceFailure("Failed to create clip", path, error, &params);
        if (PublishSession::isUnauthorized(error)) PublishSession::renewAfterUnauthorized();
        if (PublishSession::isNotFound(error)) return self->playlistWasLost(*playlistId, path);
        self->repeatLater(generation, [weak, clipId] {
            if (auto s = weak.lock()) s->createClip(clipId);
        });
    };
    KorvelClient::sharedInstance()->createClip(
        playlistId, order, isPrivate,
        [weak, generation, clipId, failed, playlistId](const std::string& serviceClipId) {
            auto self = weak.lock();
            if (!self || !self->sameGeneration(generation) || !self->isCurrentPlaylist(playlistId)) return;
            if (serviceClipId.empty())
                return failed(Error(KorvelClientError::Domain, KorvelClientError::UnexpectedReply,
                                    "The reply's clipId is empty."));
            self->clipsInFlight_.erase(clipId);
            auto clip = VideoClip::existingObjectWithId(clipId, KorvelCoreData::mainContext());
            if (!clip) return;
            // The clip's angle operation depends on this id, so it is saved as soon as it is
            // known. If the clip was deleted while the call was open, there is nothing left to
            // store it on.
            clip->setKorvelClipId(serviceClipId);
            saveMainContext();
        },
        failed);
}

void PublishCoordinator::sharePlaylist() {
    if (stoppedForExit_) return;
    auto settings = settingsOf(project_);
    // No group means nothing to share. The shared flag is saved on success, so a later run does
    // not share the same playlist twice.
    if (!settings || !present(settings->shareGroupId()) || settings->sharedPlaylist() || shareInFlight_) return;
    shareInFlight_ = true;
    KLOG_INFO("{}", logVideoPipeline("SharingPlaylist", Dict{{"Project", project_->summaryForLog()}}));
    const auto playlistId = settings->playlistId();
    const std::string path = KorvelClient::formatPath("/api/v2/playlists/%@/share", {playlistId});
    Dict params{{"groupIds", settings->shareGroupId().value_or("")}};
    const uint64_t generation = generation_.load();
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    KorvelClient::sharedInstance()->sharePlaylist(
        playlistId, settings->shareGroupId(),
        [weak, generation, playlistId] {
            auto self = weak.lock();
            if (!self || !self->sameGeneration(generation) || !self->isCurrentPlaylist(playlistId)) return;
            self->shareInFlight_ = false;
            if (auto settings = settingsOf(self->project_)) {
                settings->setSharedPlaylist(true);
                saveMainContext();
            }
            // Sharing can be the last thing to finish. completePublish() refuses to end a publish
            // whose share is still open, so it has to be asked again here.
            self->completePublish();
        },
        [weak, generation, path, params, playlistId](const Error& error) {
            auto self = weak.lock();
            if (!self || !self->sameGeneration(generation) || !self->isCurrentPlaylist(playlistId)) return;
            self->shareInFlight_ = false;
            self->logServiceFailure("Failed to share playlist", path, error, &params);
            if (PublishSession::isUnauthorized(error)) PublishSession::renewAfterUnauthorized();
            if (PublishSession::isNotFound(error)) return self->playlistWasLost(*playlistId, path);
            self->repeatLater(generation, [weak] {
                if (auto s = weak.lock()) s->sharePlaylist();
            });
        });
}

void PublishCoordinator::setPlaylistStatus(int status) {
    if (stoppedForExit_) return;
    auto settings = settingsOf(project_);
    if (!settings || !present(settings->playlistId())) return;
    const std::string playlistId = *settings->playlistId();
    // Once the playlist is complete or cancelled it is never marked publishing again.
    if (finalStatusRequested_.count(playlistId)) return;
    const std::string path = KorvelClient::formatPath("/api/v2/playlists/%@", {playlistId});
    const uint64_t generation = generation_.load();
    std::weak_ptr<PublishCoordinator> weak = weak_from_this();
    // Counted per playlist before the call is sent, so a final status requested at any moment
    // until the reply is deferred behind it.
    ++publishingCallsInFlight_[playlistId];
    KorvelClient::sharedInstance()->setPlaylistStatus(
        playlistId, status,
        [weak, playlistId] {
            if (auto self = weak.lock()) self->publishingCallEnded(playlistId);
        },
        [weak, generation, path, status, playlistId](const Error& error) {
            auto self = weak.lock();
            if (!self) return;
            // Done before the generation is checked. After a cancel the generation has changed,
            // but the deferred cancelled status still waits for this call to end and would
            // otherwise not be sent.
            self->publishingCallEnded(playlistId);
            if (!self->sameGeneration(generation)) return;
            Dict params{{"status", int64_t(status)}};
            self->logServiceFailure("Failed to set playlist status", path, error, &params);
            if (PublishSession::isUnauthorized(error)) PublishSession::renewAfterUnauthorized();
            if (PublishSession::isNotFound(error)) return self->playlistWasLost(playlistId, path);
            // The repetition reads the playlist id afresh and checks again for a requested final
            // status, so it stops by itself once the playlist is complete or cancelled.
            self->repeatLater(generation, [weak, status] {
                if (auto s = weak.lock()) s->setPlaylistStatus(status);
            });
        });
}

// A final status waits for the publishing call in flight for the same playlist: sent at once,
// the service could take them in either order and end at "publishing".
void PublishCoordinator::publishingCallEnded(const std::string& playlistId) {
    auto it = publishingCallsInFlight_.find(playlistId);
    if (it == publishingCallsInFlight_.end()) return;
    if (--it->second > 0) return;
    // Erased before the deferred status is sent; with the entry still there, sendFinalStatus()
    // would only defer it again.
    publishingCallsInFlight_.erase(it);
    auto deferred = deferredFinalStatus_.find(playlistId);
    if (deferred == deferredFinalStatus_.end()) return;
    const DeferredStatus status = deferred->second;
    deferredFinalStatus_.erase(deferred);
    // The pending count goes from 1 for the deferral to 2 with the new call, then back to 1, so
    // waiters stay put until its reply. If the status is refused because its publish has ended,
    // the deferral's count is still given back below.
    sendFinalStatus(playlistId, status.status, status.attemptsLeft, status.generation);
    finalStatusSettled();  // the deferral's own count
}

// Tells replies for the current playlist from late ones for a playlist that was replaced within
// the same generation. A missing id matches nothing.
bool PublishCoordinator::isCurrentPlaylist(const std::optional<std::string>& playlistId) const {
    auto settings = settingsOf(project_);
    return settings && playlistId && settings->playlistId() == playlistId;
}

// The service no longer has the stored playlist (removed there, or the store came from
// another service), and its clips and angles went with it: the project is put on the
// service again from its playlist on. Calls still in flight for the lost playlist are
// ignored when they end.
void PublishCoordinator::playlistWasLost(const std::string& playlistId, const std::string& path) {
    if (stoppedForExit_) return;
    auto settings = settingsOf(project_);
    // Several open calls can report the same loss. The first one clears the stored id, so the rest
    // no longer match and return here.
    if (!settings || settings->playlistId() != playlistId) return;  // already replaced
    const Dict details{{"Playlist", playlistId}, {"URL", path}};
    // One replacement is made per generation. Without this limit, a service that answered "not
    // found" for each new playlist would be given new ones without end.
    if (playlistReplaced_) {
        KLOG_ERROR("{}", logNetwork("The new playlist is not on the service either; no other is made", details));
        return;
    }
    playlistReplaced_ = true;
    KLOG_ERROR("{}", logNetwork("The stored playlist is not on the service; making a new one", details));
    settings->setPlaylistId(std::nullopt);
    settings->setSharedPlaylist(false);
    capturedPlaylistId_.reset();
    // The complete status belonged to the lost playlist. Cleared, it has to be sent and answered
    // again for the new one before the project can be saved as published.
    completeStatusSent_.reset();
    completeStatusAnswered_.reset();
    clipsInFlight_.clear();
    shareInFlight_ = false;
    std::vector<ObjectId> attached;
    for (const auto& clip : project_->clips()) {
        // Looked at before the ids and states below are cleared, since afterwards an attached clip
        // could not be told from one whose operations are still queued.
        if (present(clip->korvelClipAngleId()) || clip->minimumPublishState() >= PublishStateAttached)
            attached.push_back(clip->objectId());
        clip->setKorvelClipId(std::nullopt);
        clip->setKorvelClipAngleId(std::nullopt);
        // The files stay in storage under their keys; only their angle is made again.
        auto unattach = [](const std::shared_ptr<PublishedFile>& file) {
            // Only attached files step back, and only to Uploaded, so needsUpload() does not send
            // them again while they have a key. Files at other states keep their place.
            if (file->publishState() == PublishStateAttached) file->setPublishState(PublishStateUploaded);
        };
        for (const auto& v : clip->encodedVideos()) unattach(v);
        for (const auto& t : clip->thumbnails()) unattach(t);
    }
    saveMainContext();
    // A clip that was attached has no operations left: it gets its angle operation again.
    for (ObjectId clip : attached) ImportNotices::post(ImportNotices::ClipDidBecomeReady{clip});
    createPlaylist();
}

// Called whenever something that completion depends on may have changed, and returns until all of
// it holds. In a first publish one call finds every clip attached, sends the complete status and
// stops; the service's answer leads to a second call, which passes that check and saves the
// published state.
void PublishCoordinator::completePublish() {
    if (!project_ || project_->isDeleted()) return;
    const auto clips = project_->clips();
    // A project without clips would pass the loop below without a single check, so it is turned
    // away here.
    if (clips.empty()) return;
    if (project_->progressState() < ProjectProgressOrganized) return;
    for (const auto& clip : clips)
        if (clip->minimumPublishState() < PublishStateAttached) return;
    refreshCaptured();
    if (project_->progressState() != ProjectProgressPublished) {
        // The final state is saved only once the service has the share and the complete
        // status, so that a run ending before either leaves them to the next run. The share's
        // own repetitions call back here once it is answered.
        auto settings = settingsOf(project_);
        if (!settings || !capturedPlaylistId_) return;
        if (present(settings->shareGroupId()) && !settings->sharedPlaylist()) return;
        // Both records hold a playlist id instead of a flag, so a replaced playlist does not
        // inherit the old one's answer. The sent record keeps calls that arrive before the answer
        // from sending the status again.
        if (completeStatusAnswered_ != capturedPlaylistId_) {
            if (completeStatusSent_ != capturedPlaylistId_) {
                completeStatusSent_ = capturedPlaylistId_;
                sendFinalStatus(*capturedPlaylistId_, 2, 0, generation_.load());
            }
            return;
        }
        publishComplete_ = true;
        project_->setProgressState(ProjectProgressPublished);
        project_->setPublishEndDate(std::chrono::system_clock::now());
        project_->save();
        logPublishDetails();
    } else {
        publishComplete_ = true;
        // A later call tells the service once more.
        if (capturedPlaylistId_) sendFinalStatus(*capturedPlaylistId_, 2, kFinalStatusAttempts);
    }
    // The publish is complete: what the encodes kept for the next one has no use now.
    if (auto directory = project_->directory(); present(directory))
        EncodeOperation::removeScratch(std::filesystem::path(*directory) / "Publish");
    lastBadgePercent_ = 100;
    DockBadge::shared().setPercentage(100);
    ProjectNotices::post(ProjectNotices::PublishDidComplete{});
    // Comes last, so the details of a publish completed just now have been logged before the log
    // file is uploaded.
    KorvelClient::sharedInstance()->uploadLogFile();
}

void PublishCoordinator::logPublishDetails() {
    if (!project_) return;
    KLOG_INFO("{}", logWorkflow("PublishComplete", Dict{{"Project", project_->summaryForLog()},
                                                        {"UploadStats", project_->uploadSummaryForLog()},
                                                        {"Device", DeviceUtil::deviceSummary()}}));
}

}  // namespace korvel
