// The rip of a generated disc of three title sets (30 s of PAL video each) through the
// import chain: the title sets one after another, as the chain rips one disc, against all
// three at once. From a local file system both read fast; on an optical drive reads side by
// side make the drive seek between the three files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "BenchSupport.h"

#include "Data/KorvelCoreData.h"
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

struct Disc {
    Disc() {
        std::random_device rd;
        root = fs::temp_directory_path() / fmt::format("korvel-ripbench-{}", rd());
        fs::create_directories(root);
        bench::pointDataFoldersAt(root);
        const char* sources[] = {"testsrc2", "smptebars", "testsrc"};
        ::setenv("VIDEO_FORMAT", "PAL", 1);
        drive = root / "DVD";
        for (int i = 0; i < 3; ++i) {
            fs::path clip = root / fmt::format("set{}.mpg", i);
            ok = ChildProcess("/usr/bin/ffmpeg",
                              {"-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                               fmt::format("{}=size=720x576:rate=25:duration=30", sources[i]), "-f", "lavfi", "-i",
                               "sine=duration=30", "-target", "pal-dvd", "-y", "file:" + clip.string()})
                     .run()
                     .succeeded();
            ok =
                ok && ChildProcess("/usr/bin/dvdauthor", {"-o", drive.string(), "-t", clip.string()}).run().succeeded();
            if (!ok) return;
        }
        ok = ChildProcess("/usr/bin/dvdauthor", {"-o", drive.string(), "-T"}).run().succeeded();
    }
    ~Disc() {
        KorvelCoreData::setSharedInstanceForTesting(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root, drive;
    bool ok = false;
};

Disc& disc() {
    static Disc d;
    return d;
}

void BM_RipThreeTitleSets(benchmark::State& state) {
    auto& d = disc();
    if (!d.ok) return state.SkipWithError("could not make the disc");
    const bool serial = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::openFreshProjectStore();
        bool failed = false, done = false;
        NotificationObservations observations;
        observations.add(Notice::PreparationDidError, [&](const Notification&) { failed = true; });
        // The disc's files come from the page cache in every run alike.
        for (const auto& e : fs::directory_iterator(d.drive / "VIDEO_TS")) ChildProcess("/bin/cat", {e.path()}).run();
        state.ResumeTiming();

        auto chain = ImportChain::create();
        chain->setSerialRipsForTesting(serial);
        ObjectId project = ImportChain::createProjectFromSource(1);
        chain->performDvdLoad(project, d.drive.string(), {1, 2, 3}, false, [&] { done = true; });
        RunLoop::runUntil([&] { return done || failed; }, std::chrono::minutes(10));
        if (!done) return state.SkipWithError("the import did not complete");

        state.PauseTiming();
        RunLoop::runUntilIdle();
        chain.reset();
        KorvelCoreData::sharedInstance()->saveContextChanges();
        KorvelCoreData::setSharedInstanceForTesting(nullptr);
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_RipThreeTitleSets)
    ->ArgName("oneAfterAnother")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
