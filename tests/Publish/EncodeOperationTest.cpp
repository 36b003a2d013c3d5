// The encode operation with real ffmpeg and qt-faststart runs on short clips made at test
// time, and with stand-in tools where a fault has to be forced (a silent or killed ffmpeg,
// a qt-faststart that writes nothing).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Platform/RunLoop.h"
#include "Publish/EncodeOperation.h"
#include "Publish/PublishFiles.h"
#include "Publish/PublishHarness.h"
#include "Utils/Notifications.h"
#include "Utils/PreferenceController.h"
#include "VideoInfo/MediaInfoSource.h"
#include "support/MediaFixtures.h"

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

struct MediaFacts {
    std::string format, profile;
    int width = 0, height = 0;
    double seconds = 0;
    double videoKbps = 0;
    bool audio = false;
};

MediaFacts readFacts(const std::string& path) {
    MediaInfoLibrary lib;
    MediaFacts f;
    if (!lib.open(path)) return f;
    f.format = lib.get(MediaStreamKind::Video, "Format");
    f.profile = lib.get(MediaStreamKind::Video, "Format_Profile");
    f.width = std::atoi(lib.get(MediaStreamKind::Video, "Width").c_str());
    f.height = std::atoi(lib.get(MediaStreamKind::Video, "Height").c_str());
    f.seconds = std::atof(lib.get(MediaStreamKind::Video, "Duration").c_str()) / 1000.0;
    f.videoKbps = std::atof(lib.get(MediaStreamKind::Video, "BitRate").c_str()) / 1000.0;
    f.audio = lib.count(MediaStreamKind::Audio) > 0;
    return f;
}

// The first top-level box types of a file.
std::vector<std::string> boxTypes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> types;
    uint64_t offset = 0;
    const uint64_t size = fs::file_size(path);
    while (offset + 8 <= size && types.size() < 8) {
        unsigned char h[8];
        in.seekg(std::streamoff(offset));
        in.read(reinterpret_cast<char*>(h), 8);
        uint64_t s = (uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        types.emplace_back(reinterpret_cast<char*>(h + 4), 4);
        if (s < 8) break;
        offset += s;
    }
    return types;
}

size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
    return size_t(std::find(v.begin(), v.end(), s) - v.begin());
}

// No pass log folder, no temporary or partial file is left in the publish folder.
void expectNoScratch(const PublishHarness& h, bool temporaryAllowed) {
    for (const auto& name : h.publishFolderNames()) {
        EXPECT_EQ(name.find(".encode-"), std::string::npos) << name;
        EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
        EXPECT_EQ(name.find("ffmpeg2pass"), std::string::npos) << name;
        if (!temporaryAllowed) EXPECT_NE(name, EncodeOperation::kTemporaryName);
    }
}

