// One 200 MiB file uploaded through UploadOperation (credentials from the fake video service,
// the digest pre-pass, the signed PUT) to the fake S3 on loopback, against `curl -T` of the
// same file to the same peer, also signed (--aws-sigv4). Prints both throughputs, their
// ratio (goal: the operation at 0.9 of curl or better) and the upload's peak resident memory
// (goal: under 4 MiB above the process's level before the upload). The peer drops the
// bodies after checking their digests, so its memory stays out of the figure.
//
// The same file through the operation to moto over TLS (a real S3 peer that checks the
// signature and the session token), against its anchor from the same run: md5sum of the
// file and then curl's signed PUT with that Content-MD5 (goal: at most 1.05 of the anchor).
// The operation's one-second wait before each transfer runs in virtual time in both upload
// benchmarks, so that neither figure holds it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/PrepareToEncodeStage.h"
#include "Platform/ChildProcess.h"
#include "Platform/Dispatch.h"
#include "Platform/Reachability.h"
#include "Platform/RunLoop.h"
#include "Platform/SigV4.h"
#include "Publish/PublishQueues.h"
#include "Publish/UploadOperation.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/NetworkMonitor.h"
#include "support/FakeS3.h"
#include "support/FakeVideoService.h"
#include "support/MotoServer.h"
#include "support/ServiceTestSupport.h"
#include "support/XdgSandbox.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

constexpr int64_t kBytes = int64_t(200) << 20;

class AlwaysReachable : public Reachability {
public:
    uint32_t currentFlags() override { return ReachabilityFlagReachable; }
    void start(FlagsHandler) override {}
    void stop() override {}
};

long residentKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct UploadWorkspace {
    XdgSandbox sandbox;
    FakeVideoService service;
    FakeS3 s3{service.certificates()};
    fs::path file;
    ObjectId video = 0;
    Dict fakeS3Credentials;  // the service's own, which the fake S3 accepts

    UploadWorkspace() {
        setMainThreadToCurrent();
        NetworkMonitor::setSharedSourceFactory([] { return std::make_unique<AlwaysReachable>(); });
        s3.setKeepBodies(false);
        service.seedStandardData();
        service.withState([&](FakeVideoService::State& s) { fakeS3Credentials = s.storageCredentials; });
        KorvelClient::setSharedInstanceForTesting(makeClientFor(service));
        const fs::path project = ApplicationHelper::applicationFilesDirectory() / "2026_12_19 10_00_00";
        fs::create_directories(project / "Publish");
        KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
            auto p = Project::create(ctx);
            p->setDirectory(project.string());
            auto settings = PublishSettings::create(ctx);
            settings->setTeamId(std::string("t1"));
            p->setPublishSettings(settings);
            auto source = VideoFile::create(ctx);
            source->setProject(p);
            auto clip = VideoClip::create(ctx);
            clip->setFile(source);
            clip->setMarkOut(300);
            p->addClips({clip});
            PrepareToEncodeStage::prepareClip(clip, true, true);
            auto encoded = clip->encodedVideos().at(0);
            encoded->setPublishState(PublishStateMade);
            file = encoded->fileName().value_or("");
            video = encoded->objectId();
            ctx->save();
        });
        RunLoop::runUntil([] { return !mainQueueHasTasks(); }, std::chrono::seconds(10));
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(5);
        std::vector<uint64_t> chunk(1 << 17);
        for (int64_t written = 0; written < kBytes; written += int64_t(chunk.size() * 8)) {
            for (auto& w : chunk) w = rng();
            out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 8));
        }
        auto ctx = KorvelCoreData::mainContext();
        ctx->performAndWait([&] {
            auto v = EncodedVideo::existingObjectWithId(video, ctx);
            v->clip()->project()->publishSettings()->setSchoolId(std::string("s1"));
        });
    }
    // Points the operation's credentials and storage at the fake S3. Each benchmark aims the
    // operation at its own peer, so that none inherits the peer of the one before it.
    void aimAtFakeS3() {
        service.withState([&](FakeVideoService::State& s) { s.storageCredentials = fakeS3Credentials; });
        S3ClientConfig config;
        config.endpoint = *S3Endpoint::parse(s3.endpointURL());
        config.caFile = service.caFile();
        UploadOperation::setClientConfigForTesting(config);
    }
    ~UploadWorkspace() {
        UploadOperation::setClientConfigForTesting(std::nullopt);
        KorvelClient::setSharedInstanceForTesting(nullptr);
    }
};

UploadWorkspace& workspace() {
    static UploadWorkspace w;
    return w;
}

