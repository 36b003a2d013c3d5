// The cost of encoding one 60-second 1280x720 clip through EncodeOperation (store lookups,
// the two ffmpeg passes, qt-faststart, the output checks and the save) against the same two
// ffmpeg passes and qt-faststart run by hand. The operation's own work should add little:
// the goal is within 5 % of the raw tools. Both wall time and CPU time (the process and its
// children) are printed: on a loaded machine the wall times wander by more than the goal.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "BenchSupport.h"

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/Ffmpeg.h"
#include "Pipeline/PrepareToEncodeStage.h"
#include "Platform/ChildProcess.h"
#include "Platform/RunLoop.h"
#include "Publish/EncodeOperation.h"
#include "Publish/FfmpegEncoder.h"
#include "Publish/PublishQueues.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"
#include "VideoInfo/DefaultVideoFileInfo.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

struct EncodeWorkspace {
    EncodeWorkspace() {
        std::random_device rd;
        root = fs::temp_directory_path() / fmt::format("korvel-encodebench-{}", rd());
        fs::create_directories(root / "source");
        video = root / "source" / "game.mp4";
        ok = ChildProcess("/usr/bin/ffmpeg", {"-nostdin",
                                              "-hide_banner",
                                              "-v",
                                              "error",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "testsrc2=size=1280x720:rate=30000/1001:duration=60",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "sine=frequency=440:sample_rate=48000:duration=60",
                                              "-c:v",
                                              "libx264",
                                              "-preset",
                                              "ultrafast",
                                              "-pix_fmt",
                                              "yuv420p",
                                              "-c:a",
                                              "aac",
                                              "-shortest",
                                              "-y",
                                              "file:" + video.string()})
                 .run()
                 .succeeded();
    }
    ~EncodeWorkspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The data folders point here while a benchmark of this file runs.
    void enter() const {
        bench::pointDataFoldersAt(root);
        PreferenceController::setPublishHD(true);
    }
    fs::path root, video;
    bool ok = false;
};

EncodeWorkspace& workspace() {
    static EncodeWorkspace w;
    return w;
}

double operationSeconds = 0, rawSeconds = 0;
double operationCpu = 0, rawCpu = 0;

// CPU seconds (user and system) this process and its reaped children have used so far: a
// measure that the load of a shared machine does not stretch as it stretches wall time.
double cpuSecondsSoFar() {
    auto seconds = [](const struct rusage& u) {
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    struct rusage self {
    }, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

struct Report {
    ~Report() {
        if (operationSeconds > 0 && rawSeconds > 0)
            fmt::print("encode operation {:.3f} s, raw ffmpeg passes + qt-faststart {:.3f} s, ratio {:.3f}; "
                       "CPU {:.3f} s against {:.3f} s, ratio {:.3f}\n",
                       operationSeconds, rawSeconds, operationSeconds / rawSeconds, operationCpu, rawCpu,
                       rawCpu > 0 ? operationCpu / rawCpu : 0.0);
    }
} report;

// A project with one whole-file clip of the source, prepared for publishing in HD.
ObjectId prepareClip(const fs::path& projectFolder, const fs::path& source) {
    DefaultVideoFileInfo info;
    info.readFile(source.string());
    ObjectId video = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::create(ctx);
        project->setDirectory(projectFolder.string());
        auto file = VideoFile::create(ctx);
        file->loadFrom(info);
        file->setProject(project);
        auto clip = VideoClip::create(ctx);
        clip->setFile(file);
        clip->setIsFullFile(true);
        clip->setMarkOut(file->duration());
        project->addClips({clip});
        PrepareToEncodeStage::prepareClip(clip, true, true);
        ctx->save();
        video = clip->encodedVideos().at(0)->objectId();
    });
    return video;
}