struct EncodeCase {
    const char* name;
    int source;              // 0 interlaced with audio, 1 progressive HD without audio, 2 4:3 with audio
    double markIn, markOut;  // markOut < 0: the whole file
    bool publishHD;
    int width, height, kbps;
    bool audio;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeRuns : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeRuns, MakesAFastStartBaselineMp4OfTheSpan) {
    const auto& c = GetParam();
    const auto& sources = publishSources();
    const std::string source = c.source == 0   ? sources.interlacedWithAudio
                               : c.source == 1 ? sources.progressiveHd
                                               : sources.standard43;
    PublishHarness h;
    PreferenceController::setPublishHD(c.publishHD);
    auto clip = h.addClip(source, c.markIn, c.markOut, c.publishHD, true);
    // The run folder of an encode that was killed: the next encode in the folder removes it.
    fs::create_directories(h.publishFolder() / ".encode-Kil1ed");
    MediaWriteFile((h.publishFolder() / ".encode-Kil1ed" / "ffmpeg2pass-0.log").string(), {'l', 'o', 'g'});
    auto op = EncodeOperation::create(clip.video);
    h.run(op, h.queues()->encodeQueue());

    ASSERT_EQ(h.publishState(clip.video), PublishStateMade);
    const std::string out = h.fileName(clip.video);
    ASSERT_TRUE(fs::is_regular_file(out)) << out;
    EXPECT_EQ(h.fileSize(clip.video), int64_t(fs::file_size(out)));
    auto boxes = boxTypes(out);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.front(), "ftyp");
    EXPECT_LT(indexOf(boxes, "moov"), indexOf(boxes, "mdat"));

    MediaFacts facts = readFacts(out);
    EXPECT_EQ(facts.format, "AVC");
    EXPECT_NE(facts.profile.find("Baseline"), std::string::npos) << facts.profile;
    EXPECT_EQ(facts.width, c.width);
    EXPECT_EQ(facts.height, c.height);
    EXPECT_EQ(facts.audio, c.audio);
    const double span = c.markOut < 0 ? readFacts(source).seconds : c.markOut - c.markIn;
    EXPECT_NEAR(facts.seconds, span, 1.0 / 29.97 + 1e-3);
    // Two-pass rate control aims at the bit rate; short test patterns land near or under it.
    EXPECT_GT(facts.videoKbps, 0.2 * c.kbps);
    EXPECT_LT(facts.videoKbps, 1.5 * c.kbps);

    // Progress from the encoder carries the clip, climbs, stays below 1; then the
    // operation's 1.0 and the completion, in that order.
    auto entries = h.notices().entries();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries.back().name, Notice::ClipEncodingDidComplete);
    EXPECT_EQ(entries[entries.size() - 2].progress, 1.0);
    double last = 0;
    for (size_t i = 0; i + 2 < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, Notice::ClipEncodingProgress);
        EXPECT_TRUE(entries[i].hasClipId);
        EXPECT_GE(entries[i].progress, last - 1e-9);
        EXPECT_LT(entries[i].progress, 1.0);
        last = entries[i].progress;
    }
    EXPECT_EQ(h.notices().count(Notice::ClipDidErrorEncoding), 0u);
    EXPECT_TRUE(h.log().contains("Message=VideoEncoded,Details=[File="));
    EXPECT_TRUE(h.log().contains("Order=1]"));
    expectNoScratch(h, true);
    // The temporary encode stays until the next encode in the folder.
    EXPECT_TRUE(fs::exists(h.publishFolder() / EncodeOperation::kTemporaryName));
    double encodingTime = 0;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        encodingTime = Project::existingObjectWithId(h.projectId(), ctx)->encodingTime();
    });
    EXPECT_GT(encodingTime, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Publish, EncodeRuns,
    ::testing::Values(EncodeCase{"interlacedWideWithAudio", 0, 0, -1, false, 852, 480, 1100, true},
                      EncodeCase{"hdSpanInTheMiddle", 1, 0.6, 1.6, true, 1280, 720, 3000, false},
                      EncodeCase{"hdTurnedOffBecomesStandard", 1, 0.2, 1.4, false, 852, 480, 1100, false},
                      EncodeCase{"fourByThreeSpanPastOneSecond", 2, 1.2, 2.0, true, 640, 480, 1100, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A span shorter than a frame still encodes one frame, never an empty or refused run.
TEST(EncodeOperation, EmptySpanEncodesOneFrame) {
    PublishHarness h;
    auto clip = h.addClip(publishSources().interlacedWithAudio, 0.5, 0.5);
    h.run(EncodeOperation::create(clip.video), h.queues()->encodeQueue());
    ASSERT_EQ(h.publishState(clip.video), PublishStateMade);
    EXPECT_TRUE(isFastStartMp4(h.fileName(clip.video)));
    EXPECT_EQ(h.notices().count(Notice::ClipDidErrorEncoding), 0u);
}

// The encoder's silence timer is still pending when the encode is done; it keeps neither the
// scheduler nor the encoder alive once their owners let go.
TEST(EncodeOperation, PendingTimersKeepNothingAlive) {
    std::weak_ptr<VirtualScheduler> scheduler;
    {
        PublishHarness h;
        scheduler = h.scheduler();
        auto clip = h.addClip(publishSources().interlacedWithAudio, 0.5, 0.5);
        h.run(EncodeOperation::create(clip.video), h.queues()->encodeQueue());
        ASSERT_EQ(h.publishState(clip.video), PublishStateMade);
        ASSERT_GT(h.scheduler()->pendingCount(), 0u);
    }
    EXPECT_TRUE(scheduler.expired());
}

// The HD preference turned off after the clip was prepared in HD: the record changes to the
// standard quality (and the frame to 852x480, checked above).
TEST(EncodeOperation, QualityFollowsThePreferenceAtRunTime) {
    PublishHarness h;
    PreferenceController::setPublishHD(false);
    auto clip = h.addClip(publishSources().progressiveHd, 0, 0.5, /*publishHD*/ true, false);
    int before = 0, after = 0;
    KorvelCoreData::executeReadOnlyOperation(
        [&](const KorvelContextPtr& ctx) { before = EncodedVideo::existingObjectWithId(clip.video, ctx)->quality(); });
    h.run(EncodeOperation::create(clip.video), h.queues()->encodeQueue());
    KorvelCoreData::executeReadOnlyOperation(
        [&](const KorvelContextPtr& ctx) { after = EncodedVideo::existingObjectWithId(clip.video, ctx)->quality(); });
    EXPECT_EQ(before, EncodedVideoQualityHigh);
    EXPECT_EQ(after, EncodedVideoQualityStandard);
}

// Failures found before or by the tools: each logs, posts the error, and queues a copy 15 s
// later; no earlier output stays standing as the result.
struct FailureCase {
    const char* name;
    std::string mode;  // stand-in tools' mode
    double markIn, markOut;
    bool removeSource;
    const char* logged;  // the Error message of the log
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EncodeFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EncodeFailures, TakeTheFailurePathAndLeaveNothingBehind) {
    const auto& c = GetParam();
    FakeTools tools;
    tools.setMode(c.mode);
    PublishHarness h;
    MediaTempDir media("korvel-encode-src");
    const std::string source = media / "source.mpg";
    fs::copy_file(publishSources().interlacedWithAudio, source);
    auto clip = h.addClip(source, c.markIn, c.markOut);
    // A stale output of an earlier run of the same record.
    fs::create_directories(h.publishFolder());
    const std::string out = h.fileName(clip.video);
    MediaWriteFile(out, {'o', 'l', 'd'});
    MediaWriteFile((h.publishFolder() / EncodeOperation::kTemporaryName).string(), {'o', 'l', 'd'});
    if (c.removeSource) fs::remove(source);

    auto op = EncodeOperation::create(clip.video);
    h.run(op, h.queues()->encodeQueue());

    EXPECT_EQ(h.publishState(clip.video), PublishStateToBeMade);
    EXPECT_FALSE(fs::exists(out)) << "an earlier run's file never stands as the result";
    expectNoScratch(h, false);
    EXPECT_EQ(h.notices().count(Notice::ClipDidErrorEncoding), 1u);
    EXPECT_EQ(h.notices().count(Notice::ClipEncodingDidComplete), 0u);
    EXPECT_TRUE(h.log().contains(std::string("Message=") + c.logged)) << c.logged;
    auto waiting = h.queues()->waitingCopies();
    ASSERT_EQ(waiting.size(), 1u);
    auto copy = std::dynamic_pointer_cast<EncodeOperation>(waiting.front());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->videoId(), clip.video);
    // The retry's progress notice: back to 0 with the clip's duration.
    auto entries = h.notices().entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const auto& e) { return e.progress == 0 && e.clipDuration > 0 && !e.hasClipId; }));
    // The copy joins the encode queue 15 s later (and fails again the same way).
    copy->cancel();
    h.advance(15.0);
    copy->waitUntilFinished();
    EXPECT_EQ(copy->queue(), h.queues()->encodeQueue());
}