// Makes the video ready for another upload: made, without credentials.
void readyForUpload(const KorvelContextPtr& ctx, ObjectId video) {
    ctx->performAndWait([&] {
        auto v = EncodedVideo::existingObjectWithId(video, ctx);
        v->setPublishState(PublishStateMade);
        v->setUploadInfo(nullptr);
    });
}

// One upload of the video through the operation; the seconds it took. The one-second wait
// before the transfer runs in virtual time: it is not the upload's cost.
double uploadThroughTheOperation(const KorvelContextPtr& ctx, ObjectId video, PublishQueues& queues,
                                 VirtualScheduler& scheduler) {
    auto start = std::chrono::steady_clock::now();
    auto op = UploadOperation::initWithPublishedFile(video, ctx);
    queues.uploadQueue()->addOperation(op);
    RunLoop::runUntil(
        [&] {
            if (scheduler.pendingCount() > 0) scheduler.advance(scheduler.nextDue());
            return op->isFinished();
        },
        std::chrono::minutes(10));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool wasUploaded(const KorvelContextPtr& ctx, ObjectId video) {
    bool uploaded = false;
    ctx->performAndWait(
        [&] { uploaded = EncodedVideo::existingObjectWithId(video, ctx)->publishState() == PublishStateUploaded; });
    return uploaded;
}

double operationSeconds = 0, curlSeconds = 0;
long peakAboveKiB = -1;
long peerPeakAboveKiB = -1;  // the same figure while curl uploads: the in-process peer's share

struct Report {
    ~Report() {
        if (operationSeconds <= 0 || curlSeconds <= 0) return;
        double mib = double(kBytes) / 1048576.0;
        fmt::print("upload operation {:.1f} MiB/s, curl -T {:.1f} MiB/s, ratio {:.3f}; peak resident during the "
                   "upload {} KiB above the level before it ({} KiB of it while curl uploads: the in-process "
                   "peer's share)\n",
                   mib / operationSeconds, mib / curlSeconds, curlSeconds / operationSeconds, peakAboveKiB,
                   peerPeakAboveKiB);
    }
} report;

void BM_UploadThroughTheOperation(benchmark::State& state) {
    auto& w = workspace();
    w.aimAtFakeS3();
    auto scheduler = std::make_shared<VirtualScheduler>();
    Scheduler::setSharedInstanceForTesting(scheduler);
    auto queues = std::make_shared<PublishQueues>();
    PublishQueues::setSharedInstanceForTesting(queues);
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto ctx = KorvelCoreData::mainContext();
        readyForUpload(ctx, w.video);
        long before = residentKiB("VmRSS:");
        resetPeakResident();
        state.ResumeTiming();
        total += uploadThroughTheOperation(ctx, w.video, *queues, *scheduler);
        state.PauseTiming();
        // The smallest growth over the iterations: the first one also touches memory that
        // every later upload reuses (the peer's buffers, the client's connection pool).
        long growth = residentKiB("VmHWM:") - before;
        peakAboveKiB = peakAboveKiB < 0 ? growth : std::min(peakAboveKiB, growth);
        if (!wasUploaded(ctx, w.video)) return state.SkipWithError("the upload failed");
        state.ResumeTiming();
    }
    PublishQueues::setSharedInstanceForTesting(nullptr);
    Scheduler::setSharedInstanceForTesting(nullptr);
    operationSeconds = total / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_UploadWithCurl(benchmark::State& state) {
    auto& w = workspace();
    double total = 0;
    for (auto _ : state) {
        long before = residentKiB("VmRSS:");
        resetPeakResident();
        auto start = std::chrono::steady_clock::now();
        auto r = ChildProcess("/usr/bin/curl",
                              {"-sS", "--fail", "-T", w.file.string(), "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                               "AKIAFAKE:fake-secret", "-H", "x-amz-security-token: fake-session-token", "-H",
                               "x-amz-acl: public-read", "--cacert", w.service.caFile().string(),
                               w.s3.endpointURL() + "/korvel-test-bucket/curl.mp4"})
                     .run();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long growth = residentKiB("VmHWM:") - before;
        peerPeakAboveKiB = peerPeakAboveKiB < 0 ? growth : std::min(peerPeakAboveKiB, growth);
        if (!r.succeeded()) return state.SkipWithError(("curl failed: " + r.standardError).c_str());
    }
    curlSeconds = total / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

// ---- Against moto ----

constexpr const char* kMotoBucket = "korvel-bench-bucket";

struct MotoWorkspace {
    std::unique_ptr<MotoServer> moto;
    MotoServer::Credentials credentials;
    std::string key;

    MotoWorkspace() {
        auto& w = workspace();
        if (!MotoServer::installed()) return;
        moto = std::make_unique<MotoServer>(w.service.certificates());
        if (!moto->running()) return;
        credentials = moto->prepare(kMotoBucket);
        key = fs::path(w.file).filename().string();
    }
    bool ready() const { return moto && moto->running() && !credentials.accessKey.empty(); }
    // Points the operation's credentials and storage at moto.
    void aimTheOperation() const {
        auto& w = workspace();
        w.service.withState([&](FakeVideoService::State& s) {
            s.storageCredentials = Dict{{"accessKey", credentials.accessKey},
                                        {"secretKey", credentials.secretKey},
                                        {"sessionToken", credentials.sessionToken},
                                        {"destinationBucket", kMotoBucket},
                                        {"contentServerId", 7}};
        });
        S3ClientConfig config;
        config.endpoint = *S3Endpoint::parse(moto->endpointURL());
        config.caFile = w.service.caFile();
        UploadOperation::setClientConfigForTesting(config);
    }
};

MotoWorkspace& motoWorkspace() {
    static MotoWorkspace m;
    return m;
}

double motoOperationSeconds = 0, motoAnchorSeconds = 0;

struct MotoReport {
    ~MotoReport() {
        if (motoOperationSeconds <= 0 || motoAnchorSeconds <= 0) return;
        double mib = double(kBytes) / 1048576.0;
        fmt::print("to moto over TLS: upload operation {:.1f} MiB/s ({:.3f} s), md5sum + curl PUT {:.1f} MiB/s "
                   "({:.3f} s), ratio {:.3f} (goal: at most 1.05; the one-second wait left out of both)\n",
                   mib / motoOperationSeconds, motoOperationSeconds, mib / motoAnchorSeconds, motoAnchorSeconds,
                   motoOperationSeconds / motoAnchorSeconds);
    }
} motoReport;

// Decodes the hex digest md5sum prints into the Base64 that Content-MD5 carries.
std::string hexToBase64(const std::string& hex) {
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return Digest::base64(raw);
}

void BM_Md5sumAndCurlPutToMoto(benchmark::State& state) {
    auto& w = workspace();
    auto& m = motoWorkspace();
    if (!m.ready()) return state.SkipWithError("moto_server is not installed or did not start");
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto sum = ChildProcess("/usr/bin/md5sum", {w.file.string()}).run();
        if (!sum.succeeded() || sum.standardOutput.size() < 32) return state.SkipWithError("md5sum failed");
        auto r = ChildProcess("/usr/bin/curl",
                              {"-sS", "--fail", "-T", w.file.string(), "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                               m.credentials.accessKey + ":" + m.credentials.secretKey, "-H",
                               "x-amz-security-token: " + m.credentials.sessionToken, "-H",
                               // As the operation sends it: TLS guards the body, Content-MD5 checks it.
                               "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-H", "x-amz-acl: public-read", "-H",
                               "Content-MD5: " + hexToBase64(sum.standardOutput.substr(0, 32)), "-H",
                               "Content-Type: video/mp4", "--cacert", w.service.caFile().string(),
                               m.moto->endpointURL() + "/" + kMotoBucket + "/curl-" + m.key})
                     .run();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r.succeeded()) return state.SkipWithError(("curl failed: " + r.standardError).c_str());
    }
    motoAnchorSeconds = total / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_UploadToMotoThroughTheOperation(benchmark::State& state) {
    auto& w = workspace();
    auto& m = motoWorkspace();
    if (!m.ready()) return state.SkipWithError("moto_server is not installed or did not start");
    m.aimTheOperation();
    auto scheduler = std::make_shared<VirtualScheduler>();
    Scheduler::setSharedInstanceForTesting(scheduler);
    auto queues = std::make_shared<PublishQueues>();
    PublishQueues::setSharedInstanceForTesting(queues);
    auto ctx = KorvelCoreData::mainContext();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        readyForUpload(ctx, w.video);
        state.ResumeTiming();
        total += uploadThroughTheOperation(ctx, w.video, *queues, *scheduler);
        if (!wasUploaded(ctx, w.video)) return state.SkipWithError("the upload to moto failed");
    }
    PublishQueues::setSharedInstanceForTesting(nullptr);
    Scheduler::setSharedInstanceForTesting(nullptr);
    motoOperationSeconds = total / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

}  // namespace

// The anchor first, so that moto's own first-request costs fall on it.
BENCHMARK(BM_Md5sumAndCurlPutToMoto)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadToMotoThroughTheOperation)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// curl first, so that the peer's own buffers are already touched when the operation runs.
BENCHMARK(BM_UploadWithCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadThroughTheOperation)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
