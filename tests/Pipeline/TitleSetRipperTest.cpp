/*
 * Checks how a DVD title set's video files are found, joined when there are several, and remuxed
 * by ffmpeg into one m2v file. The file selection and the progress arithmetic are tested on
 * made-up names and text; the other tests run the ripper on small authored DVDs or damaged
 * folders. A rip posts byte amounts under its output path while it works, which ProgressLog
 * records, and returns a status with the output's path. The authored DVDs are cached and shared
 * between tests, so a test that needs damage builds its own drive folder.
 */
#include "Pipeline/TitleSetRipper.h"

#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ImportMedia.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/ChildProcess.h"
#include "Platform/NotificationCenter.h"
#include "ProgressLog.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// Drops the folders but keeps the order, so comparing the result with a list also checks the
// sorting.
std::vector<std::string> names(const std::vector<TitleSetRipper::TitleSetFile>& files) {
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(fs::path(f.path).filename().string());
    return out;
}

// Authoring takes a moment: one DVD of each kind per build tree.
fs::path dvd(int parts) {
    // The part count is in the cache name, so the one-file and the three-file disc never stand in
    // for each other.
    return ImportMedia::cachedDvd("import-dvd-" + std::to_string(parts) + "-v1", 2, 2, true, parts);
}

}  // namespace

TEST(TitleSetRipperTest, TakesTheTitleSetsVideoFilesInNameOrder) {
    fs::path drive = ImportMedia::freshFolder("vts");
    fs::create_directories(drive / "VIDEO_TS");
    // Part 2 is written before part 1, so the expected order cannot come from creation order.
    // Beside the wanted names stand near misses: part 0, lower-case letters, other extensions and
    // a one-digit title number. Each file holds its own name, which gives it a known size.
    for (const char* n : {"VTS_01_2.VOB", "VTS_01_0.VOB", "VTS_01_1.VOB", "VTS_01_1.vob", "VTS_02_1.VOB",
                          "VTS_01_1.BUP", "VTS_01_0.IFO", "vts_01_3.VOB", "VTS_1_4.VOB"})
        std::ofstream(drive / "VIDEO_TS" / n) << n;
    struct Case {
        int title;
        std::vector<std::string> files;
    } cases[] = {{1, {"VTS_01_1.VOB", "VTS_01_2.VOB"}}, {2, {"VTS_02_1.VOB"}}, {3, {}}};
    // Title 3 has no files at all, which is an empty list and not an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto files = TitleSetRipper::titleSetFiles(drive.string(), c.title);
        EXPECT_EQ(names(files), c.files);
    }
    // Two matching files of 12 bytes each, as "VTS_01_1.VOB" has 12 characters; counting part 0 as
    // well would give 36.
    EXPECT_EQ(TitleSetRipper::titleSetSize(drive.string(), 1), 24u);
    EXPECT_TRUE(TitleSetRipper::titleSetFiles((drive / "missing").string(), 1).empty());
    EXPECT_EQ(TitleSetRipper::outputPath("/p/Video", 3), "/p/Video/Title Set 03.m2v");
    fs::remove_all(drive);
}

