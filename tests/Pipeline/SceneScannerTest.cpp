/*
 * Runs the scanner on generated files in fresh folders and checks the status, the boundaries, the
 * progress notices and that no scan folder stays behind. scan returns once the work has ended, so
 * the results can be read straight after it. A ProgressLog has to exist before the scan, as it
 * sees only notices posted during its lifetime. The amounts that progress reports are also checked
 * on their own, without a file.
 */
#include "Pipeline/SceneScanner.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "ImportMedia.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/NotificationCenter.h"
#include "ProgressLog.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// Looks only at the direct entries of parent. rfind with position 0 can match only at the start of
// the name, which makes it a prefix test.
bool hasScanFolder(const fs::path& parent) {
    for (const auto& e : fs::directory_iterator(parent))
        if (e.path().filename().string().rfind(".scan-", 0) == 0) return true;
    return false;
}

// The callers' tolerance is half a frame, 0.02 s at 25 fps, so a cut placed on the neighbouring
// frame, 0.04 s away, fails.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
}

}  // namespace

TEST(SceneScannerTest, FindsTheHardCutsOfRealVideo) {
    struct Case {
        const char* name;
        ImportMedia::CutsVideo video;
        double frameRate;
        std::vector<double> boundaries;
    } cases[] = {
        {"25 fps MPEG-2", {3, 2, "25", "320x240", "mpeg2video"}, 25, {0, 2, 4}},
        {"29.97 fps H.264", {3, 2, "30000/1001", "320x240", "libx264"}, 30000.0 / 1001, {0, 2.002, 4.004}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = ImportMedia::freshFolder("scan");
        fs::path source = dir / "source";
        fs::create_directories(source);
        // The space in the name checks that the path reaches the scan as one piece.
        fs::path video = source / "game clip.mp4";
        ASSERT_TRUE(ImportMedia::makeCutsVideo(video, c.video));
        fs::path project = dir / "project";
        fs::create_directories(project);

        ProgressLog log;
        SceneScanner scanner;
        SceneScanner::Input in{video.string(), "key", 10000, 6.0, c.frameRate, 0.8};
        auto out = scanner.scan(in);
        ASSERT_EQ(out.status, SceneScanner::Status::Done);
        // Each cut on its own frame: no error of placement.
        expectNear(out.boundaries, c.boundaries, 0.5 / c.frameRate);
        EXPECT_NEAR(out.endTime, 6.0, 0.1);

        // The progress moves from the earlier stage's share to the whole file, under one key.
        ASSERT_FALSE(log.amounts.empty());
        // progressAmount posts nothing at or past the duration and stays below the full size
        // before it, so this last notice has to be posted apart from it.
        EXPECT_DOUBLE_EQ(log.amounts.back(), 10000);
        for (double a : log.amounts) {
            // With a share of 0.8 the first 0.2 of 10000 bytes belongs to the earlier stage. The
            // small margin absorbs the rounding of 1 - 0.8.
            EXPECT_GE(a, 2000 - 1e-6);
            EXPECT_LE(a, 10000);
        }
        for (auto& k : log.keys) EXPECT_EQ(k, "key");
        // Nothing is left beside the source, nor in the project folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(source), {}), 1);
        EXPECT_FALSE(hasScanFolder(project));
        fs::remove_all(dir);
    }
}

// The amount is fileSize * ((1 - share) + share * t / duration). Halfway with a share of 0.8 that
// is 1000 * (0.2 + 0.4) = 600.
TEST(SceneScannerTest, ProgressAmounts) {
    struct Case {
        double share, duration, t;
        bool posted;
        double bytes;
    } cases[] = {
        {0.8, 10, 5, true, 600},                          // after a copy of 0.2: from 20 % to 100 %
        {0.5, 10, 5, true, 750},                          // after a rip of 0.5
        {0.0, 10, 5, true, 1000},                         // no share: the whole size every time
        {0.8, 10, 10, false, 0},                          // the end posts nothing here
        {0.8, 10, 12, false, 0},  {0.8, 0, 1, false, 0},  // unknown duration
    };
    for (const auto& c : cases) {
        SceneScanner::Input in;
        in.fileSize = 1000;
        in.duration = c.duration;
        in.progressShare = c.share;
        double bytes = 0;
        EXPECT_EQ(SceneScanner::progressAmount(in, c.t, bytes), c.posted);
        if (c.posted) { EXPECT_DOUBLE_EQ(bytes, c.bytes); }
    }
}

// A scan without cuts is Done with an empty list, not with a lone 0, and only the status tells it
// from a failed one.
TEST(SceneScannerTest, NoCutsGivesNoBoundaries) {
    fs::path dir = ImportMedia::freshFolder("scan-flat");
    fs::path video = dir / "flat.mpg";
    ASSERT_TRUE(ImportMedia::makeCutsVideo(video, {1, 2, "25"}));
    SceneScanner scanner;
    auto out = scanner.scan({video.string(), "k", 100, 2, 25, 0.8});
    EXPECT_EQ(out.status, SceneScanner::Status::Done);
    EXPECT_TRUE(out.boundaries.empty());
    fs::remove_all(dir);
}

TEST(SceneScannerTest, NotAVideoFails) {
    fs::path dir = ImportMedia::freshFolder("scan-bad");
    fs::path bogus = dir / "notes.mp4";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // scan reads it.
    std::ofstream(bogus) << "this is not a video";
    ProgressLog log;
    SceneScanner scanner;
    auto out = scanner.scan({bogus.string(), "k", 100, 2, 25, 0.8});
    EXPECT_EQ(out.status, SceneScanner::Status::Failed);
    EXPECT_TRUE(out.boundaries.empty());
    // A failed scan must not post the closing full-size notice either.
    EXPECT_TRUE(log.amounts.empty());
    EXPECT_FALSE(hasScanFolder(dir));
    fs::remove_all(dir);
}

TEST(SceneScannerTest, CancelStopsTheRunningScan) {
    fs::path dir = ImportMedia::freshFolder("scan-cancel");
    // Long enough that the scan is still running when its first progress line arrives.
    fs::path video = ImportMedia::cachedCutsVideo("import-long-v1", "long.mp4", {2, 30, "25", "640x360", "libx264"});
    ASSERT_FALSE(video.empty());
    SceneScanner scanner;
    // The callback runs inside scan(), on the thread that posts the notice, so cancel() must not
    // wait for the scan to end. The scanner is declared before the log, so it outlives the
    // callback that refers to it.
    ProgressLog log([&] { scanner.cancel(); });
    auto start = std::chrono::steady_clock::now();
    auto out = scanner.scan({video.string(), "k", 100, 60, 25, 0.8});
    EXPECT_EQ(out.status, SceneScanner::Status::Cancelled);
    EXPECT_TRUE(out.boundaries.empty());
    // The time limit shows that the cancel ends the running work and does not just change the
    // status afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(hasScanFolder(dir));
    // A cancelled scanner does not start again.
    EXPECT_EQ(scanner.scan({video.string(), "k", 100, 60, 25, 0.8}).status, SceneScanner::Status::Cancelled);
    fs::remove_all(dir);
}