INSTANTIATE_TEST_SUITE_P(
    Publish, EncodeFailures,
    ::testing::Values(FailureCase{"faststartExitsZeroWithoutOutput", "faststart-noop", 0.2, 1.2, false, "FastStart"},
                      FailureCase{"ffmpegKilledInPassTwo", "kill-2", 0.2, 1.2, false, "FFmpegEncoder"},
                      FailureCase{"missingSource", "", 0.2, 1.2, true, "Encoding"},
                      FailureCase{"startPastTheEnd", "", 5.0, 6.0, false, "Encoding"}),
    [](const auto& info) { return std::string(info.param.name); });

// A cancel during either pass: the child goes, nothing is posted, nothing is queued, the
// record keeps its state and no pass log or partial output remains.
class EncodeCancel : public ::testing::TestWithParam<int> {};

TEST_P(EncodeCancel, DuringAPass) {
    FakeTools tools;
    tools.setMode("hang-" + std::to_string(GetParam()));
    PublishHarness h;
    auto clip = h.addClip(publishSources().interlacedWithAudio, 0.2, 1.2);
    auto op = EncodeOperation::create(clip.video);
    h.queues()->encodeQueue()->addOperation(op);
    ASSERT_TRUE(tools.waitUntilReached());
    op->cancel();
    op->waitUntilFinished();
    h.store().settle();
    RunLoop::runUntilIdle();

    EXPECT_EQ(h.publishState(clip.video), PublishStateToBeMade);
    EXPECT_EQ(h.notices().count(Notice::ClipDidErrorEncoding), 0u);
    EXPECT_EQ(h.notices().count(Notice::ClipEncodingDidComplete), 0u);
    EXPECT_TRUE(h.queues()->waitingCopies().empty());
    EXPECT_FALSE(fs::exists(h.fileName(clip.video)));
    expectNoScratch(h, false);
}

