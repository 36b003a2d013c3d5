// The publish coordinator's work on the main queue for a project of 2000 and of 10000 clips:
// the graphs built at the clips' ready notices, the initial totals, and a storm of upload
// progress notices (five transfers, 20000 notices over 20 s). Reported: the longest
// main-queue task (goal: 16 ms at most) and the main thread's time per progress tick (one
// posted upload total; goal: the same for both sizes, since a tick must not read the
// whole project).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"
#include "Platform/RunLoop.h"
#include "Publish/PublishCoordinator.h"
#include "Publish/PublishNotices.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/Notifications.h"
#include "Utils/ProjectNotices.h"

using namespace korvel;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reports the network as reachable and drops the handler, so no change of reachability can disturb
// a run.
class Reachable : public Reachability {
public:
    uint32_t currentFlags() override { return ReachabilityFlagReachable; }
    void start(FlagsHandler) override {}
    void stop() override {}
};

// The figures of one phase, gathered over all iterations: longest stays a maximum, while total and
// tasks grow with the number of runs and need dividing by it.
struct MainQueueTimes {
    double longest = 0, total = 0;
    size_t tasks = 0;
    // Runs the main queue's tasks one at a time, timing each.
    void drain() {
        // Checks again after each task, so tasks that are queued by other tasks are run and timed
        // too.
        while (mainQueueHasTasks()) {
            auto start = Clock::now();
            size_t ran = drainMainQueue(1);
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            longest = std::max(longest, seconds);
            total += seconds;
            tasks += ran;
        }
    }
};

// The clips lie end to end, 4 s each (clip 2 runs from 8 to 12), and each has one encoded video
// and two thumbnails, 64 and 320 wide. For 2000 clips that makes 8000 objects besides the project
// and its settings. The /bench paths are only names here; no file is created for them.
ObjectId makeProject(const KorvelContextPtr& ctx, int clips) {
    auto project = Project::create(ctx);
    project->setProgressState(ProjectProgressOrganized);
    auto settings = PublishSettings::create(ctx);
    settings->setSchoolId(std::string("s1"));
    project->setPublishSettings(settings);
    for (int i = 0; i < clips; ++i) {
        auto clip = VideoClip::create(ctx);
        clip->setMarkIn(i * 4.0);
        clip->setMarkOut(i * 4.0 + 4.0);
        project->addClipsObject(clip);
        auto video = EncodedVideo::create(ctx);
        video->setFileName(fmt::format("/bench/Publish/clip{}.mp4", i));
        clip->addEncodedVideosObject(video);
        for (int t = 0; t < 2; ++t) {
            auto thumbnail = Thumbnail::create(ctx);
            thumbnail->setWidth(t ? 320 : 64);
            thumbnail->setFileName(fmt::format("/bench/Publish/clip{}-{}.jpg", i, t));
            clip->addThumbnailsObject(thumbnail);
        }
    }
    ctx->save();
    return project->objectId();
}

