// Whole imports, chained as the import screen chains them, on real media.
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Data/VideoClip.h"
#include "ImportMedia.h"
#include "Pipeline/ImportChain.h"
#include "Pipeline/TitleSetRipper.h"
#include "Platform/ChildProcess.h"
#include "Platform/RunLoop.h"
#include "StageHarness.h"
#include "VideoInfo/Dvd.h"
#include "support/BuildPaths.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// Runs the main queue until the chain completes, fails or has nothing left to run.
bool runChain(ImportChain& chain, const bool& done, const ImportNoticeLog& notices) {
    // An idle chain is not enough to stop: a finished stage may have left a block on the main
    // queue that starts the next one. An error ends the wait at once, and the 120 seconds keep a
    // stuck chain from hanging the run.
    RunLoop::runUntil([&] { return done || notices.errors() > 0 || (chain.isIdle() && !mainQueueHasTasks()); },
                      std::chrono::seconds(120));
    // Runs the blocks still queued when the wait ended, so that the caller's checks see their
    // effects too.
    RunLoop::runUntilIdle();
    // The flag is a reference to the caller's variable, so this reads the value as the completion
    // block left it.
    return done;
}

// The folder is made once per process and files are reused by name. Asking for a known name with
// another spec returns the first file unchanged, so each different spec needs its own name. A
// failed creation is recorded, but the path is still returned.
fs::path media(const std::string& name, const ImportMedia::CutsVideo& spec) {
    static fs::path dir = ImportMedia::freshFolder("chain-media");
    fs::path p = dir / name;
    if (!fs::exists(p)) { EXPECT_TRUE(ImportMedia::makeCutsVideo(p, spec)) << name; }
    return p;
}

}  // namespace

TEST(ImportChainTest, OneFileIsCopiedAndCutAtItsScenes) {
    StageHarness h;
    fs::path source = media("one.mp4", {3, 2, "25", "320x240", "libx264", true});
    auto owner = ImportChain::create();
    ImportChain& chain = *owner;
    bool done = false;
    chain.performFileDrop(h.projectId(), {source.string()}, [&] { done = true; });
    ASSERT_TRUE(runChain(chain, done, h.notices));

    auto clips = h.projectClips();
    ASSERT_EQ(clips.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The scenes are 2 seconds long, so the clips start near 0, 2 and 4. The tolerance is a
        // little over two frames at 25 frames per second (0.08 seconds).
        EXPECT_NEAR(clips[i].markIn, 2.0 * double(i), 0.09);
        EXPECT_EQ(clips[i].encodedVideos, 1u);
        EXPECT_EQ(clips[i].thumbnails, 2u);
    }
    EXPECT_EQ(h.notices.readyClips().size(), 3u);
    // One bar for the file: the copy's fifth, then the scan up to the whole size.
    const double size = double(fs::file_size(source));
    EXPECT_EQ(chain.totalFileSize(), uint64_t(size));
    auto progress = h.notices.progress(source.string());
    ASSERT_GE(progress.size(), 2u);
    // Progress is counted in bytes of the source, not as a fraction, and its last value must be
    // the full size.
    EXPECT_DOUBLE_EQ(progress.back(), size);
    // The copy has to report its end as exactly a fifth: for a file of 1,000,000 bytes that is
    // 200,000, and the scan covers the rest.
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), 0.2 * size) != progress.end());
    // Copy and scan both report under the path of the dropped file; a second key would mean a
    // second bar.
    EXPECT_EQ(h.notices.progressKeys(), std::vector<std::string>{source.string()});
    EXPECT_EQ(h.notices.errors(), 0);
}