// One encode through the operation, on a fresh store and project; its wall time.
std::optional<double> encodeThroughTheOperation(const EncodeWorkspace& w) {
    const fs::path app = ApplicationHelper::applicationFilesDirectory();
    std::error_code ec;
    fs::remove_all(app, ec);
    fs::create_directories(app / "2026_12_19 10_00_00");
    KorvelCoreData::setSharedInstanceForTesting(KorvelCoreData::createInDirectory(app));
    auto queues = std::make_shared<PublishQueues>();
    PublishQueues::setSharedInstanceForTesting(queues);
    ObjectId video = prepareClip(app / "2026_12_19 10_00_00", w.video);

    auto start = std::chrono::steady_clock::now();
    auto op = EncodeOperation::create(video);
    queues->encodeQueue()->addOperation(op);
    op->waitUntilFinished();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    RunLoop::runUntilIdle();
    bool made = false;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        auto v = EncodedVideo::existingObjectWithId(video, ctx);
        made = v && v->publishState() == PublishStateMade;
    });
    KorvelCoreData::sharedInstance()->saveContextChanges();
    KorvelCoreData::setSharedInstanceForTesting(nullptr);
    PublishQueues::setSharedInstanceForTesting(nullptr);
    if (!made) return std::nullopt;
    return seconds;
}

// The same two passes and qt-faststart run by hand; their wall time.
std::optional<double> encodeWithTheRawTools(const EncodeWorkspace& w) {
    const fs::path dest = w.root / "raw";
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directories(dest);
    DefaultVideoFileInfo info;
    info.readFile(w.video.string());
    EncodeJob job{w.video.string(), 0, info.duration(), true, true, EncodedVideoQualityHigh, std::nullopt};
    const auto passOne = FfmpegEncoder::passOneArguments(job, 1280, 720);
    const auto passTwo = FfmpegEncoder::passTwoArguments(passOne, (dest / "encoding.mp4").string());
    const std::vector<std::string> environment = {"FFMPEG_DATADIR=" + FfmpegEncoder::presetDirectory()};

    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (const auto* args : {&passOne, &passTwo}) {
        ChildProcess pass(Ffmpeg::ffmpegPath(), *args);
        pass.setWorkingDirectory(dest.string());
        pass.setEnvironment(environment);
        pass.setStandardErrorHandler([](std::string_view) {});
        ok = ok && pass.run().succeeded();
    }
    ok = ok && ChildProcess(Ffmpeg::qtFaststartPath(), {(dest / "encoding.mp4").string(), (dest / "out.mp4").string()})
                   .run()
                   .succeeded();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) return std::nullopt;
    return seconds;
}

// Both ways in every iteration, in alternating order, so that the load of a shared machine
// falls on both alike; the time reported is the operation's.
void BM_EncodeOperationAgainstTheRawTools(benchmark::State& state) {
    auto& w = workspace();
    if (!w.ok) return state.SkipWithError("could not make the test video");
    w.enter();
    double operationTotal = 0, rawTotal = 0, operationCpuTotal = 0, rawCpuTotal = 0;
    int iteration = 0;
    for (auto _ : state) {
        std::optional<double> op, raw;
        auto timedOperation = [&] {
            const double before = cpuSecondsSoFar();
            op = encodeThroughTheOperation(w);
            operationCpuTotal += cpuSecondsSoFar() - before;
        };
        auto timedRaw = [&] {
            const double before = cpuSecondsSoFar();
            raw = encodeWithTheRawTools(w);
            rawCpuTotal += cpuSecondsSoFar() - before;
        };
        if (iteration++ % 2 == 0) {
            timedOperation();
            timedRaw();
        } else {
            timedRaw();
            timedOperation();
        }
        if (!op) return state.SkipWithError("the encode operation failed");
        if (!raw) return state.SkipWithError("the raw tools failed");
        operationTotal += *op;
        rawTotal += *raw;
        state.SetIterationTime(*op);
    }
    operationSeconds = operationTotal / double(state.iterations());
    rawSeconds = rawTotal / double(state.iterations());
    operationCpu = operationCpuTotal / double(state.iterations());
    rawCpu = rawCpuTotal / double(state.iterations());
    state.counters["raw_s"] = rawSeconds;
    state.counters["cpu_ratio"] = rawCpu > 0 ? operationCpu / rawCpu : 0.0;
    state.counters["ratio"] = operationSeconds / rawSeconds;
}

}  // namespace

BENCHMARK(BM_EncodeOperationAgainstTheRawTools)->Unit(benchmark::kMillisecond)->Iterations(4)->UseManualTime();
