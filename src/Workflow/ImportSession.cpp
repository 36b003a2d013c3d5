/*
 * Drives one import from a chosen source to a project of clips and turns the work of the import
 * stages into listener calls on the main queue. A start picks its source and calls begin(), which
 * makes the project and the chain and subscribes to stage notices before the chain gets work.
 * Dropped files are sorted first, and dropped files and recordings then share the copy path, with
 * the quality question in front of it when due. Completion passes through chainCompleted() to
 * finish(). Queued work is tied to its import by serial_ and ended_, so a task that arrives late
 * does nothing.
 */
#include "Workflow/ImportSession.h"

#include <algorithm>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/ImportChain.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Utils/Notifications.h"
#include "Utils/PreferenceController.h"
#include "Utils/ProjectNotices.h"
#include "Utils/QZLogFormatter.h"
#include "VideoInfo/Dvd.h"
#include "VideoInfo/RecordingGroup.h"
#include "Workflow/ImportSessionSources.h"
#include "Workflow/ProblemClips.h"

namespace korvel {

namespace {

void logWorkflowEvent(std::string_view event, const Dict& details) { KLOG_INFO("{}", logWorkflow(event, details)); }

// Counts a task queued for the main queue until it has run (or is dropped unrun).
struct Pending {
    explicit Pending(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) { ++*this->count; }
    Pending(const Pending&) = delete;
    ~Pending() { --*count; }
    // Shared with the session, so a task that outlives the session still has a valid counter to
    // lower.
    std::shared_ptr<std::atomic<int>> count;
};

using Work = std::function<void(ImportSession&)>;

// Queues the work for the session's main thread from any thread.
void onMain(const std::weak_ptr<ImportSession>& weak, const std::shared_ptr<std::atomic<int>>& count, Work work) {
    // Counted here, before queueing, so isIdle() sees no gap between the request and its run. The
    // shared pointer keeps the closure copyable while the count goes up and down once per task.
    auto pending = std::make_shared<Pending>(count);
    DispatchQueue::main()->async([weak, pending, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// The project-started notices carry the project's id as their object.
void postWithProject(const char* name, ObjectId project) {
    NotificationCenter::defaultCenter().post(name, std::any(project), nullptr);
}

}  // namespace

std::shared_ptr<ImportSession> ImportSession::create(ImportSessionListener& listener) {
    // The constructor is private, which rules out make_shared. The session must live in a shared
    // pointer because its callbacks are built on weak_from_this().
    return std::shared_ptr<ImportSession>(new ImportSession(listener));
}

ImportSession::ImportSession(ImportSessionListener& listener) : listener_(listener) {}

// A session that goes abandons its import: nothing of it goes on.
ImportSession::~ImportSession() {
    observations_.removeAll();
    if (chain_) chain_->cancelOps();
}

void ImportSession::later(Work work) {
    // The serial is taken when the work is queued and compared when it runs. Work queued under
    // serial 3 is dropped if cancel() has since moved the session to 4.
    const uint64_t serial = serial_;
    onMain(weak_from_this(), pending_, [serial, work = std::move(work)](ImportSession& self) {
        if (self.serial_ == serial && !self.ended_) work(self);
    });
}

bool ImportSession::isIdle() const { return *pending_ == 0 && (!chain_ || chain_->isIdle()); }

// ---- Starting ----

bool ImportSession::begin(int16_t sourceType) {
    // Moving the serial on makes tasks left from an earlier import stale before ended_ is cleared,
    // which would otherwise let them through.
    ++serial_;
    ended_ = false;
    totalFileSize_ = 0;
    progress_ = 0;
    copiedAmounts_.clear();
    startDate_ = std::chrono::system_clock::now();
    ObjectId id = ImportChain::createProjectFromSource(sourceType);
    project_ = Project::existingObjectWithId(id, KorvelCoreData::mainContext());
    if (!project_) return false;
    chain_ = ImportChain::create();
    observeStages();
    return true;
}

void ImportSession::postStarted() {
    const ObjectId id = project_->objectId();
    ProjectNotices::post(ProjectNotices::ProjectDidStart{id});
    postWithProject(Notice::PreparationDidStart, id);
}

bool ImportSession::startDvd(const Dvd& dvd) {
    if (project_) return false;
    logWorkflowEvent("Loading DVD", Dict{{"DVD", dvd.description()}});
    std::vector<int> titles;
    for (const auto& sequence : dvd.sequences()) titles.push_back(Dvd::titleNumberOf(sequence));
    // A disc without title sets would never complete: nothing is started.
    if (titles.empty()) {
        reportDeadEnd(ImportDeadEnd::NoTitleSets);
        return false;
    }
    if (!begin(VideoSourceDVD)) return false;
    std::weak_ptr<ImportSession> weak = weak_from_this();
    chain_->performDvdLoad(project_->objectId(), dvd.path(), titles, dvd.widescreen(), [weak] {
        if (auto self = weak.lock()) self->chainCompleted(true);
    });
    postStarted();
    // Read after performDvdLoad() has been given the titles; the listener hears the total from the
    // main queue, after this start has returned.
    reportTotal(chain_->totalFileSize());
    return true;
}

bool ImportSession::startRecordingGroup(const RecordingGroup& group, bool storageDrive) {
    if (project_) return false;
    logWorkflowEvent("Loading from camera", Dict{{"Group", group.description()}});
    auto videos = group.videos();
    if (videos.empty()) {
        reportDeadEnd(ImportDeadEnd::NoRecordings);
        return false;
    }
    if (!begin(storageDrive ? VideoSourceExternalHD : VideoSourceHDDCamera)) return false;
    std::vector<ObjectId> files;
    auto context = KorvelCoreData::mainContext();
    for (const auto& facts : videos) {
        auto file = VideoFile::create(context);
        file->setProject(project_);
        file->loadFrom(*facts);
        files.push_back(file->objectId());
    }
    // The new records are saved before the start notices go out and before the file ids reach the
    // chain.
    project_->save();
    postStarted();
    createPrepStepsWithFiles(files);
    return true;
}

bool ImportSession::startFiles(const std::vector<std::string>& paths) {
    logWorkflowEvent("Loading from storage", Dict{{"Files", ImportSources::listText(paths)}});
    if (project_) return false;
    auto files = ImportSources::addFilesFromFolders(paths);
    if (files.empty()) {
        reportDeadEnd(ImportDeadEnd::NoAcceptedFiles);
        return false;
    }
    if (!begin(VideoSourceFiles)) return false;
    std::weak_ptr<ImportSession> weak = weak_from_this();
    const uint64_t serial = serial_;
    chain_->sortFileDrop(project_->objectId(), files, [weak, serial](const std::vector<ObjectId>& sorted) {
        auto self = weak.lock();
        // Sorting may finish after the import was cancelled or replaced; its result must then
        // build no copies.
        if (self && self->serial_ == serial && !self->ended_) self->createPrepStepsWithFiles(sorted);
    });
    postStarted();
    return true;
}

// ---- The copies ----

void ImportSession::createPrepStepsWithFiles(const std::vector<ObjectId>& files) {
    uint64_t total = 0;
    bool anyHd = false;
    auto context = KorvelCoreData::mainContext();
    for (ObjectId id : files) {
        auto file = VideoFile::existingObjectWithId(id, context);
        if (!file) continue;
        // A negative size counts as zero, since converting it to unsigned would give a huge total:
        // sizes 500, -1 and 200 sum to 700. A record that is not found adds nothing, but its id
        // stays in the list passed on.
        total += uint64_t(std::max<int64_t>(0, file->fileSize()));
        anyHd = anyHd || file->isHDVideo();
    }
    reportTotal(total);
    // No file with video: nothing would ever complete.
    if (files.empty()) {
        reportDeadEnd(ImportDeadEnd::NoVideo);
        return;
    }
    if (!anyHd || !shouldShowVideoQualitySelector()) {
        buildCopyChain(files);
        return;
    }
    // Asked from the main queue, so that whatever the start queued there (the progress
    // sheet) comes first and the question on top of it.
    later([files](ImportSession& self) {
        const uint64_t serial = self.serial_;
        std::weak_ptr<ImportSession> weak = self.weak_from_this();
        const bool asked = self.listener_.askVideoQuality([weak, serial, files](bool hd) {
            // Stored before the check below, so the answer is kept even when this import has ended
            // meanwhile.
            PreferenceController::setPublishHD(hd);
            auto me = weak.lock();
            // The import may have been given up while the question was open.
            if (me && me->serial_ == serial && !me->ended_) me->buildCopyChain(files);
        });
        if (!asked) self.buildCopyChain(files);
    });
}

void ImportSession::buildCopyChain(const std::vector<ObjectId>& files) {
    std::weak_ptr<ImportSession> weak = weak_from_this();
    chain_->createPrepStepsWithFiles(files, project_->objectId(), [weak] {
        if (auto self = weak.lock()) self->chainCompleted(false);
    });
}

// ---- The outcome ----

void ImportSession::chainCompleted(bool saveFirst) {
    if (ended_ || !project_) return;
    if (saveFirst) project_->save();
    postWithProject(Notice::PreparationDidComplete, project_->objectId());
    // The end is queued rather than run here, so it lines up behind reports already waiting, and a
    // cancel() in between still drops it.
    later([](ImportSession& self) { self.finish(); });
}

bool ImportSession::shouldShowVideoQualitySelector() { return !PreferenceController::hasSetQuality(); }

// Flags the clips whose length stands out; no flag is cleared (the coach may have set one).
void ImportSession::flagProblemClips() {
    auto clips = project_->clips();
    // The verdicts are matched to the clips by index, so both must come from the same list.
    const auto verdicts = ProblemClips::judge(ProblemClips::lengthsOf(clips));
    for (size_t i = 0; i < clips.size(); ++i)
        if (verdicts[i] == ProblemClips::Verdict::StandsOut) clips[i]->setFlagged(true);
}

void ImportSession::finish() {
    flagProblemClips();
    const auto now = std::chrono::system_clock::now();
    project_->setPublishStartDate(now);
    // Seconds since begin(), as a fraction: a start at 10:00:00 and an end at 10:02:30 give 150.0.
    project_->setPreparingTime(std::chrono::duration<double>(now - startDate_).count());
    project_->save();
    // Set before the listener is told, so work still queued for this import cannot follow its
    // outcome. A project without clips has been saved by then too.
    ended_ = true;
    if (project_->clipCount() == 0) {
        listener_.importReachedDeadEnd(ImportDeadEnd::NoClips);
        return;
    }
    listener_.importCompleted(project_->objectId());
}

void ImportSession::observeStages() {
    // Clears earlier subscriptions, so a second import in the same session does not get each
    // report twice.
    observations_.removeAll();
    std::weak_ptr<ImportSession> weak = weak_from_this();
    const uint64_t serial = serial_;
    auto count = pending_;
    // Both arrive on a stage's thread: they only hand the report to the main queue.
    auto forward = [weak, serial, count](Work work) {
        onMain(weak, count, [serial, work = std::move(work)](ImportSession& self) {
            if (self.serial_ == serial && !self.ended_) work(self);
        });
    };
    observations_.add(Notice::FileCopyProgress, [forward](const Notification& n) {
        auto notice = ImportNotices::readFileCopyProgress(n);
        if (!notice || notice->videoFile.empty()) return;
        forward([notice = *notice](ImportSession& self) { self.addProgress(notice.videoFile, notice.bytesCopied); });
    });
    observations_.add(Notice::PreparationDidError, [forward](const Notification& n) {
        std::optional<std::string> reason;
        if (auto notice = ImportNotices::readPreparationDidError(n)) reason = notice->reason;
        // An error notice that cannot be read still fails the import, just without a reason.
        forward([reason](ImportSession& self) { self.fail(reason); });
    });
}

void ImportSession::addProgress(const std::string& key, double bytesCopied) {
    auto& last = copiedAmounts_[key];
    // Reports are cumulative per file, so the difference from the last one is added. One file
    // reporting 100 then 250 adds 100 and 150; another reporting 40 brings the sum to 290. A new
    // key starts at zero.
    progress_ += bytesCopied - last;
    last = bytesCopied;
    listener_.importProgressed(progress_);
}

void ImportSession::fail(const std::optional<std::string>& reason) {
    // Set first, so further errors or progress already queued are dropped and the failure is told
    // once.
    ended_ = true;
    chain_->cancelOps();
    listener_.importFailed(reason);
}

void ImportSession::reportTotal(uint64_t total) {
    // Stored at once for totalFileSize(), while the listener is told later.
    totalFileSize_ = total;
    later([total](ImportSession& self) { self.listener_.importTotalKnown(total); });
}

void ImportSession::reportDeadEnd(ImportDeadEnd deadEnd) {
    if (!project_) {
        // Nothing was started: the dead end is an import of its own.
        ++serial_;
        // After forgetProject() this flag is still true, and later() would drop the dead end. The
        // new serial also means that of two empty starts in quick succession, just the second is
        // told.
        ended_ = false;
    }
    later([deadEnd](ImportSession& self) {
        self.ended_ = true;
        self.listener_.importReachedDeadEnd(deadEnd);
    });
}

void ImportSession::cancel() {
    ended_ = true;
    // The project stays held, so new starts are refused until forgetProject().
    ++serial_;
    observations_.removeAll();
    if (chain_) chain_->cancelOps();
}

void ImportSession::forgetProject() {
    cancel();
    project_.reset();
}

}  // namespace korvel
