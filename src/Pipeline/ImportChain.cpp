/*
 * Builds graphs of stages and spreads them over three queues, where dependencies between stages,
 * some of them across queues, decide the order. A disc import queues its whole graph in one call.
 * A file drop goes in two halves: facts and sorting first, then a main-queue task that reads the
 * sorted ids and queues the copy chains. The hand-overs to the main queue share a counter and a
 * cancel flag on the heap, so both stay valid for tasks that outlive the chain object.
 */
#include "Pipeline/ImportChain.h"

#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/VideoFile.h"
#include "Pipeline/CopyToStage.h"
#include "Pipeline/CreateClipStage.h"
#include "Pipeline/GetVideoInfoStage.h"
#include "Pipeline/PrepareToEncodeStage.h"
#include "Pipeline/RipStage.h"
#include "Pipeline/ScanStage.h"
#include "Pipeline/SortStage.h"
#include "Pipeline/TitleSetRipper.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/PartialFile.h"
#include "Platform/PrivateFiles.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// Whether the chain that ended in the stage was cancelled: the stage itself, or an earlier
// stage whose mark reached it (a prepare stage without clips never checks for it).
bool chainCancelled(const PipelineStage& stage) { return stage.isCancelled() || stage.stageContext().isCancelled(); }

// Counts a hand-over from a finished stage to the main queue until it has run, so that the
// chain never looks idle in between.
struct Handoff {
    // Counts from construction, which happens before the stage is queued, and not from the moment
    // the stage finishes. Copying is deleted so that each increment is matched by exactly one
    // decrement.
    explicit Handoff(std::shared_ptr<std::atomic<int>> pending) : pending(std::move(pending)) { ++*this->pending; }
    Handoff(const Handoff&) = delete;
    ~Handoff() { --*pending; }
    std::shared_ptr<std::atomic<int>> pending;
};

// Runs the completion on the main queue when the stage finishes and its chain was not cancelled.
void completeAfter(const std::shared_ptr<PipelineStage>& stage, ImportChain::Completion completion,
                   const std::shared_ptr<std::atomic<int>>& pending,
                   const std::shared_ptr<std::atomic<bool>>& cancelled) {
    auto handoff = std::make_shared<Handoff>(pending);
    // The stage stores the block below, so a strong pointer to the stage in it would form a cycle
    // and keep the stage alive.
    std::weak_ptr<PipelineStage> weak = stage;
    // The lambda is mutable so that it can move the hand-over out of its own capture. A stage that
    // keeps its block after finishing would otherwise keep the count raised.
    stage->setCompletionBlock([weak, handoff, cancelled, completion = std::move(completion)]() mutable {
        auto held = std::move(handoff);  // released when this block or the main-queue task ends
        auto s = weak.lock();
        if (!s || *cancelled || chainCancelled(*s) || !completion) return;
        DispatchQueue::main()->async([held, cancelled, completion] {
            // Checked a second time because cancelOps may run after this task was queued but
            // before the main queue reaches it.
            if (!*cancelled) completion();
        });
    });
}

}  // namespace

// The main pipeline is created without a limit, so work on it that must be serial, such as rips
// and prepare stages, needs explicit dependencies.
ImportChain::ImportChain()
    : pipeline_(OperationQueue::create("Import Pipeline")),
      infoPipeline_(OperationQueue::create("Import Info Pipeline", 1)),
      fileCopyPipeline_(OperationQueue::create("Import Copy Pipeline", 4)),
      pending_(std::make_shared<std::atomic<int>>(0)), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

// The constructor is private, which rules out make_shared here. Ownership by a shared_ptr is
// required because performFileDrop relies on weak_from_this.
std::shared_ptr<ImportChain> ImportChain::create() { return std::shared_ptr<ImportChain>(new ImportChain()); }

// The coach gave the import up (the screen drops its chain then): nothing of it goes on.
ImportChain::~ImportChain() { cancelOps(); }

