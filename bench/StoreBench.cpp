// The project store under the loads of an import and of a restart:
// - 2000 and 10000 clips inserted and saved in a child context: the save's time, and the
//   longest single task the main queue runs for the merge (the screens must not wait: 16 ms
//   at most);
// - opening a store of 50 projects with 500 clips each (every clip with an encoded video,
//   its credentials and two thumbnails);
// - the master's write of a one-attribute change to a project of 0, 2000 or 10000 clips:
//   what every progress or time the pipeline records on the project costs the file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"

using namespace korvel;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Empties the folder as well as making it: the path depends only on the name and the process id,
// so a benchmark the library calls more than once gets the same path again and must not find the
// earlier store in it.
fs::path freshFolder(const char* name) {
    fs::path dir = fs::temp_directory_path() / fmt::format("korvel-bench-{}-{}", name, getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Adds one file and, for each clip, five objects: the clip, its video, the credentials and two
// thumbnails. A count of 500 gives 2501 objects; the object check in the open benchmark relies on
// this. The project must belong to ctx, and the caller saves.
void addClips(const KorvelContextPtr& ctx, const std::shared_ptr<Project>& project, int count) {
    auto file = VideoFile::create(ctx);
    file->setFullName("/bench/video.MTS");
    // The clips tile the file without gaps: with a count of 500 the file lasts 2000 s and the last
    // clip runs from 1996 to 2000.
    file->setDuration(count * 4.0);
    project->addFilesObject(file);
    std::vector<std::shared_ptr<VideoClip>> clips;
    clips.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        auto clip = VideoClip::create(ctx);
        clip->setFile(file);
        clip->setMarkIn(i * 4.0);
        clip->setMarkOut(i * 4.0 + 4.0);
        clip->setSourceType(VideoClipSourceSceneScan);
        auto video = EncodedVideo::create(ctx);
        video->setFileName(fmt::format("/bench/Publish/clip{}.mp4", i));
        video->setContentType("video/mp4");
        clip->addEncodedVideosObject(video);
        auto credentials = S3SingleFileCredentials::create(ctx);
        credentials->setFileKey(fmt::format("key{}_1100.mp4", i));
        video->setUploadInfo(credentials);
        for (int t = 0; t < 2; ++t) {
            auto thumbnail = Thumbnail::create(ctx);
            thumbnail->setWidth(t ? 320 : 64);
            thumbnail->setHeight(t ? 240 : 48);
            clip->addThumbnailsObject(thumbnail);
        }
        clips.push_back(clip);
    }
    project->addClips(clips);
}

void saveClipsInChildContext(benchmark::State& state, int clipCount) {
    // The longest task is a maximum over all runs; the two times are sums, divided by the number
    // of runs at the end.
    double longestMergeTask = 0, saveSeconds = 0, writeSeconds = 0;
    int runs = 0;
    size_t mergeTasks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = freshFolder("save");
        auto core = KorvelCoreData::createInDirectory(dir);
        // The static accessors below take no store argument, so the new store has to be the shared
        // one before they are called.
        KorvelCoreData::setSharedInstanceForTesting(core);
        auto main = KorvelCoreData::mainContext();
        auto project = Project::create(main);  // the screens hold the project
        main->save();
        // An empty block on the master's queue waits for the work queued before it, so the write
        // of the bare project does not run into the timed save.
        core->privateMasterManagedObjectContext()->queue()->sync([] {});
        ObjectId projectId = project->objectId();
        auto child = KorvelCoreData::backgroundContext();
        // The child looks the project up by its id to get its own object, as the one above belongs
        // to the main context. The inserts stay unsaved here, outside the timed part.
        child->performAndWait([&] { addClips(child, Project::existingObjectWithId(projectId, child), clipCount); });
        state.ResumeTiming();

        auto start = Clock::now();
        child->performAndWait([&] { child->save(); });
        saveSeconds += std::chrono::duration<double>(Clock::now() - start).count();

        state.PauseTiming();
        // The master's write to the file, which runs on its own queue meanwhile.
        core->privateMasterManagedObjectContext()->queue()->sync([] {});
        // Counted from the same start as the save, so this figure includes it: a save of 30 ms
        // whose write ends 50 ms later adds 30 to one sum and 80 to the other.
        writeSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        // The merge as the main thread runs it: one task at a time.
        while (mainQueueHasTasks()) {
            auto t0 = Clock::now();
            // Running one task per pass times each on its own, and the loop's condition also picks
            // up tasks that a task adds.
            mergeTasks += drainMainQueue(1);
            longestMergeTask = std::max(longestMergeTask, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        // The project here is the main context's object, so its count shows whether the merge
        // arrived; without this check an empty merge would pass as a fast one.
        if (project->clipCount() != size_t(clipCount)) state.SkipWithError("the merge did not bring the clips");
        core->privateMasterManagedObjectContext()->queue()->sync([] {});
        // The contexts and the project are let go before the core, and the folder is removed last,
        // once the master's queue has been drained.
        KorvelCoreData::setSharedInstanceForTesting(nullptr);
        child.reset();
        main.reset();
        project.reset();
        core.reset();
        fs::remove_all(dir);
        ++runs;
        state.ResumeTiming();
    }
    state.counters["save_ms"] = saveSeconds * 1000.0 / std::max(runs, 1);
    state.counters["saved_to_file_ms"] = writeSeconds * 1000.0 / std::max(runs, 1);
    state.counters["longest_main_queue_task_ms"] = longestMergeTask * 1000.0;
    state.counters["merge_tasks"] = double(mergeTasks) / std::max(runs, 1);
    fmt::print("merge of {} clips into the main context: longest main-queue task {:.2f} ms (goal 16) over {:.0f} "
               "tasks a merge\n",
               clipCount, longestMergeTask * 1000.0, double(mergeTasks) / std::max(runs, 1));
}

// Both benchmarks report the same set of counters and differ only in the clip count and the number
// of iterations.
void BM_Save2000ClipsInChildContext(benchmark::State& state) { saveClipsInChildContext(state, 2000); }
void BM_Merge10000ClipsIntoTheMainContext(benchmark::State& state) { saveClipsInChildContext(state, 10000); }
BENCHMARK(BM_Save2000ClipsInChildContext)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Merge10000ClipsIntoTheMainContext)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_OpenStoreOf50ProjectsWith500Clips(benchmark::State& state) {
    auto dir = freshFolder("open");
    {
        // This block builds the store once, untimed, and drops its core at the end, so that the
        // timed loop opens the folder anew.
        auto core = KorvelCoreData::createInDirectory(dir);
        KorvelCoreData::setSharedInstanceForTesting(core);
        for (int p = 0; p < 50; ++p) {
            KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
                auto project = Project::create(ctx);
                project->setProgressState(ProjectProgressImported);
                addClips(ctx, project, 500);
                ctx->save();
            });
        }
        core->saveContextChanges();
        KorvelCoreData::setSharedInstanceForTesting(nullptr);
        RunLoop::runUntilIdle();
    }
    size_t objects = 0;
    for (auto _ : state) {
        // Core and projects are locals of the loop body, so their release counts in the time too.
        auto core = KorvelCoreData::createInDirectory(dir);
        objects = core->persistentStoreCoordinator() ? core->persistentStoreCoordinator()->objectCount() : 0;
        auto projects = Project::fetchAll(core->mainQueueManagedObjectContext());
        benchmark::DoNotOptimize(projects.size());
    }
    // One project, one file and 500 clips of five objects make 2502 a project, 125100 in all. A
    // core without a coordinator gives 0 and fails here as well.
    if (objects != 50 * (1 + 1 + 500 * 5)) state.SkipWithError("the store did not hold every object");
    state.counters["objects"] = double(objects);
    fs::remove_all(dir);
}
BENCHMARK(BM_OpenStoreOf50ProjectsWith500Clips)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OneAttributeMasterWrite(benchmark::State& state) {
    const int clipCount = int(state.range(0));
    auto dir = freshFolder("attribute");
    auto core = KorvelCoreData::createInDirectory(dir);
    KorvelCoreData::setSharedInstanceForTesting(core);
    auto master = core->privateMasterManagedObjectContext();
    ObjectId projectId = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::create(ctx);
        if (clipCount > 0) addClips(ctx, project, clipCount);
        ctx->save();
        projectId = project->objectId();
    });
    // Waits for the setup's write, so that the first timed save does not carry the clips.
    master->queue()->sync([] {});
    // A child outside the stack's save rules, so that the master writes only when timed.
    auto child = std::make_shared<KorvelManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    child->setParentContext(master);
    int64_t step = 0;
    for (auto _ : state) {
        child->performAndWait([&] {
            // The step grows with each pass, so the attribute gets a new value every time and the
            // master has a change to write.
            Project::existingObjectWithId(projectId, child)->setEncodingTime(double(++step));
            child->save();
        });
        auto start = Clock::now();
        master->performAndWait([&] { master->save(); });
        // Only the master's save is reported; the child's change and save before it stay out of
        // the figure.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    child.reset();
    KorvelCoreData::setSharedInstanceForTesting(nullptr);
    RunLoop::runUntilIdle();
    master.reset();
    core.reset();
    fs::remove_all(dir);
}
// With 0 clips the project has no file either, which gives the base cost to compare the larger
// projects with.
BENCHMARK(BM_OneAttributeMasterWrite)
    ->Arg(0)
    ->Arg(2000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
}  // namespace