TEST(ImportChainTest, SeveralFilesBecomeWholeFileClipsInNameOrder) {
    StageHarness h;
    fs::path a = media("MVI_000A.MPG", {1, 2, "25", "64x64"});
    fs::path b = media("MVI_000B.MPG", {1, 310, "25", "64x64"});
    fs::path c = media("MVI_000C.MPG", {1, 3, "25", "64x64"});
    fs::path notes = media("notes.txt.mp4", {1, 1});
    // Replaces the generated video with plain text, which leaves a file with a video extension and
    // no video in it.
    std::ofstream(notes) << "no video here";
    // File-system dates that disagree with the names (c oldest, b newest).
    const auto now = fs::file_time_type::clock::now();
    // Sorting by these dates would give c, a, b, and the drop below uses yet another order, so
    // only sorting by name can give a, b, c.
    fs::last_write_time(c, now - std::chrono::hours(3));
    fs::last_write_time(a, now - std::chrono::hours(2));
    fs::last_write_time(b, now - std::chrono::hours(1));
    auto owner = ImportChain::create();
    ImportChain& chain = *owner;
    bool done = false;
    chain.performFileDrop(h.projectId(), {c.string(), notes.string(), a.string(), b.string()}, [&] { done = true; });
    ASSERT_TRUE(runChain(chain, done, h.notices));

    // The dates all come from the file system and disagree with the names: they are
    // dropped, and the name order holds (b, 310 seconds long, is split).
    auto clips = h.projectClips();
    // One clip for a, two for b and one for c; the text file adds none.
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_TRUE(clips[0].isFullFile);
    EXPECT_NEAR(clips[1].markIn, 0, 1e-9);
    EXPECT_NEAR(clips[1].markOut, 300, 0.001);
    // The second part starts one frame after the first one ends: 300 + 1/25 = 300.04.
    EXPECT_NEAR(clips[2].markIn, 300.04, 0.001);
    EXPECT_TRUE(clips[3].isFullFile);
    // The two halves of the split file count as whole-file clips as well, although neither is
    // marked as a full file.
    for (auto& clip : clips) EXPECT_EQ(clip.sourceType, VideoClipSourceWholeFile);
    // The file without video is left out without a record and without an error notice.
    EXPECT_EQ(h.count("VideoFile"), 3u);
    EXPECT_EQ(h.notices.errors(), 0);
}

