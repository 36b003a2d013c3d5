// The thumbnail operation with real ffmpeg stills of short clips made at test time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Data/KorvelCoreData.h"
#include "Data/Thumbnail.h"
#include "Platform/RunLoop.h"
#include "Publish/PublishHarness.h"
#include "Publish/ThumbnailOperation.h"
#include "support/MediaFixtures.h"

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

// Width and height from a JPEG's start-of-frame segment.
std::pair<int, int> jpegSize(const std::string& path) {
    auto bytes = MediaReadFile(path);
    for (size_t i = 2; i + 9 < bytes.size();) {
        if (bytes[i] != 0xFF) return {0, 0};
        uint8_t marker = bytes[i + 1];
        size_t length = (size_t(bytes[i + 2]) << 8) | bytes[i + 3];
        if (marker >= 0xC0 && marker <= 0xC3)
            return {(bytes[i + 7] << 8) | bytes[i + 8], (bytes[i + 5] << 8) | bytes[i + 6]};
        i += 2 + length;
    }
    return {0, 0};
}

// The diagnostic files a failed still left in a temporary folder.
std::vector<fs::path> diagnostics(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("ffmpeg_", 0) == 0) out.push_back(e.path());
    return out;
}

// TMPDIR pointed at a private folder for the test.
struct ScopedTempDir {
    MediaTempDir dir{"korvel-thumb-tmp"};
    std::string saved;
    bool had = false;
    ScopedTempDir() {
        if (const char* v = std::getenv("TMPDIR")) had = true, saved = v;
        ::setenv("TMPDIR", dir.path().c_str(), 1);
    }
    ~ScopedTempDir() {
        if (had)
            ::setenv("TMPDIR", saved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

TEST(ThumbnailOperation, BothSizesAtTheAlignedTime) {
    PublishHarness h;
    auto clip = h.addClip(publishSources().interlacedWithAudio, 0.2, 1.8);
    const double middle = 0.2 + 0.5 * 1.6;  // 1.0 s, aligned down to 15 frames at 29.97 fps
    const int sizes[2][2] = {{64, 48}, {320, 240}};
    for (size_t i = 0; i < 2; ++i) {
        auto op = ThumbnailOperation::create(clip.thumbnails[i], middle);
        h.run(op, h.queues()->thumbnailQueue());
        EXPECT_NEAR(op->thumbTime(), 15.0 / 29.97, 1e-6);
        EXPECT_EQ(h.publishState(clip.thumbnails[i]), PublishStateMade);
        const std::string out = h.fileName(clip.thumbnails[i]);
        ASSERT_TRUE(fs::is_regular_file(out)) << out;
        auto [w, hgt] = jpegSize(out);
        EXPECT_EQ(w, sizes[i][0]);
        EXPECT_EQ(hgt, sizes[i][1]);
    }
    EXPECT_NE(h.fileName(clip.thumbnails[1]).find("_L.jpg"), std::string::npos);
    EXPECT_TRUE(h.log().contains("Message=ThumbnailGeneration,Details=[Input="));
    for (const auto& name : h.publishFolderNames()) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

// A time past the end: ffmpeg exits 0 without a file; an earlier run's file is not taken
// for this run's, and the thumbnail is given up.
TEST(ThumbnailOperation, StillPastTheEndIsGivenUp) {
    PublishHarness h;
    auto clip = h.addClip(publishSources().interlacedWithAudio, 0.2, 1.8);
    fs::create_directories(h.publishFolder());
    const std::string out = h.fileName(clip.thumbnails[0]);
    MediaWriteFile(out, {0xFF, 0xD8, 0xFF, 0xE0});
    auto op = ThumbnailOperation::create(clip.thumbnails[0], 30.0);
    h.run(op, h.queues()->thumbnailQueue());
    EXPECT_EQ(h.publishState(clip.thumbnails[0]), PublishStateGivenUp);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(h.log().contains("Message=ThumbnailGeneration,Details=[Error=(null),File="));
    EXPECT_TRUE(h.queues()->waitingCopies().empty()) << "a given-up thumbnail is not retried";
}

// A program stream with a single key frame: the seek before the input lands on no frame
// and ffmpeg exits 0 without a file; the still is then taken with an accurate seek.
TEST(ThumbnailOperation, SourceWithOneKeyFrameIsTakenWithAnAccurateSeek) {
    std::string error;
    const std::string folder = MediaCachedFixture(
        "thumbnail-one-key-frame-v1",
        [](const std::string& dir, std::string* err) {
            return MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=4", "-c:v",
                                   "mpeg2video", "-q:v", "4", "-g", "1000", "-an", "-f", "mpeg", dir + "/one-key.mpg"},
                                  err);
        },
        &error);
    ASSERT_FALSE(folder.empty()) << error;
    PublishHarness h;
    auto clip = h.addClip(folder + "/one-key.mpg", 2.0, 4.0);
    auto op = ThumbnailOperation::create(clip.thumbnails[1], 3.0);
    h.run(op, h.queues()->thumbnailQueue());
    EXPECT_EQ(h.publishState(clip.thumbnails[1]), PublishStateMade);
    const std::string out = h.fileName(clip.thumbnails[1]);
    ASSERT_TRUE(fs::is_regular_file(out)) << out;
    EXPECT_EQ(jpegSize(out), std::make_pair(320, 240));
    EXPECT_TRUE(h.log().contains("Message=ThumbnailAccurateSeek"));
}

// ffmpeg fails: logged with its status, a private diagnostic file holds the argument line,
// then standard error and standard output, and the thumbnail is given up.
TEST(ThumbnailOperation, FailedStillLeavesADiagnosticFile) {
    ScopedTempDir tmp;
    PublishHarness h;
    MediaTempDir media("korvel-thumb-src");
    const std::string source = media / "clip.mpg";
    fs::copy_file(publishSources().interlacedWithAudio, source);
    auto clip = h.addClip(source, 0.2, 1.8);
    MediaWriteFile(source, std::vector<uint8_t>(4096, 'j'));  // no longer a video
    auto op = ThumbnailOperation::create(clip.thumbnails[1], 1.0);
    h.run(op, h.queues()->thumbnailQueue());
    EXPECT_EQ(h.publishState(clip.thumbnails[1]), PublishStateGivenUp);
    EXPECT_TRUE(h.log().contains("Message=ThumbnailGeneration,Details=[StatusCode="));
    auto files = diagnostics(tmp.dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto bytes = MediaReadFile(files[0].string());
    std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.rfind("-nostdin -hide_banner -ss ", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("-update 1 file:"), std::string::npos);
    EXPECT_NE(text.find("Invalid data"), std::string::npos) << "standard error follows the argument line";

    // A second failure in the same folder gets a file of its own.
    auto again = ThumbnailOperation::create(clip.thumbnails[0], 1.0);
    h.run(again, h.queues()->thumbnailQueue());
    EXPECT_EQ(diagnostics(tmp.dir.path()).size(), 2u);
}

// A full disk: the source gives its still (into a pipe), so the thumbnail is not given up but
// taken again 15 s later, and made once there is room.
TEST(ThumbnailOperation, StillThatCannotBeWrittenIsRetriedNotGivenUp) {
    ScopedTempDir tmp;
    FakeTools tools;
    tools.setMode("disk-full");
    PublishHarness h;
    auto clip = h.addClip(publishSources().interlacedWithAudio, 0.2, 1.8);
    auto op = ThumbnailOperation::create(clip.thumbnails[1], 1.0);
    h.run(op, h.queues()->thumbnailQueue());
    EXPECT_EQ(h.publishState(clip.thumbnails[1]), PublishStateToBeMade);
    EXPECT_TRUE(h.log().contains("Message=ThumbnailNotWritten"));
    EXPECT_TRUE(diagnostics(tmp.dir.path()).empty()) << "a source that decodes is no failed source";
    auto waiting = h.queues()->waitingCopies();
    ASSERT_EQ(waiting.size(), 1u);
    auto copy = std::dynamic_pointer_cast<ThumbnailOperation>(waiting.front());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->thumbnailId(), clip.thumbnails[1]);

    tools.setMode("");  // room again
    h.advance(15.0);
    copy->waitUntilFinished();
    h.store().settle();
    RunLoop::runUntilIdle();
    EXPECT_EQ(h.publishState(clip.thumbnails[1]), PublishStateMade);
    EXPECT_EQ(jpegSize(h.fileName(clip.thumbnails[1])), std::make_pair(320, 240));
}

// Cancelled before it runs: no state change, no log, no file.
TEST(ThumbnailOperation, CancelledChangesNothing) {
    PublishHarness h;
    auto clip = h.addClip(publishSources().interlacedWithAudio, 0.2, 1.8);
    auto op = ThumbnailOperation::create(clip.thumbnails[0], 1.0);
    op->cancel();
    h.run(op, h.queues()->thumbnailQueue());
    EXPECT_EQ(h.publishState(clip.thumbnails[0]), PublishStateToBeMade);
    EXPECT_FALSE(h.log().contains("ThumbnailGeneration"));
    EXPECT_FALSE(fs::exists(h.fileName(clip.thumbnails[0])));
}

// The copy of a retried thumbnail starts from the aligned time.
TEST(ThumbnailOperation, CopyKeepsTheAlignedTime) {
    PublishHarness h;
    auto clip = h.addClip(publishSources().progressiveHd, 0, 2.0);
    auto op = ThumbnailOperation::create(clip.thumbnails[0], 0.9);  // 25 fps: 0.6
    h.run(op, h.queues()->thumbnailQueue());
    EXPECT_NEAR(op->thumbTime(), 0.6, 1e-9);
    auto copy = std::dynamic_pointer_cast<ThumbnailOperation>(op->recreate());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->thumbnailId(), clip.thumbnails[0]);
    EXPECT_NEAR(copy->thumbTime(), 0.6, 1e-9);
    EXPECT_TRUE(copy->dependencies().empty());
    EXPECT_FALSE(copy->hasCompletionBlock());
}

}  // namespace