TEST(TitleSetRipperTest, RemuxProgressFromFfmpegsLines) {
    // ffmpeg's own lines, read as the rip reads them; a title set of 1000 bytes.
    const std::string duration = "  Duration: 00:10:00.50, start: 0.280000, bitrate: 5000 kb/s\n";
    // The line ends in a carriage return, as ffmpeg rewrites its status line in place, so the
    // reader has to split there and not only at newlines.
    auto line = [](const char* time) {
        return fmt::format("frame= 7500 fps=250 q=-1.0 size=  100000kB time={} bitrate=2730.7kbits/s speed=10x\r",
                           time);
    };
    // The duration is 600.5 seconds, so 00:05:00.25 is exactly half. A single file's remux covers
    // 0 to 0.5 of the bytes: 0.5 * 0.5 * 1000 = 250. After a join it covers only 0.4 to 0.5: (0.4
    // + 0.5 * 0.1) * 1000 = 450, and its start is 400.
    struct Case {
        const char* name;
        std::string text;
        bool joined;
        std::vector<double> posted;
    } cases[] = {
        {"one file: half way through is a quarter of the bytes", duration + line("00:05:00.25"), false, {250}},
        {"a joined title set goes on from 0.4", duration + line("00:05:00.25"), true, {450}},
        {"the end posts nothing", duration + line("00:10:00.50") + line("00:11:00.00"), false, {}},
        {"an unknown duration posts nothing", line("00:05:00.25"), true, {}},
        {"a time that does not parse is the start", duration + line("N/A"), true, {400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> posted;
        Ffmpeg::ProgressReader reader([&](double t, double d) {
            double bytes = 0;
            // The function returns false when there is nothing to post, which is the case at or
            // past the end and while the duration is unknown.
            if (TitleSetRipper::remuxProgressAmount(t, d, c.joined, 1000, bytes)) posted.push_back(bytes);
        });
        reader.feed(c.text);
        // Stops here on a mismatch, because the loop below indexes both lists with one counter.
        ASSERT_EQ(posted.size(), c.posted.size());
        for (size_t i = 0; i < posted.size(); ++i) EXPECT_NEAR(posted[i], c.posted[i], 1e-9);
    }
}

TEST(TitleSetRipperTest, RipsOneAndSeveralFilesWithProgress) {
    // One file goes straight to the remux; three are joined first, so both paths through the rip
    // are run.
    for (int parts : {1, 3}) {
        SCOPED_TRACE(parts);
        const fs::path drive = dvd(parts);
        ASSERT_FALSE(drive.empty());
        const uint64_t total = TitleSetRipper::titleSetSize(drive.string(), 1);
        // With a total of zero the amounts checked below would all be zero and prove nothing.
        ASSERT_GT(total, 0u);
        fs::path video = ImportMedia::freshFolder("rip-out") / "Video";
        // What a rip killed in an earlier run left: its partial output and joined files.
        fs::create_directories(video);
        // Gets the id of a process that has surely ended. It must be waited for, since an unreaped
        // child still exists under its id and the leftovers would seem to belong to a running rip.
        pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        for (const char* name : {"Title Set 01.m2v", "Title Set 01.VOB"})
            std::ofstream(video / fmt::format(".korvel-partial-{}-1-{}", gone, name)) << "half a rip";

        ProgressLog log;
        TitleSetRipper ripper;
        auto out = ripper.rip({drive.string(), 1, video.string(), 1.7778}, [] { return false; });
        ASSERT_EQ(out.status, TitleSetRipper::Status::Done);
        EXPECT_EQ(out.outputFile, (video / "Title Set 01.m2v").string());
        EXPECT_GT(fs::file_size(out.outputFile), 0u);
        EXPECT_EQ(ImportMedia::probeVideoField(out.outputFile, "display_aspect_ratio"), "16:9");
        EXPECT_EQ(ImportMedia::probeVideoField(out.outputFile, "codec_name"), "mpeg2video");
        // Only the output remains: the joined file and the leftovers are gone, the disc untouched.
        EXPECT_EQ(std::distance(fs::directory_iterator(video), {}), 1);
        EXPECT_EQ(TitleSetRipper::titleSetFiles(drive.string(), 1).size(), size_t(parts));

        ASSERT_FALSE(log.amounts.empty());
        // The rip accounts for half of the title set's bytes. The remux lines post nothing at
        // their end, so this exact half has to be posted apart from them.
        EXPECT_DOUBLE_EQ(log.amounts.back(), 0.5 * double(total));
        // The amounts must not step back where the join hands over to the remux.
        EXPECT_TRUE(std::is_sorted(log.amounts.begin(), log.amounts.end()));
        for (auto& k : log.keys) EXPECT_EQ(k, out.outputFile);
        // With several files the first amount comes from the join, whose share ends at 0.4 of the
        // total.
        if (parts > 1) { EXPECT_LE(log.amounts.front(), 0.4 * double(total)); }
        fs::remove_all(video.parent_path());
    }
}

TEST(TitleSetRipperTest, NarrowDiscGetsFourByThree) {
    // The "Video" folder is not created here, so the rip has to make it.
    fs::path video = ImportMedia::freshFolder("rip-43") / "Video";
    TitleSetRipper ripper;
    // The same disc ripped with 1.7778 comes out as 16:9, so the shape follows the ratio in the
    // request and not the disc.
    auto out = ripper.rip({dvd(1).string(), 1, video.string(), 1.33}, [] { return false; });
    ASSERT_EQ(out.status, TitleSetRipper::Status::Done);
    EXPECT_EQ(ImportMedia::probeVideoField(out.outputFile, "display_aspect_ratio"), "4:3");
    fs::remove_all(video.parent_path());
}

// The disc's title set carries sound; the ripped video is its picture alone.
TEST(TitleSetRipperTest, RipIsThePictureAlone) {
    fs::path video = ImportMedia::freshFolder("rip-picture") / "Video";
    TitleSetRipper ripper;
    auto out = ripper.rip({dvd(1).string(), 1, video.string(), 1.7778}, [] { return false; });
    ASSERT_EQ(out.status, TitleSetRipper::Status::Done);
    EXPECT_EQ(out.outputFile, (video / "Title Set 01.m2v").string());
    // ffprobe prints one bare type per stream, so the exact text "video\n" below means a single
    // stream. The "file:" prefix keeps ffprobe from reading part of the path as a protocol.
    ChildProcess probe("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of",
                                            "default=nw=1:nk=1", "file:" + out.outputFile});
    auto streams = probe.run();
    ASSERT_TRUE(streams.succeeded()) << streams.standardError;
    EXPECT_EQ(streams.standardOutput, "video\n");
    // The source does have sound.
    ChildProcess source("/usr/bin/ffprobe",
                        {"-v", "error", "-show_entries", "stream=codec_type", "-of", "default=nw=1:nk=1",
                         "file:" + TitleSetRipper::titleSetFiles(dvd(1).string(), 1).front().path});
    // Without this the test would also pass on a silent disc.
    EXPECT_NE(source.run().standardOutput.find("audio"), std::string::npos);
    fs::remove_all(video.parent_path());
}

TEST(TitleSetRipperTest, FailuresLeaveNoPartialFiles) {
    struct Case {
        const char* name;
        // Runs once both folders exist and before the rip; it puts the sources in place or spoils
        // them.
        std::function<void(const fs::path& drive, const fs::path& video)> damage;
        TitleSetRipper::Status status;
    } cases[] = {
        {"no video files", [](const fs::path&, const fs::path&) {}, TitleSetRipper::Status::NoFiles},
        {"garbage instead of video",
         [](const fs::path& drive, const fs::path&) {
             // The name matches, so the file is selected and the failure comes from its content;
             // that is why Failed is expected and not NoFiles.
             std::ofstream(drive / "VIDEO_TS" / "VTS_01_1.VOB") << std::string(200000, 'x');
         },
         TitleSetRipper::Status::Failed},
        {"a part that cannot be read",
         [](const fs::path& drive, const fs::path&) {
             fs::copy_file(dvd(1) / "VIDEO_TS" / "VTS_01_1.VOB", drive / "VIDEO_TS" / "VTS_01_1.VOB");
             // A folder named like the second part. Were it skipped, the good first part would be
             // ripped alone and the status would be Done.
             fs::create_directories(drive / "VIDEO_TS" / "VTS_01_2.VOB");
         },
         TitleSetRipper::Status::Failed},
        {"a joined file that cannot be written",
         [](const fs::path& drive, const fs::path& video) {
             // Two parts are needed here, as a single one is never joined.
             fs::copy_file(dvd(1) / "VIDEO_TS" / "VTS_01_1.VOB", drive / "VIDEO_TS" / "VTS_01_1.VOB");
             fs::copy_file(dvd(1) / "VIDEO_TS" / "VTS_01_1.VOB", drive / "VIDEO_TS" / "VTS_01_2.VOB");
             // The joined file goes beside the output, in a folder that is not one.
             fs::remove(video);
             std::ofstream(video) << "not a folder";
         },
         TitleSetRipper::Status::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path root = ImportMedia::freshFolder("rip-fail");
        fs::path drive = root / "DVD", video = root / "Video";
        fs::create_directories(drive / "VIDEO_TS");
        fs::create_directories(video);
        c.damage(drive, video);
        TitleSetRipper ripper;
        auto out = ripper.rip({drive.string(), 1, video.string(), 1.33}, [] { return false; });
        EXPECT_EQ(out.status, c.status);
        EXPECT_TRUE(out.outputFile.empty());
        // This also holds in the case where "Video" is a plain file: a path below a file counts as
        // not existing.
        EXPECT_FALSE(fs::exists(video / "Title Set 01.m2v"));
        fs::remove_all(root);
    }
}

TEST(TitleSetRipperTest, CancelDuringTheJoinAndTheRemux) {
    struct Case {
        const char* name;
        int parts;
        bool byStage;  // the stage's own check (between join blocks) rather than cancel()
    } cases[] = {{"join, stage check", 3, true}, {"join, cancel", 3, false}, {"remux, cancel", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path video = ImportMedia::freshFolder("rip-cancel") / "Video";
        TitleSetRipper ripper;
        bool stageCancelled = false;
        // The callback runs inside rip when an amount is posted, so the cancel always lands in the
        // middle of the work. With three parts the first amount comes from the join; with one part
        // there is no join and it comes from the remux. The log is declared after the ripper and
        // the flag because its callback refers to both.
        ProgressLog log([&] {
            if (c.byStage)
                stageCancelled = true;
            else
                ripper.cancel();
        });
        int checks = 0;
        auto out = ripper.rip({dvd(c.parts).string(), 1, video.string(), 1.33}, [&] {
            ++checks;
            return stageCancelled;
        });
        // A cancelled rip must be told apart from a failed one, even when the cancel is what ended
        // ffmpeg.
        EXPECT_EQ(out.status, TitleSetRipper::Status::Cancelled);
        EXPECT_FALSE(fs::exists(video / "Title Set 01.m2v"));
        EXPECT_FALSE(fs::exists(video / "Title Set 01.VOB"));
        // Stopped at the first check after the cancel: the rest of the title set is unread.
        if (c.byStage) { EXPECT_EQ(log.amounts.size(), 1u); }
        fs::remove_all(video.parent_path());
    }
}
