// The cost of importing one 2-minute 1280x720 file (copy into the project, scene scan,
// clips and their publish records) through the import chain, against doing the same work
// with the raw tools by hand: cp, then the same ffmpeg scene-scan command. The chain's
// own work should add little: the goal is within 10 % of the raw tools.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "BenchSupport.h"

#include "Data/KorvelCoreData.h"
#include "Pipeline/Ffmpeg.h"
#include "Pipeline/ImportChain.h"
#include "Platform/ChildProcess.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RunLoop.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/Notifications.h"
#include "Utils/PreferenceController.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// Both benchmarks share one instance, so they work on the same source file. The root holds that
// file, the redirected data folders and the raw copy, and the destructor deletes it as a whole.
struct Workspace {
    Workspace() {
        std::random_device rd;
        root = fs::temp_directory_path() / fmt::format("korvel-importbench-{}", rd());
        fs::create_directories(root / "source");
        bench::pointDataFoldersAt(root);
        video = root / "source" / "game.mpg";
        // Scenes of four lavfi sources, 30 seconds each.
        std::vector<std::string> args{"-nostdin", "-hide_banner", "-v", "error"};
        const char* sources[] = {"testsrc2", "smptehdbars", "rgbtestsrc", "testsrc"};
        for (const char* s : sources)
            args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("{}=size=1280x720:rate=30:duration=30", s)});
        // Joins the four inputs in order into one silent stream: 4 x 30 s = 120 s, 3600 frames at
        // 30 per second, with hard cuts at 30, 60 and 90 s.
        args.insert(args.end(), {"-filter_complex", "[0:v][1:v][2:v][3:v]concat=n=4:v=1:a=0[v]", "-map", "[v]", "-c:v",
                                 "mpeg2video", "-q:v", "4", "-y", "file:" + video.string()});
        ok = ChildProcess("/usr/bin/ffmpeg", args).run().succeeded();
    }
    ~Workspace() {
        // When the import benchmark returns early its store is still installed, so it is dropped
        // here before the root is deleted.
        KorvelCoreData::setSharedInstanceForTesting(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root, video;
    bool ok = false;
};

Workspace& workspace() {
    // Built on the first call, so a run whose filter leaves out both benchmarks generates no
    // video.
    static Workspace w;
    return w;
}

// Average seconds per iteration, left here for the report. A value still at zero means that
// benchmark did not run to its end.
double pipelineSeconds = 0, rawSeconds = 0;

// Prints at process exit, when both benchmarks have had their turn, and only if both left an
// average. For example, 6.3 s against 6.0 s prints a ratio of 1.050, inside the 10 % goal.
struct Report {
    ~Report() {
        if (pipelineSeconds > 0 && rawSeconds > 0)
            fmt::print("import pipeline {:.3f} s, cp + raw ffmpeg scan {:.3f} s, ratio {:.3f}\n", pipelineSeconds,
                       rawSeconds, pipelineSeconds / rawSeconds);
    }
} report;

void BM_ImportOneFileThroughThePipeline(benchmark::State& state) {
    auto& w = workspace();
    if (!w.ok) return state.SkipWithError("could not make the test video");
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::openFreshProjectStore();
        bool failed = false, done = false;
        // Declared after the flags its handler captures by reference, so it is destroyed before
        // them.
        NotificationObservations observations;
        observations.add(Notice::PreparationDidError, [&](const Notification&) { failed = true; });
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        auto owner = ImportChain::create();
        ImportChain& chain = *owner;
        ObjectId project = ImportChain::createProjectFromSource(2);
        chain.performFileDrop(project, {w.video.string()}, [&] { done = true; });
        // Ends on completion, on an error notice or after ten minutes. Only done counts as
        // success, so an error or a timeout without it skips the benchmark.
        RunLoop::runUntil([&] { return done || failed; }, std::chrono::minutes(10));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!done) return state.SkipWithError("the import did not complete");

        state.PauseTiming();
        // Work still queued gets to run while the store is installed; saving and removing the
        // store come after it, off the clock.
        RunLoop::runUntilIdle();
        KorvelCoreData::sharedInstance()->saveContextChanges();
        KorvelCoreData::setSharedInstanceForTesting(nullptr);
        state.ResumeTiming();
    }
    pipelineSeconds = total / double(state.iterations());
}

void BM_CopyAndScanWithTheRawTools(benchmark::State& state) {
    auto& w = workspace();
    if (!w.ok) return state.SkipWithError("could not make the test video");
    const fs::path dest = w.root / "raw";
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        // Clears the previous iteration's copy, so each run writes a new file.
        fs::remove_all(dest, ec);
        fs::create_directories(dest);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        bool copied = ChildProcess("/bin/cp", {w.video.string(), (dest / "game.mpg").string()}).run().succeeded();
        ChildProcess scan(Ffmpeg::ffmpegPath(), Ffmpeg::scanArguments((dest / "game.mpg").string()));
        scan.setWorkingDirectory(dest.string());
        // The scan is started even if the copy failed; both results are checked once the clock has
        // been read.
        bool scanned = scan.run().succeeded();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!copied || !scanned) return state.SkipWithError("the raw tools failed");
    }
    rawSeconds = total / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_ImportOneFileThroughThePipeline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CopyAndScanWithTheRawTools)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