TEST(ImportChainTest, DvdTitleSetsAreRippedAndScanned) {
    StageHarness h;
    fs::path drive = ImportMedia::cachedDvd("import-dvd-2x2-v1", 2, 2, true, 2, 2);
    ASSERT_FALSE(drive.empty());
    auto owner = ImportChain::create();
    ImportChain& chain = *owner;
    bool done = false;
    // The second entry of title set 1 is ripped only once.
    chain.performDvdLoad(h.projectId(), drive.string(), {1, 2, 1}, true, [&] { done = true; });
    ASSERT_TRUE(runChain(chain, done, h.notices));

    // Title set 1 is requested twice but enters the total once.
    EXPECT_EQ(chain.totalFileSize(),
              TitleSetRipper::titleSetSize(drive.string(), 1) + TitleSetRipper::titleSetSize(drive.string(), 2));
    auto clips = h.projectClips();
    ASSERT_EQ(clips.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Marks count from the start of each title set's own file, so the four clips start at 0,
        // 2, 0 and 2.
        EXPECT_NEAR(clips[i].markIn, i % 2 ? 2.0 : 0.0, 0.09);
        EXPECT_EQ(clips[i].sourceType, VideoClipSourceSceneScan);
    }
    const fs::path video = h.projectFolder() / "Video";
    EXPECT_TRUE(fs::exists(video / "Title Set 01.m2v"));
    EXPECT_TRUE(fs::exists(video / "Title Set 02.m2v"));
    EXPECT_FALSE(fs::exists(video / "Title Set 01.VOB"));
    // Each title set's bar runs through the rip and the scan to the title set's size.
    for (int t : {1, 2}) {
        // Here the bar's key is the ripped file in the project, whereas a dropped file reports
        // under its source path.
        auto progress = h.notices.progress((video / fmt::format("Title Set {:02d}.m2v", t)).string());
        ASSERT_FALSE(progress.empty());
        EXPECT_DOUBLE_EQ(progress.back(), double(TitleSetRipper::titleSetSize(drive.string(), t)));
        // Equal neighbours are allowed but no step back, so the scan has to carry on from where
        // the rip's share ended.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
    EXPECT_EQ(h.notices.progressKeys().size(), 2u);
    EXPECT_EQ(h.notices.errors(), 0);
}

TEST(ImportChainTest, DvdTitleSetsKeepTheirOwnAspectAndTheirWholeLength) {
    struct Set {
        const char* aspect;
        double seconds;
    };
    struct Case {
        const char* disc;
        std::vector<Set> sets;
    } cases[] = {
        // Set 1 has two titles (1 s, then 0.7 s), each restarting its timestamps.
        {"mixed", {{"4:3", 1.7}, {"16:9", 1.2}}},
        // The disc's one flag comes from the last set (4:3); set 1 is still 16:9.
        {"last43", {{"16:9", 1.2}, {"4:3", 0.8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disc);
        // A new harness for each disc, so that clips and notices of the previous one are not
        // counted again.
        StageHarness h;
        std::string error;
        const std::string drive = MediaTestDisc(c.disc, &error);
        ASSERT_FALSE(drive.empty()) << error;
        Dvd dvd(drive);
        dvd.parse();
        auto owner = ImportChain::create();
        ImportChain& chain = *owner;
        bool done = false;
        // The flag passed in is one value for the whole disc, yet the aspect checked below is that
        // of each title set.
        chain.performDvdLoad(h.projectId(), drive, {1, 2}, dvd.widescreen(), [&] { done = true; });
        ASSERT_TRUE(runChain(chain, done, h.notices));

        // Each title set's clips run from 0 to its end without a gap.
        std::vector<std::vector<StageHarness::ClipFacts>> files;
        for (const auto& clip : h.projectClips()) {
            // The clips come as one flat list. A full-file clip or a start at 0 opens the next
            // file's group: starts of 0, 1 and 0 would make two groups, the first with two clips.
            if (clip.isFullFile || clip.markIn == 0 || files.empty()) files.emplace_back();
            files.back().push_back(clip);
        }
        ASSERT_EQ(files.size(), c.sets.size());
        for (size_t t = 0; t < c.sets.size(); ++t) {
            SCOPED_TRACE(t + 1);
            // The index starts at 0, while the file names count from 01.
            const fs::path video = h.projectFolder() / "Video" / fmt::format("Title Set {:02d}.m2v", t + 1);
            EXPECT_EQ(ImportMedia::probeVideoField(video, "display_aspect_ratio"), c.sets[t].aspect);
            const auto& clips = files[t];
            ASSERT_FALSE(clips.empty());
            // A title set in which no cut was found is a single full-file clip, and its marks are
            // not compared.
            if (clips.size() == 1 && clips[0].isFullFile) continue;
            // Scanned clips share their boundary exactly, unlike the parts of a split whole file,
            // which lie one frame apart.
            for (size_t i = 1; i < clips.size(); ++i) EXPECT_DOUBLE_EQ(clips[i].markIn, clips[i - 1].markOut);
            // For the first disc's set 1 the end must be near 1 + 0.7 = 1.7 seconds. If the second
            // title's restarted timestamps were taken as they are, the end would come out too
            // early.
            EXPECT_NEAR(clips.back().markOut, c.sets[t].seconds, 0.1);
        }
        EXPECT_EQ(h.notices.errors(), 0);
    }
}

TEST(ImportChainTest, CancelDuringARipLeavesNothing) {
    StageHarness h;
    fs::path drive = ImportMedia::cachedDvd("import-dvd-narrow-3-v1", 2, 2, false, 3);
    ASSERT_FALSE(drive.empty());
    auto owner = ImportChain::create();
    ImportChain& chain = *owner;
    bool done = false;
    // Cancelling from inside a progress notice makes sure that the rip has already begun. Any
    // further notice cancels again, so repeated calls must do no harm.
    h.notices.onProgress([&](const std::string&, double) { chain.cancelOps(); });
    chain.performDvdLoad(h.projectId(), drive.string(), {1}, false, [&] { done = true; });
    // The completion block must not run after a cancel, so the wait ends because the chain is idle
    // and the queue is empty.
    EXPECT_FALSE(runChain(chain, done, h.notices));
    // A cancel is not reported as an error.
    EXPECT_EQ(h.notices.errors(), 0);
    EXPECT_TRUE(h.notices.readyClips().empty());
    EXPECT_EQ(h.count("VideoClip"), 0u);
    EXPECT_EQ(h.count("VideoFile"), 0u);
    // The iterator throws if the folder is missing, so the Video folder itself has to exist while
    // the partly ripped file must be gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.projectFolder() / "Video"), {}), 0);
}

TEST(ImportChainTest, NothingGoesOnAfterTheChainIsCancelledOrDestroyedAtTheSortsHandOver) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
        StageHarness h;
        fs::path source = media("handover.mp4", {2, 1, "25", "64x64"});
        auto owner = ImportChain::create();
        bool done = false;
        owner->performFileDrop(h.projectId(), {source.string()}, [&] { done = true; });
        // The sort has finished and handed its files to the main queue, which has not run yet.
        owner->infoPipeline()->waitUntilAllOperationsAreFinished();
        owner->pipeline()->waitUntilAllOperationsAreFinished();
        // The sort's completion block runs just after the sort counts as finished.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!mainQueueHasTasks() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // Without a waiting block the cancel would not fall between the sort and its hand-over,
        // and the rest of the test would prove nothing.
        ASSERT_TRUE(mainQueueHasTasks());
        // Shows after the reset whether something else still holds the chain, without keeping it
        // alive itself.
        std::weak_ptr<ImportChain> weak = owner;
        if (destroy)
            owner.reset();
        else
            owner->cancelOps();
        // Runs the hand-over that was queued before the cancel or the reset; it must not start the
        // copy.
        RunLoop::runUntilIdle();
        // If the chain is gone there is nothing to wait for. If it still exists, its pipelines are
        // drained first, so that work started by mistake would show up in the checks below.
        if (auto chain = weak.lock()) {
            chain->fileCopyPipeline()->waitUntilAllOperationsAreFinished();
            chain->pipeline()->waitUntilAllOperationsAreFinished();
            RunLoop::runUntil([&] { return chain->isIdle(); }, std::chrono::seconds(20));
            EXPECT_TRUE(chain->isIdle());
        }
        // Picks up blocks that the last operations posted while they were finishing.
        RunLoop::runUntilIdle();
        EXPECT_FALSE(done);
        EXPECT_EQ(h.count("VideoClip"), 0u);
        EXPECT_EQ(std::distance(fs::directory_iterator(h.projectFolder() / "Video"), {}), 0);
        // An empty list shows that not even the first share of the copy was reported.
        EXPECT_TRUE(h.notices.progress(source.string()).empty());
    }
}

TEST(ImportChainTest, ProbeImportPrintsTheClips) {
    const std::string probe = korvel::test::probePath();
    ASSERT_TRUE(fs::exists(probe));
    fs::path root = ImportMedia::freshFolder("probe-import");
    fs::path video = media("probe.mpg", {3, 2, "25"});
    fs::path drive = ImportMedia::cachedDvd("import-dvd-1-v1", 2, 2, true);
    fs::path bogus = root / "bogus.mp4";
    std::ofstream(bogus) << "no video";
    // A camera card's file whose name is not UTF-8: its clips are printed all the same.
    fs::path latin1 = root / "sp\xe9l.mpg";
    fs::copy_file(video, latin1, fs::copy_options::overwrite_existing);
    // A dropped folder gives the files directly inside it, not those of its sub-folders:
    // with the sub-folder's copy it would be two files, each one whole clip.
    fs::path folder = root / "folder";
    fs::create_directories(folder / "sub");
    fs::copy_file(video, folder / "top.mpg", fs::copy_options::overwrite_existing);
    fs::copy_file(video, folder / "sub" / "inner.mpg", fs::copy_options::overwrite_existing);
    // The expected exit status decides which checks run: a case with a status other than 0 is
    // judged by its error text alone, so its marks and source type are not used.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<double> markIns;
        int sourceType;
        bool pathAsIs = true;  // false: the name's stray bytes print as U+FFFD
    } cases[] = {
        {"file", {"import", "--data", (root / "d1").string(), video.string()}, 0, {0, 2, 4}, 2},
        {"dvd", {"import", "--dvd", "--data", (root / "d2").string(), drive.string()}, 0, {0, 2}, 2},
        {"no video", {"import", "--data", (root / "d3").string(), bogus.string()}, 1, {}, 0},
        {"name not UTF-8", {"import", "--data", (root / "d4").string(), latin1.string()}, 0, {0, 2, 4}, 2, false},
        {"folder", {"import", "--data", (root / "d5").string(), folder.string()}, 0, {0, 2, 4}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own data folder, d1 to d5, so one run cannot find the clips of
        // another.
        ChildProcess child(probe, c.args);
        auto r = child.run();
        ASSERT_TRUE(r.launched);
        EXPECT_EQ(r.exitStatus, c.status) << r.standardError;
        if (c.status != 0) {
            EXPECT_NE(r.standardError.find("korvel-probe import:"), std::string::npos);
            continue;
        }
        // Standard output must hold the JSON and nothing else, as any stray text makes the parser
        // throw. Progress and errors therefore go to standard error.
        auto out = nlohmann::json::parse(r.standardOutput);
        ASSERT_EQ(out["clips"].size(), c.markIns.size());
        for (size_t i = 0; i < c.markIns.size(); ++i) {
            const auto& clip = out["clips"][i];
            EXPECT_NEAR(clip["markIn"].get<double>(), c.markIns[i], 0.09);
            EXPECT_EQ(clip["sourceType"].get<int>(), c.sourceType);
            // Also separates the folder case from a drop of two files, whose clips would be whole
            // ones.
            EXPECT_FALSE(clip["isFullFile"].get<bool>());
            EXPECT_NEAR(clip["duration"].get<double>(), clip["markOut"].get<double>() - clip["markIn"].get<double>(),
                        1e-9);
            // JSON text has to be UTF-8, so the byte E9 is printed as U+FFFD, which is EF BF BD in
            // UTF-8. The printed path then names no file on disk, and only its last part can be
            // compared.
            if (c.pathAsIs)
                EXPECT_TRUE(fs::exists(clip["file"].get<std::string>()));
            else
                EXPECT_NE(clip["file"].get<std::string>().find("sp\xEF\xBF\xBDl.mpg"), std::string::npos);
        }
        EXPECT_NE(r.standardError.find("progress: "), std::string::npos);
    }
    // Removes the data folders and the copies, but not the generated video, which lives in the
    // folder shared by the tests.
    fs::remove_all(root);
}
