/*
 * Supports the stage tests with a log of import notices and with a harness that owns a test store
 * holding one project. Notices may arrive on the threads of running stages, so the log's lists
 * share one mutex and its getters return copies. The harness creates video files, runs stages on a
 * queue until they finish and reads results back. It hands out ids and plain values instead of
 * store objects, so a test never holds an object beyond the operation that fetched it.
 */
#include "StageHarness.h"

#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/ImportNotices.h"
#include "Utils/Notifications.h"
#include "Utils/PreferenceController.h"

namespace korvel {

namespace fs = std::filesystem;

ImportNoticeLog::ImportNoticeLog() {
    observations_.add(Notice::PreparationDidError, [this](const Notification& n) {
        std::lock_guard lock(mutex_);
        // Counted even when the payload is unreadable or gives no reason, so there can be fewer
        // reasons than errors.
        ++errors_;
        if (auto notice = ImportNotices::readPreparationDidError(n); notice && notice->reason)
            reasons_.push_back(*notice->reason);
    });
    observations_.add(Notice::ClipDidBecomeReady, [this](const Notification& n) {
        std::lock_guard lock(mutex_);
        if (auto notice = ImportNotices::readClipDidBecomeReady(n)) ready_.push_back(notice->clip);
    });
    observations_.add(Notice::FileCopyProgress, [this](const Notification& n) {
        std::function<void(const std::string&, double)> f;
        // A notice without its payload is recorded as an impossible amount.
        auto notice = ImportNotices::readFileCopyProgress(n);
        std::string key = notice ? notice->videoFile : "";
        double bytes = notice ? notice->bytesCopied : -1;
        {
            // The callback is copied under the lock but called after its release, so it may read
            // this log or replace itself without waiting for a mutex its own thread holds.
            std::lock_guard lock(mutex_);
            progress_.emplace_back(key, bytes);
            f = onProgress_;
        }
        if (f) f(key, bytes);
    });
}

int ImportNoticeLog::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

std::vector<std::string> ImportNoticeLog::errorReasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
}

std::vector<ObjectId> ImportNoticeLog::readyClips() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

// Amounts keep the order in which they arrived, so a test can check that they grow.
std::vector<double> ImportNoticeLog::progress(const std::string& key) const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (auto& [k, b] : progress_)
        if (k == key) out.push_back(b);
    return out;
}

// Each key appears once, in the order of its first notice.
std::vector<std::string> ImportNoticeLog::progressKeys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [k, b] : progress_)
        if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    return out;
}

// Replaces the earlier callback for later notices; those already recorded are not replayed. An
// empty function turns it off.
void ImportNoticeLog::onProgress(std::function<void(const std::string&, double)> f) {
    std::lock_guard lock(mutex_);
    onProgress_ = std::move(f);
}

StageHarness::StageHarness() {
    PreferenceController::registerStandardDefaults();
    // The folder has to be set before the project is made from it.
    projectFolder_ = store_.applicationFolder() / "2026_12_18 10_00_00";
    projectId_ = store_.makeFilesProject(projectFolder_);
}

// Runs while store_ still exists, as members are destroyed only after this body.
StageHarness::~StageHarness() { store_.settle(); }

// The block fills id by reference, so the operation must have run by the time the call returns.
// The id is read after save(), while the object's context is still there.
ObjectId StageHarness::makeVideoFile(const VideoFileFacts& facts) {
    ObjectId id = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto file = VideoFile::create(ctx);
        file->setProject(Project::existingObjectWithId(projectId_, ctx));
        file->setFullName(facts.path);
        file->setDuration(facts.duration);
        file->setFrameRate(facts.frameRate);
        file->setFileSize(facts.fileSize);
        file->setHeight(facts.height);
        file->setHasVideo(true);
        file->setHasAudio(facts.hasAudio);
        file->setRecordingDate(facts.recordingDate);
        file->setUsedFileDate(facts.usedFileDate);
        ctx->save();
        id = file->objectId();
    });
    return id;
}

// Link the stages before calling this, since a stage may start as soon as it is added. The caller
// keeps its own pointers and can read the contexts afterwards.
void StageHarness::run(const std::vector<std::shared_ptr<Operation>>& stages) {
    auto queue = OperationQueue::create("import test");
    for (auto& s : stages) queue->addOperation(s);
    queue->waitUntilAllOperationsAreFinished();
    store_.settle();
}

// Counts the whole store, not just the harness's project.
size_t StageHarness::count(const std::string& entity) {
    size_t n = 0;
    KorvelCoreData::executeReadOnlyOperation(
        [&](const KorvelContextPtr& ctx) { n = ctx->fetchObjects(entity).size(); });
    return n;
}

namespace {
StageHarness::ClipFacts factsOf(const std::shared_ptr<VideoClip>& c) {
    // The values must follow the field order of ClipFacts, which is filled by position.
    return {c->markIn(),           c->markOut(),       c->isFullFile(),
            c->sourceType(),       c->recordingDate(), c->encodedVideos().size(),
            c->thumbnails().size()};
}
}  // namespace

// A missing list gives no clips, and an id that is no longer in the store is skipped. The result
// can be shorter than ids, so compare sizes before matching by position.
std::vector<StageHarness::ClipFacts> StageHarness::clips(const std::optional<std::vector<ObjectId>>& ids) {
    std::vector<ClipFacts> out;
    if (!ids) return out;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        for (ObjectId id : *ids)
            if (auto c = VideoClip::existingObjectWithId(id, ctx)) out.push_back(factsOf(c));
    });
    return out;
}

// Finds only clips attached to the project; clips that a stage made but nobody attached do not
// appear.
std::vector<StageHarness::ClipFacts> StageHarness::projectClips() {
    std::vector<ClipFacts> out;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        if (auto p = Project::existingObjectWithId(projectId_, ctx))
            for (auto& c : p->clips()) out.push_back(factsOf(c));
    });
    return out;
}

// Returns an empty string both for an unknown id and for a file without a name.
std::string StageHarness::fileName(ObjectId videoFile) {
    std::string name;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        if (auto f = VideoFile::existingObjectWithId(videoFile, ctx)) name = f->fullName().value_or("");
    });
    return name;
}

}  // namespace korvel
