/*
 * Sets up an isolated world for publish tests by replacing the shared scheduler, client, queues
 * and application with its own, then puts the shared slots back to null at the end. Queues start
 * suspended, so operations pile up until a test resumes them. makeProject fills the store with
 * clips whose files are already at chosen publish states. After that a test moves virtual time
 * with advance, which relies on settle to drain the main queue and the client until both are
 * quiet.
 */
#include "Publish/CoordinatorFixture.h"

#include <filesystem>
#include <fstream>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Platform/DockBadge.h"
#include "Platform/Reachability.h"
#include "Platform/RunLoop.h"
#include "Utils/KorvelClient.h"
#include "Utils/NetworkMonitor.h"
#include "support/ServiceTestSupport.h"

namespace korvel::test {

namespace {
class AlwaysReachable : public Reachability {
public:
    uint32_t currentFlags() override { return ReachabilityFlagReachable; }
    // The handler is dropped, so this source never reports a change and tests do not depend on the
    // machine's real network.
    void start(FlagsHandler) override {}
    void stop() override {}
};
}  // namespace

CoordinatorFixture::CoordinatorFixture() {
    // Must come first: the main queue, the run loop and the main store context used below belong
    // to the thread that counts as main.
    setMainThreadToCurrent();
    NetworkMonitor::setSharedSourceFactory([] { return std::make_unique<AlwaysReachable>(); });
    NetworkMonitor::sharedInstance().setIsNetworkReachable(true);
    scheduler = std::make_shared<VirtualScheduler>();
    // Installed before the client, queues and coordinator are made, so that a delay requested
    // during their creation already runs on virtual time.
    Scheduler::setSharedInstanceForTesting(scheduler);
    service.seedStandardData();
    KorvelClient::setSharedInstanceForTesting(makeClientFor(service));
    queues = std::make_shared<PublishQueues>();
    // Suspended before the coordinator exists, so nothing it adds can start early.
    for (const auto& q : queues->publishQueues()) q->setSuspended(true);
    PublishQueues::setSharedInstanceForTesting(queues);
    coordinator = PublishCoordinator::create(queues);
    application = std::make_shared<FakeApplication>();
    PublishApplicationDelegate::install(application);
    DockBadge::shared().setPercentage(std::nullopt);
}

CoordinatorFixture::~CoordinatorFixture() {
    queues->cancelAllOperations();
    // Retry copies wait outside the queues for their delay to pass, so cancelling the queues'
    // operations does not reach them.
    for (const auto& op : queues->waitingCopies()) op->cancel();
    // Resumed only after the cancels, so the operations can leave the queues without first doing
    // their work.
    for (const auto& q : queues->publishQueues()) q->setSuspended(false);
    for (int i = 0; i < 4; ++i) {
        // Each round moves 400 virtual seconds, 1600 in all, so pending delays expire here and not
        // in a later test. Work that they trigger is drained in the same or the next round.
        scheduler->advanceSeconds(400);
        RunLoop::runUntil(
            [&] {
                for (const auto& q : queues->publishQueues())
                    if (q->operationCount() > 0) return false;
                return true;
            },
            std::chrono::seconds(30));
        RunLoop::runUntilIdle();
    }
    // Released while the test's shared instances are still installed, so its teardown does not
    // meet empty slots.
    coordinator.reset();
    PublishApplicationDelegate::install(nullptr);
    PublishQueues::setSharedInstanceForTesting(nullptr);
    KorvelClient::setSharedInstanceForTesting(nullptr);
    Scheduler::setSharedInstanceForTesting(nullptr);
    DockBadge::shared().setPercentage(std::nullopt);
}

ObjectId CoordinatorFixture::makeProject(const std::vector<ClipSpec>& specs, int progressState) {
    auto context = KorvelCoreData::mainContext();
    auto project = Project::create(context);
    // The folder name is fixed and clip numbers restart at 0, so a second project in the same
    // fixture would reuse the same file names.
    auto folder = store.applicationFolder() / "2026_01_02 03_04_05";
    std::filesystem::create_directories(folder / "Publish");
    project->setDirectory(folder.string());
    project->setSessionId(std::string("SESSION-1"));
    project->setProgressState(int16_t(progressState));
    auto settings = PublishSettings::create(context);
    settings->setTeamId(std::string("t1"));
    settings->setCategoryId(std::string("c1"));
    settings->setSchoolId(std::string("s1"));
    project->setPublishSettings(settings);
    int n = 0;
    for (const auto& spec : specs) {
        auto clip = VideoClip::create(context);
        clip->setMarkIn(spec.markIn);
        clip->setMarkOut(spec.markOut);
        clip->setKorvelClipAngleId(spec.clipAngleId);
        clip->setKorvelClipId(spec.korvelClipId);
        project->addClipsObject(clip);
        auto file = [&](const std::shared_ptr<PublishedFile>& f, int state, const std::string& name) {
            f->setPublishState(int16_t(state));
            f->setFileName((folder / "Publish" / name).string());
            if (state >= 1 && state <= 3 && spec.filesOnDisk)
                std::ofstream(folder / "Publish" / name, std::ios::binary) << "made";
            // States 2, 3 and those above 4 receive credentials; state 4 gets none. The file name
            // is appended to keep keys distinct within a clip: "k" gives "k-clip0.mp4" for the
            // first video and "k-clip0-64.jpg" for its small thumbnail.
            if (state >= 2 && state != 4 && spec.fileKey) {
                auto c = S3SingleFileCredentials::create(context);
                c->setFileKey(*spec.fileKey + "-" + name);
                f->setUploadInfo(c);
            }
        };
        auto video = EncodedVideo::create(context);
        video->setQuality(25);
        // Sizes of 1000, 1001 and so on let a test tell the clips apart.
        video->setFileSize(1000 + n);
        file(video, spec.videoState, "clip" + std::to_string(n) + ".mp4");
        clip->addEncodedVideosObject(video);
        auto small = Thumbnail::create(context);
        small->setWidth(64);
        file(small, spec.smallThumbState, "clip" + std::to_string(n) + "-64.jpg");
        auto large = Thumbnail::create(context);
        large->setWidth(320);
        file(large, spec.largeThumbState, "clip" + std::to_string(n) + "-320.jpg");
        clip->addThumbnailsObject(large);  // the wider first: the order of a set is no guide
        clip->addThumbnailsObject(small);
        clips.push_back({clip->objectId(), video->objectId(), small->objectId(), large->objectId()});
        ++n;
    }
    context->save();
    projectId = project->objectId();
    return projectId;
}

std::shared_ptr<Project> CoordinatorFixture::project() const {
    // Looks the record up again on each call, so a test sees the current state; the result is null
    // once the project is deleted, which settings() allows for.
    return Project::existingObjectWithId(projectId, KorvelCoreData::mainContext());
}

std::shared_ptr<PublishSettings> CoordinatorFixture::settings() const {
    auto p = project();
    return p ? p->publishSettings() : nullptr;
}

void CoordinatorFixture::advance(double seconds) {
    scheduler->advanceSeconds(seconds);
    settle();
}

void CoordinatorFixture::settle() {
    // A reply's handler may send the next call, and a finished transfer's reply reaches the
    // main queue a moment after the client stops counting it: settled once nothing is in
    // flight, nothing is queued, and no straggler arrives within a grace period.
    for (int round = 0; round < 100; ++round) {
        RunLoop::runUntilIdle();
        // Transfers take real time, unlike delays, hence a wall-clock limit of 20 seconds per
        // round.
        RunLoop::runUntil([] { return KorvelClient::sharedInstance()->operationCount() == 0; },
                          std::chrono::seconds(20));
        RunLoop::runUntilIdle();
        // A handler that just ran has sent another call, so the round starts over.
        if (KorvelClient::sharedInstance()->operationCount() != 0) continue;
        waitForMainQueueTask(std::chrono::milliseconds(60));
        // Both conditions are read again after the grace period, because a late reply may have
        // queued a task or sent a call meanwhile.
        if (!mainQueueHasTasks() && KorvelClient::sharedInstance()->operationCount() == 0) break;
    }
}

void CoordinatorFixture::resumeQueues() {
    for (const auto& q : queues->publishQueues()) q->setSuspended(false);
}

}  // namespace korvel::test