// Runs three phases on a new store in each iteration: the ready notices, the initial totals and
// the upload storm. The queue is drained after each phase, so that its tasks are charged to the
// right figures.
void coordinatorBench(benchmark::State& state, int clipCount) {
    setMainThreadToCurrent();
    NetworkMonitor::setSharedSourceFactory([] { return std::make_unique<Reachable>(); });
    MainQueueTimes graph, initial, storm;
    size_t runs = 0, ticks = 0;
    double stormMainThread = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = fs::temp_directory_path() / fmt::format("korvel-bench-coordinator-{}", getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto core = KorvelCoreData::createInDirectory(dir);
        KorvelCoreData::setSharedInstanceForTesting(core);
        // Virtual time moves only through the advance calls below, so the 20 s storm does not have
        // to last 20 s.
        auto scheduler = std::make_shared<VirtualScheduler>();
        Scheduler::setSharedInstanceForTesting(scheduler);
        auto queues = std::make_shared<PublishQueues>();
        // Suspended before the coordinator gets them, so operations put in these queues wait there
        // and no publishing work runs during the measurement.
        for (const auto& q : queues->publishQueues()) q->setSuspended(true);
        PublishQueues::setSharedInstanceForTesting(queues);
        auto coordinator = PublishCoordinator::create(queues);
        auto ctx = KorvelCoreData::mainContext();
        ObjectId projectId = makeProject(ctx, clipCount);
        // The ids are collected before timing resumes, which keeps this walk over the project out
        // of the result.
        std::vector<ObjectId> clipIds;
        for (const auto& clip : Project::existingObjectWithId(projectId, ctx)->clips())
            clipIds.push_back(clip->objectId());
        // Runs what the set-up has queued, so that it is not charged to the first phase.
        RunLoop::runUntilIdle();
        state.ResumeTiming();

        ProjectNotices::post(ProjectNotices::ProjectDidStart{projectId});
        for (ObjectId id : clipIds) ImportNotices::post(ImportNotices::ClipDidBecomeReady{id});
        // Only queued tasks are timed here. What handlers do directly while a notice is being
        // posted falls outside the graph figures, though inside the benchmark's own time.
        graph.drain();
        ProjectNotices::post(ProjectNotices::AddVideoDidComplete{projectId});
        initial.drain();
        const std::vector<std::string> files{"/bench/Publish/clip0.mp4", "/bench/Publish/clip1.mp4",
                                             "/bench/Publish/clip2.mp4", "/bench/Publish/clip3.mp4",
                                             "/bench/Publish/clip4.mp4"};
        NotificationObservations tickCounter;
        tickCounter.add(Notice::TotalUploadingProgress, [&](const Notification&) { ++ticks; });
        // Everything here runs on this thread, the main one: the notices' own handlers too.
        const auto stormStart = Clock::now();
        for (const auto& f : files) PublishNotices::post(PublishNotices::ClipUploadingStarted{f});
        // The notices take the five files in turn, and progress starts over every 1000 notices:
        // number 1234 reports 0.234 for clip4.
        for (int i = 0; i < 20000; ++i) {
            PublishNotices::post(
                PublishNotices::ClipUploadingProgress{files[size_t(i) % files.size()], (i % 1000) / 1000.0, 4.0});
            // Once each file has had a notice, virtual time moves 5 ms and the queue is drained.
            // 20000 notices make 4000 such steps, 20 s in all.
            if (i % 5 == 4) {
                scheduler->advance(std::chrono::milliseconds(5));
                storm.drain();
            }
        }
        // One more virtual second lets an update that is due within it still fire and be counted.
        scheduler->advanceSeconds(1);
        storm.drain();
        stormMainThread += std::chrono::duration<double>(Clock::now() - stormStart).count();
        ++runs;

        state.PauseTiming();
        // Cancelling comes before the queues are resumed, so that waiting operations are not let
        // loose uncancelled. The loop then runs until every queue is empty, for 60 s at most.
        queues->cancelAllOperations();
        for (const auto& q : queues->publishQueues()) q->setSuspended(false);
        RunLoop::runUntil(
            [&] {
                for (const auto& q : queues->publishQueues())
                    if (q->operationCount() > 0) return false;
                return true;
            },
            std::chrono::seconds(60));
        RunLoop::runUntilIdle();
        // The coordinator goes first, while the shared queues, scheduler and store are still
        // installed; the folder goes last.
        coordinator.reset();
        PublishQueues::setSharedInstanceForTesting(nullptr);
        Scheduler::setSharedInstanceForTesting(nullptr);
        KorvelCoreData::setSharedInstanceForTesting(nullptr);
        core.reset();
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    // Keeps the divisor at one or more, even if no iteration ran.
    const double n = double(std::max<size_t>(runs, 1));
    state.counters["graph_longest_task_ms"] = graph.longest * 1000.0;
    state.counters["graph_total_ms"] = graph.total * 1000.0 / n;
    state.counters["initial_totals_ms"] = initial.longest * 1000.0;
    state.counters["storm_longest_task_ms"] = storm.longest * 1000.0;
    state.counters["storm_total_ms"] = storm.total * 1000.0 / n;
    state.counters["storm_tasks"] = double(storm.tasks) / n;
    state.counters["longest_main_queue_task_ms"] = std::max({graph.longest, initial.longest, storm.longest}) * 1000.0;
    state.counters["ticks"] = double(ticks) / n;
    // Storm time of all runs over ticks of all runs, so posting, scheduler steps and drains all
    // count: 1.2 s over 6000 ticks gives 200 us. Without ticks it is 0.
    state.counters["main_thread_us_per_tick"] = ticks ? stormMainThread * 1e6 / double(ticks) : 0.0;
    // The tick count printed here is the sum over all iterations, unlike the ticks counter, which
    // is per run.
    fmt::print("{} clips: longest main-queue task {:.2f} ms (graphs {:.2f}, initial totals {:.2f}, storm {:.2f}; "
               "goal 16), main thread {:.1f} us per progress tick over {} ticks\n",
               clipCount, std::max({graph.longest, initial.longest, storm.longest}) * 1000.0, graph.longest * 1000.0,
               initial.longest * 1000.0, storm.longest * 1000.0, ticks ? stormMainThread * 1e6 / double(ticks) : 0.0,
               ticks);
}

void BM_Coordinator2000Clips(benchmark::State& state) { coordinatorBench(state, 2000); }
void BM_Coordinator10000Clips(benchmark::State& state) { coordinatorBench(state, 10000); }
BENCHMARK(BM_Coordinator2000Clips)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Coordinator10000Clips)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