std::string ImportChain::newSessionId() {
    unsigned char b[16];
    // RAND_bytes returns 1 on success only; anything else throws, so no id is ever formed from an
    // unfilled buffer.
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
    // Sets the version digit of a random UUID: the high four bits become 0100, so 0xAB turns into
    // 0x4B.
    b[6] = (b[6] & 0x0f) | 0x40;
    // Sets the two variant bits to 10, so 0xFF turns into 0xBF and this byte always prints with 8,
    // 9, A or B first.
    b[8] = (b[8] & 0x3f) | 0x80;
    return fmt::format(
        "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void ImportChain::removeLeftoversOfInterruptedImports() {
    std::error_code ec;
    fs::directory_iterator it(ApplicationHelper::applicationFilesDirectory(), ec);
    // An application folder that cannot be opened, for instance because it does not exist yet,
    // simply means there is nothing to remove.
    if (ec) return;
    for (const auto& project : it) {
        std::error_code typeError;
        // An entry whose type cannot be read gives false here and is skipped instead of throwing.
        if (project.is_directory(typeError)) PartialFile::removeLeftovers(project.path() / "Video");
    }
}

ObjectId ImportChain::createProjectFromSource(int16_t sourceType) {
    removeLeftoversOfInterruptedImports();
    ObjectId id = 0;
    // The lambda fills the local id by reference, so the return below relies on the operation
    // having run by the time this call comes back.
    KorvelCoreData::executeUIOperation([&](const KorvelContextPtr& context) {
        auto project = Project::create(context);
        auto settings = PublishSettings::create(context);
        project->setPublishSettings(settings);
        project->setVideoSourceType(sourceType);
        const std::string sessionId = newSessionId();
        project->setSessionId(sessionId);
        PreferenceController::setSessionId(sessionId);

        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char name[32];
        // The result is 19 characters plus the terminator, which fits the buffer. Zero-padded
        // fields from year down to second make the folder names sort by time.
        std::strftime(name, sizeof name, "%Y_%m_%d %H_%M_%S", &local);
        const fs::path directory = ApplicationHelper::applicationFilesDirectory() / name;
        project->setDirectory(directory.string());
        context->save();
        // Never through a link standing where the project's folder belongs; a failure shows
        // when the copy or rip cannot use the folder.
        if (auto error = PrivateFiles::makeFolders(ApplicationHelper::applicationFilesDirectory(), directory / "Video"))
            KLOG_ERROR("the project's folder cannot be made: {}", error->text());
        id = project->objectId();
    });
    return id;
}

ImportChain::TitleSetChain ImportChain::makeTitleSetChain(ObjectId project, const std::string& drivePath,
                                                          int titleNumber, bool widescreen) {
    auto rip = makeStage<RipStage>();
    // Only the rip receives inputs. The later stages get the project and the other keys when each
    // merges the context of the stage before it.
    rip->stageContext()
        .setTitleNumber(titleNumber)
        .setProject(project)
        .setDrivePath(drivePath)
        .setFileNum(titleNumber)
        .setAspectRatio(widescreen ? 1.7778 : 1.33)
        .setProgressShare(0.5);
    auto info = makeStage<GetVideoInfoStage>();
    auto scan = makeStage<ScanStage>();
    auto prepare = makeStage<PrepareToEncodeStage>();
    info->addDependency(rip);
    scan->addDependency(info);
    // Prepare depends on the scan alone; what the rip knows reaches it through info and scan, so
    // breaking one link loses keys as well as order.
    prepare->addDependency(scan);
    return {rip, info, scan, prepare};
}

ImportChain::CopyChain ImportChain::makeCopyChain(ObjectId videoFile, ObjectId project, const std::string& directory,
                                                  bool single) {
    auto copy = makeStage<CopyToStage>();
    copy->stageContext().setVideo(videoFile).setProject(project).setDestDirectory(directory).setProgressShare(
        single ? 0.2 : 1.0);
    // Held by the base type because the middle stage is one of two classes, depending on whether
    // the import has a single file.
    std::shared_ptr<PipelineStage> clips;
    if (single) {
        clips = makeStage<ScanStage>();
        clips->stageContext().setProgressShare(0.8);
    } else {
        clips = makeStage<CreateClipStage>();
    }
    auto prepare = makeStage<PrepareToEncodeStage>();
    clips->addDependency(copy);
    prepare->addDependency(clips);
    return {copy, clips, prepare};
}

void ImportChain::performDvdLoad(ObjectId project, const std::string& drivePath, const std::vector<int>& titleNumbers,
                                 bool widescreen, Completion completion) {
    std::vector<int> titles;
    std::set<int> seen;
    // Keeps the first occurrence and the given order: 3, 1, 3, 2 becomes 3, 1, 2.
    for (int t : titleNumbers)
        if (seen.insert(t).second) titles.push_back(t);

    if (*cancelled_) return;
    std::shared_ptr<PipelineStage> previousPrepare, previousRip;
    for (size_t i = 0; i < titles.size(); ++i) {
        const int t = titles[i];
        totalFileSize_ += TitleSetRipper::titleSetSize(drivePath, t);
        auto chain = makeTitleSetChain(project, drivePath, t, widescreen);
        // Prepare stages append their clips to the project, so this link keeps the clips in title
        // order even when a later scan finishes first.
        if (previousPrepare) chain.prepare->addDependency(previousPrepare);
        // One read of the disc at a time; the scan of a ripped title set runs beside the
        // next rip. (A rip hands nothing on to the next: stages of one kind never merge
        // their contexts, so each title set keeps its own keys and its own failure.)
        if (previousRip && serialRips_) chain.rip->addDependency(previousRip);
        // Must be set before the stage is queued, since a queued stage can finish at once. The
        // last prepare is enough because it waits for all the earlier ones. With no titles nothing
        // is queued and the completion never runs.
        if (i + 1 == titles.size()) completeAfter(chain.prepare, completion, pending_, cancelled_);
        for (const auto& stage : {chain.rip, chain.info, chain.scan, chain.prepare}) pipeline_->addOperation(stage);
        previousPrepare = chain.prepare;
        previousRip = chain.rip;
    }
}

void ImportChain::performFileDrop(ObjectId project, const std::vector<std::string>& paths, Completion completion) {
    // Weak, because the handler is held by a stage on the chain's own queue and must not keep the
    // chain alive.
    std::weak_ptr<ImportChain> weakChain = weak_from_this();
    sortFileDrop(project, paths, [weakChain, project, completion](const std::vector<ObjectId>& files) {
        if (auto chain = weakChain.lock()) chain->createPrepStepsWithFiles(files, project, completion);
    });
}

void ImportChain::sortFileDrop(ObjectId project, const std::vector<std::string>& paths, SortedFiles sorted) {
    // With no paths the handler is not called at all, unlike a drop whose sorted list turns out
    // empty.
    if (paths.empty()) return;
    auto sort = makeStage<SortStage>();
    std::vector<std::shared_ptr<GetVideoInfoStage>> infos;
    for (size_t i = 0; i < paths.size(); ++i) {
        auto info = makeStage<GetVideoInfoStage>();
        info->stageContext().setVideoPath(paths[i]).setFileNum(int64_t(i + 1)).setProject(project);
        // The sort sits on another queue than the info stages; this dependency is what makes it
        // wait for them and lets it merge their contexts, in path order.
        sort->addDependency(info);
        infos.push_back(info);
    }
    if (*cancelled_) return;
    std::weak_ptr<SortStage> weakSort = sort;
    auto handoff = std::make_shared<Handoff>(pending_);
    sort->setCompletionBlock([weakSort, handoff, cancelled = cancelled_, sorted = std::move(sorted)]() mutable {
        auto held = std::move(handoff);
        auto s = weakSort.lock();
        if (!s || *cancelled || chainCancelled(*s)) return;
        std::vector<ObjectId> files;
        // A context without a sorted list leaves the vector empty, and the handler still runs with
        // it.
        if (auto ids = s->stageContext().sortedFiles()) files = *ids;
        // The info stages' saves are merged into the main context before this task runs.
        DispatchQueue::main()->async([held, cancelled, files, sorted] {
            if (!*cancelled && sorted) sorted(files);
        });
    });
    for (auto& info : infos) infoPipeline_->addOperation(info);
    pipeline_->addOperation(sort);
}

void ImportChain::createPrepStepsWithFiles(const std::vector<ObjectId>& files, ObjectId project,
                                           Completion completion) {
    if (*cancelled_) return;
    std::string directory;
    std::vector<ObjectId> present;
    // Ids whose file is no longer in the store are dropped before anything is counted. With two
    // ids and one file gone, the import is treated as a single file and gets a scan.
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& context) {
        if (auto p = Project::existingObjectWithId(project, context)) directory = p->directory().value_or("");
        for (ObjectId id : files) {
            auto f = VideoFile::existingObjectWithId(id, context);
            if (!f) continue;
            present.push_back(id);
            // A negative size counts as zero; cast directly, -1 would become 18446744073709551615
            // and swamp the total.
            totalFileSize_ += uint64_t(std::max<int64_t>(0, f->fileSize()));
        }
    });
    if (present.empty()) return;

    const bool single = present.size() == 1;
    std::shared_ptr<PipelineStage> previousPrepare;
    for (size_t i = 0; i < present.size(); ++i) {
        auto chain = makeCopyChain(present[i], project, directory, single);
        if (previousPrepare) chain.prepare->addDependency(previousPrepare);
        // Copies go to their own queue so that its limit applies to them alone, while the clip
        // stage waits on the main pipeline through its dependency.
        fileCopyPipeline_->addOperation(chain.copy);
        pipeline_->addOperation(chain.clips);
        if (i + 1 == present.size()) completeAfter(chain.prepare, completion, pending_, cancelled_);
        pipeline_->addOperation(chain.prepare);
        previousPrepare = chain.prepare;
    }
}

// Raises the flag before cancelling the queues, so a hand-over that fires in the middle already
// sees it. Nothing lowers the flag again, so a cancelled chain cannot be reused.
void ImportChain::cancelOps() {
    *cancelled_ = true;
    infoPipeline_->cancelAllOperations();
    pipeline_->cancelAllOperations();
    fileCopyPipeline_->cancelAllOperations();
}

bool ImportChain::isIdle() const {
    // The counter covers the moments when all queues are empty but a main-queue task is due. In a
    // file drop it goes from 1 (sort) to 2 when the copy chains register their completion, back to
    // 1 when the sort's task ends, and to 0 after the completion.
    return *pending_ == 0 && pipeline_->operationCount() == 0 && infoPipeline_->operationCount() == 0 &&
           fileCopyPipeline_->operationCount() == 0;
}

}  // namespace korvel