INSTANTIATE_TEST_SUITE_P(Publish, EncodeCancel, ::testing::Values(1, 2), [](const auto& info) {
    return info.param == 1 ? std::string("passOne") : std::string("passTwo");
});

// An ffmpeg that writes nothing for 120 s is stopped and the run fails (and is retried).
TEST(EncodeOperation, SilentEncoderIsStopped) {
    FakeTools tools;
    tools.setMode("hang-1");
    PublishHarness h;
    auto clip = h.addClip(publishSources().interlacedWithAudio, 0.2, 1.2);
    auto op = EncodeOperation::create(clip.video);
    h.queues()->encodeQueue()->addOperation(op);
    ASSERT_TRUE(tools.waitUntilReached());
    h.scheduler()->advanceSeconds(119);
    EXPECT_FALSE(op->isFinished());
    h.scheduler()->advanceSeconds(2);
    op->waitUntilFinished();
    h.store().settle();
    RunLoop::runUntilIdle();
    EXPECT_EQ(h.notices().count(Notice::ClipDidErrorEncoding), 1u);
    EXPECT_EQ(h.queues()->waitingCopies().size(), 1u);
    EXPECT_TRUE(h.log().contains("without output"));
    expectNoScratch(h, false);
}

// A record whose clip left the project, or a project whose folder is gone, ends the
// operation silently; the project's folder is never made again.
TEST(EncodeOperation, GoneProjectCancelsSilently) {
    PublishHarness h;
    auto clip = h.addClip(publishSources().interlacedWithAudio, 0.2, 1.2);
    fs::remove_all(h.projectFolder());
    auto op = EncodeOperation::create(clip.video);
    h.run(op, h.queues()->encodeQueue());
    EXPECT_TRUE(op->isCancelled());
    EXPECT_FALSE(fs::exists(h.projectFolder()));
    EXPECT_EQ(h.notices().count(Notice::ClipDidErrorEncoding), 0u);
    EXPECT_TRUE(h.queues()->waitingCopies().empty());

    auto removed = h.addClip(publishSources().interlacedWithAudio, 0.2, 1.2);
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto c = VideoClip::existingObjectWithId(removed.clip, ctx);
        Project::existingObjectWithId(h.projectId(), ctx)->setClips({});
        ctx->save();
        (void)c;
    });
    h.store().settle();
    auto second = EncodeOperation::create(removed.video);
    h.run(second, h.queues()->encodeQueue());
    EXPECT_TRUE(second->isCancelled());
}

// While the review screen plays, a waiting operation is not ready; a pause lets it start.
TEST(EncodeOperation, WaitsWhileAClipPlays) {
    PublishHarness h;
    auto op = EncodeOperation::create(12345);
    EXPECT_TRUE(op->isReady());
    NotificationCenter::defaultCenter().post(Notice::ClipDidPlay);
    EXPECT_FALSE(op->isReady());
    NotificationCenter::defaultCenter().post(Notice::ClipDidPlay);
    EXPECT_FALSE(op->isReady());
    NotificationCenter::defaultCenter().post(Notice::ClipDidPause);
    EXPECT_TRUE(op->isReady());
    NotificationCenter::defaultCenter().post(Notice::ClipDidPlay);
    // Held back in the queue until the pause.
    h.queues()->encodeQueue()->addOperation(op);
    EXPECT_FALSE(op->isExecuting());
    EXPECT_FALSE(op->isFinished());
    NotificationCenter::defaultCenter().post(Notice::ClipDidPause);
    op->waitUntilFinished();
    // The record does not exist: the operation cancelled itself.
    EXPECT_TRUE(op->isCancelled());
    // A cancelled operation is ready whatever plays, and cancel works with no encoder yet.
    auto other = EncodeOperation::create(1);
    NotificationCenter::defaultCenter().post(Notice::ClipDidPlay);
    other->cancel();
    EXPECT_TRUE(other->isReady());
    NotificationCenter::defaultCenter().post(Notice::ClipDidPause);
}

}  // namespace
