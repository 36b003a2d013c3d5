/*
 * Checks which files a DriveSearchRule reports on a volume, and how its walk stops. Each test
 * builds a small tree under a temporary folder, runs searchVolume and compares the paths handed to
 * the match callback. The completion callback must have run by the time searchVolume returns,
 * whether the walk found files, found none or was stopped.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "VideoInfo/DriveSearchRule.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

class DriveSearchRuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test runs at the same time out of each other's
        // folders.
        base = fs::temp_directory_path() / ("korvel-rule-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run with the same process id may have left its tree behind.
        fs::remove_all(base);
        // The volume lies one level below base, so a test can put files beside it that are outside
        // the volume.
        volume = base / "CARD";
        fs::create_directories(volume);
    }
    void TearDown() override { fs::remove_all(base); }

    void file(const fs::path& relative, const std::string& content = "x") {
        fs::create_directories((volume / relative).parent_path());
        std::ofstream(volume / relative) << content;
    }

    // The files the rule finds, relative to the volume, sorted.
    std::vector<std::string> found(
        DriveSearchRule& rule, std::function<bool()> goOn = [] { return true; }) {
        std::vector<std::string> out;
        bool completed = false;
        rule.searchVolume(
            volume.string(),
            [&](const std::string& p) {
                // Paths must lie below the volume as it was given, or cutting off the prefix and
                // its slash would leave nonsense.
                EXPECT_EQ(p.rfind(volume.string() + "/", 0), 0u) << p;
                out.push_back(p.substr(volume.string().size() + 1));
            },
            goOn, [&] { completed = true; });
        EXPECT_TRUE(completed);
        // Folders are read in no fixed order, so the results are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path base, volume;
};

// Extensions match in either case, as "m2ts" does here, and folders below the base folder are
// walked too.
TEST_F(DriveSearchRuleTest, CameraFolderRuleFindsItsStreamsOnly) {
    file("AVCHD/BDMV/STREAM/00000.MTS");
    file("AVCHD/BDMV/STREAM/00001.m2ts");
    file("AVCHD/BDMV/STREAM/sub/00002.M2T");
    file("AVCHD/BDMV/CLIPINF/00000.CPI");
    file("DCIM/100CANON/MVI_0001.MTS");  // outside the rule's folder
    DriveSearchRule rule(std::string("AVCHD/BDMV/STREAM"), {"MTS", "M2T", "M2TS"}, 2);
    EXPECT_EQ(found(rule), (std::vector<std::string>{"AVCHD/BDMV/STREAM/00000.MTS", "AVCHD/BDMV/STREAM/00001.m2ts",
                                                     "AVCHD/BDMV/STREAM/sub/00002.M2T"}));
}

TEST_F(DriveSearchRuleTest, BaseFolderNamesIgnoreCase) {
    file("private/avchd/bdmv/stream/00000.mts");
    DriveSearchRule rule(std::string("PRIVATE/AVCHD/BDMV/STREAM"), {"MTS"}, 2);
    EXPECT_EQ(found(rule), (std::vector<std::string>{"private/avchd/bdmv/stream/00000.mts"}));
    // The root is returned as spelled on the disk, not as spelled in the rule.
    EXPECT_EQ(rule.rootOn(volume.string()), (volume / "private/avchd/bdmv/stream").string());
}

TEST_F(DriveSearchRuleTest, MissingBaseFolderFindsNothingAndCompletes) {
    file("Movies/game.mov");
    DriveSearchRule rule(std::string("SD_VIDEO"), {"MOD", "TOD"}, 0);
    EXPECT_TRUE(found(rule).empty());
    // No root is an ordinary answer and not an error: the walk then ends at once with its
    // completion.
    EXPECT_FALSE(rule.rootOn(volume.string()).has_value());
}

TEST_F(DriveSearchRuleTest, WholeVolumeSkipsTrashHousekeepingFoldersAndLinks) {
    file("Movies/game.MOV");
    file("Movies/practice.mov");
    file("Movies/notes.txt");
    file(".Trashes/501/old.mov");
    file(".Trash/deleted.mov");
    file(".Trash-1000/files/deleted.mov");
    file(".fseventsd/x.mov");
    file(".Spotlight-V100/y.mov");
    file("Season/.Trash/kept.mov");               // only the volume's own trash is skipped
    file(".Trash-abc/kept.mov");                  // not a trash name
    fs::create_directories(volume / "clip.mov");  // a folder is not a video
    file("outside.mov");
    // The helper writes only inside the volume, so the file is made there and then moved out.
    fs::rename(volume / "outside.mov", base / "outside.mov");
    // Following this link would report the two movies a second time under another path.
    fs::create_directory_symlink(volume / "Movies", volume / "LinkedMovies");
    // A link to a file on the same volume does count, so alias.mov is expected below. The next two
    // links are left out: one leads off the volume, the other to nothing.
    fs::create_symlink(volume / "Movies/game.MOV", volume / "alias.mov");
    fs::create_symlink(base / "outside.mov", volume / "escape.mov");
    fs::create_symlink(volume / "nothing.mov", volume / "broken.mov");
    DriveSearchRule rule(std::nullopt, {"MOV"}, 1);
    EXPECT_EQ(found(rule), (std::vector<std::string>{".Trash-abc/kept.mov", "Movies/game.MOV", "Movies/practice.mov",
                                                     "Season/.Trash/kept.mov", "alias.mov"}));
}

TEST_F(DriveSearchRuleTest, ContinueHandlerStopsTheWalk) {
    for (int i = 0; i < 20; ++i) file("Movies/clip" + std::to_string(i) + ".mov");
    DriveSearchRule rule(std::nullopt, {"MOV"}, 1);
    int matches = 0, asks = 0;
    bool completed = false;
    rule.searchVolume(
        volume.string(), [&](const std::string&) { ++matches; },
        [&] {
            // The walk must ask again between two matches: after the third the answer is no, and
            // none of the other 17 clips may be reported.
            ++asks;
            return matches < 3;
        },
        [&] { completed = true; });
    EXPECT_EQ(matches, 3);
    EXPECT_TRUE(completed);

    // A walk without matches stops as well once told to.
    for (int i = 0; i < 50; ++i) file("Docs/doc" + std::to_string(i) + ".txt");
    DriveSearchRule nothing(std::nullopt, {"MTS"}, 1);
    asks = 0;
    completed = false;
    nothing.searchVolume(
        volume.string(), [&](const std::string&) { ADD_FAILURE(); }, [&] { return ++asks < 5; },
        [&] { completed = true; });
    // The fifth answer is the first no (5 < 5 is false), so exactly five questions also show that
    // the walk doesn't ask again after a refusal.
    EXPECT_EQ(asks, 5);
    EXPECT_TRUE(completed);
}

// Permissions do not bind root, so as root the walk runs in a child that has given them up.
TEST_F(DriveSearchRuleTest, UnreadableFolderIsSkipped) {
    file("Locked/a.mov");
    file("Locked/deeper/c.mov");
    file("Open/b.mov");
    // Without read and search permission the folder can't be listed, so neither a.mov nor the
    // deeper c.mov can be reached.
    fs::permissions(volume / "Locked", fs::perms::none);
    // Gives its verdict as a bool, since a gtest failure noted in the forked child would never
    // reach the parent.
    auto walk = [&] {
        DriveSearchRule rule(std::nullopt, {"MOV"}, 1);
        std::vector<std::string> out;
        bool completed = false;
        rule.searchVolume(
            volume.string(), [&](const std::string& p) { out.push_back(p.substr(volume.string().size() + 1)); },
            [] { return true; }, [&] { completed = true; });
        return completed && out == std::vector<std::string>{"Open/b.mov"};
    };
    bool ok;
    if (::geteuid() != 0) {
        ok = walk();
    } else {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: once the user id is given up, the process may no longer change
            // its group. Leaving with _exit keeps the child from running the parent's cleanup.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(walk() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal has no exit status and counts as failed.
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Restored before the check, and in time for TearDown, which must enter the folder to remove
    // it.
    fs::permissions(volume / "Locked", fs::perms::owner_all);
    EXPECT_TRUE(ok);
}

TEST_F(DriveSearchRuleTest, CancelFlagIsClearedByTheNextWalk) {
    file("Movies/game.mov");
    DriveSearchRule rule(std::nullopt, {"mov"}, 1);
    // A cancel before the walk doesn't prevent it: the walk starts by clearing the flag and still
    // finds the file.
    rule.cancelSearch();
    EXPECT_TRUE(rule.isSearchCanceled());
    EXPECT_EQ(found(rule), (std::vector<std::string>{"Movies/game.mov"}));
    EXPECT_FALSE(rule.isSearchCanceled());
}

}  // namespace
