/*
 * Runs whole searches of a RemovableDrive over made-up cards and checks its type, icon, groups and
 * announcements. SearchRun observes the drive from before the start, starts the search and turns
 * the run loop until both operation queues are empty. The rules are tried in order and the first
 * that finds files sets the drive's type; the files' readers then supply the dates by which they
 * are grouped into days. The last tests cancel from inside an observer, where the search is still
 * at work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Utils/PreferenceController.h"
#include "VideoInfo/RemovableDrive.h"
#include "support/DriveCardFixtures.h"

using namespace korvel;

namespace fs = std::filesystem;
using namespace drivefixtures;
using Clock = std::chrono::system_clock;

namespace {

std::string fileName(const std::shared_ptr<DefaultVideoFileInfo>& v) {
    return fs::path(v->fullName()).filename().string();
}

// Keeps the group's own order, which the tests compare as it stands.
std::vector<std::string> names(const std::shared_ptr<RecordingGroup>& g) {
    std::vector<std::string> out;
    for (const auto& v : g->videos()) out.push_back(fileName(v));
    return out;
}

// A group's date is the local midnight that starts its day, so the tests using this pin a zone
// first.
Clock::time_point midnight(int y, int m, int d) { return Clock::from_time_t(localTime({y, m, d, 0, 0, 0})); }

// Runs a drive's search to its end on the test's main thread.
struct SearchRun {
    std::shared_ptr<RemovableDrive> drive;
    // A counter and not a flag, so that a second call of the completion would show.
    std::atomic<int> completions{0};
    std::vector<std::string> announced;  // keys, in order, as observed on any thread
    std::mutex m;

    // The observers are added before any search starts, so no announcement is missed. They hold
    // this object's address, so it must stay alive until the search has ended.
    explicit SearchRun(const std::string& path) : drive(RemovableDrive::initWithPath(path)) {
        for (const char* key : {"type", "icon", "searching", "recordingGroups"})
            drive->addObserver(key, [this](const std::string& k) {
                std::lock_guard lock(m);
                announced.push_back(k);
            });
    }
    bool runToEnd() {
        drive->searchWithCompletionBlock([this] { ++completions; });
        // The drive must count as searching as soon as the call returns, before any operation has
        // finished.
        EXPECT_TRUE(drive->searching());
        bool ended = RunLoop::runUntil([&] {
            // The completion alone isn't enough to wait for: both queues must also be empty before
            // the groups can be compared.
            return completions.load() > 0 && drive->searchQueue()->operationCount() == 0 &&
                   drive->processQueue()->operationCount() == 0;
        });
        RunLoop::runUntilIdle();  // the group announcements queued on the main thread
        return ended;
    }
    size_t count(const std::string& key) {
        // Takes the same lock as the observers, which may still be adding keys on another thread.
        std::lock_guard lock(m);
        return size_t(std::count(announced.begin(), announced.end(), key));
    }
};

TEST(DriveSearch, RulesInTheirOrderWithTheirExtensionsAsGiven) {
    struct Expected {
        std::optional<std::string> path;
        std::vector<std::string> extensions;
        uint64_t driveType;
    };
    // The order matters as much as the content: a camera folder must be tried before the rule
    // without a folder, which would take its files as plain storage.
    const std::vector<Expected> table = {
        {"AVCHD/BDMV/STREAM", {"MTS", "M2T", "M2TS"}, RemovableDrive::kTypeAvchdCard},
        {"PRIVATE/AVCHD/BDMV/STREAM", {"MTS", "M2T", "M2TS"}, RemovableDrive::kTypeAvchdCard},
        {"SD_VIDEO", {"MOD", "TOD"}, RemovableDrive::kTypeSdVideoCard},
        {std::nullopt, PreferenceController::supportedExtensions(), RemovableDrive::kTypeStorage},
    };
    const auto& rules = RemovableDrive::searchRules();
    // Stops the test on a wrong size, because the loop below indexes both lists.
    ASSERT_EQ(rules.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        // Rules are numbered from 1 in failure messages.
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(rules[i]->path(), table[i].path);
        EXPECT_EQ(rules[i]->extensions(), table[i].extensions);
        EXPECT_EQ(rules[i]->driveType(), table[i].driveType);
    }
    EXPECT_EQ(rules[3]->extensions().size(), 16u);
}

TEST(DriveSearch, AvchdCardWithTwoRecordingsOfOneDay) {
    PinnedTimeZone tz("Europe/Berlin");
    TemporaryVolume card("CAM_SD");
    // The clip with the lower number is the later recording, so sorting by file name would give
    // the wrong order below.
    writeAvchdClip(card.path() / "AVCHD/BDMV", "00000", 12, CameraTime{2013, 7, 4, 16, 0, 0});
    writeAvchdClip(card.path() / "AVCHD/BDMV", "00001", 8, CameraTime{2013, 7, 4, 15, 30, 45});
    // Files the later rules would find: none of them may be taken once the first rule found files.
    writeAvchdClip(card.path() / "PRIVATE/AVCHD/BDMV", "00009", 5, CameraTime{2013, 7, 5, 9, 0, 0});
    card.touch("Movies/later.mov");

    SearchRun run(card.string());
    EXPECT_EQ(run.drive->name(), "CAM_SD");
    ASSERT_TRUE(run.runToEnd());
    EXPECT_EQ(run.completions.load(), 1);
    EXPECT_FALSE(run.drive->searching());
    EXPECT_EQ(run.drive->type(), RemovableDrive::kTypeAvchdCard);
    EXPECT_EQ(run.drive->icon(), "icon-videocam.png");
    // Compares pointers: the drive keeps the very rule object from the shared list.
    EXPECT_EQ(run.drive->currentRule(), RemovableDrive::searchRules()[0]);
    auto groups = run.drive->recordingGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->date(), midnight(2013, 7, 4));
    EXPECT_EQ(names(groups[0]), (std::vector<std::string>{"00001.MTS", "00000.MTS"}));  // recording order
    // 12 s and 8 s together.
    EXPECT_EQ(groups[0]->duration(), "20 Seconds");
    // Two files were found, but the type is announced for the first alone.
    EXPECT_EQ(run.count("type"), 1u);
    EXPECT_EQ(run.count("icon"), 1u);
    // Once when the search starts and once when it ends.
    EXPECT_EQ(run.count("searching"), 2u);
    EXPECT_GE(run.count("recordingGroups"), 1u);
}

TEST(DriveSearch, LowerCaseAvchdLayoutIsStillACameraCard) {
    TemporaryVolume card("ISO");
    // Camera folders in small letters must match the second rule; otherwise the last rule would
    // take the clip and the drive would pass for plain storage.
    writeAvchdClip(card.path() / "private/avchd/bdmv", "00000", 4, CameraTime{2014, 1, 2, 10, 0, 0});
    SearchRun run(card.string());
    ASSERT_TRUE(run.runToEnd());
    EXPECT_EQ(run.drive->type(), RemovableDrive::kTypeAvchdCard);
}

TEST(DriveSearch, SdVideoCardKeepsOnlyModFilesWithSidecars) {
    PinnedTimeZone tz("Europe/Berlin");
    TemporaryVolume card("JVC");
    fs::path prg = card.path() / "SD_VIDEO/PRG001";
    // The clip counts together with the MOI file of the same name, which supplies its date. The
    // second clip has none and is missing from the group.
    ASSERT_TRUE(makeClip(prg / "MOV001.MOD", "vob"));
    writeMoi(prg / "MOV001.MOI", {2010, 5, 1, 14, 20, 30});
    ASSERT_TRUE(makeClip(prg / "MOV002.MOD", "vob"));  // its sidecar is missing
    SearchRun run(card.string());
    ASSERT_TRUE(run.runToEnd());
    EXPECT_EQ(run.drive->type(), RemovableDrive::kTypeSdVideoCard);
    EXPECT_EQ(run.drive->icon(), "icon-videocam.png");
    auto groups = run.drive->recordingGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(names(groups[0]), (std::vector<std::string>{"MOV001.MOD"}));
    EXPECT_EQ(groups[0]->date(), midnight(2010, 5, 1));
}

TEST(DriveSearch, PlainDriveWithAMovieAndATrash) {
    TemporaryVolume drive("USBSTICK");
    ASSERT_TRUE(makeClip(drive.path() / "Movies/game.MOV", "mov"));
    // Both trash folders hold real clips, so it is their place and not their content that keeps
    // them out.
    ASSERT_TRUE(makeClip(drive.path() / ".Trashes/501/old.mov", "mov"));
    ASSERT_TRUE(makeClip(drive.path() / ".Trash-1000/files/deleted.mov", "mov"));
    drive.touch("Movies/readme.txt");
    drive.touch("Movies/broken.mp4");  // found, but no video in it: left out
    SearchRun run(drive.string());
    ASSERT_TRUE(run.runToEnd());
    EXPECT_EQ(run.drive->type(), RemovableDrive::kTypeStorage);
    EXPECT_EQ(run.drive->icon(), "icon-usb.png");
    // Index 3 is the last rule, reached only because the three camera folders are absent.
    EXPECT_EQ(run.drive->currentRule(), RemovableDrive::searchRules()[3]);
    auto groups = run.drive->recordingGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(names(groups[0]), (std::vector<std::string>{"game.MOV"}));
    // Rules 1 to 3 found nothing, so the type never changed from the default... but rule 4 set it.
    EXPECT_EQ(run.count("type"), 1u);
}

TEST(DriveSearch, EmptyDriveEndsWithNoGroups) {
    TemporaryVolume drive("EMPTY");
    drive.touch("notes.txt");
    SearchRun run(drive.string());
    ASSERT_TRUE(run.runToEnd());
    EXPECT_EQ(run.completions.load(), 1);
    EXPECT_EQ(run.drive->type(), RemovableDrive::kTypeStorage);
    EXPECT_TRUE(run.drive->recordingGroups().empty());
    // Storage is also the type a drive starts with, so the missing announcement is what tells an
    // empty drive from one where movies were found.
    EXPECT_EQ(run.count("type"), 0u);
}

TEST(DriveSearch, DaysSplitAtLocalMidnightAndUndatedComeLast) {
    PinnedTimeZone tz("America/New_York");
    TemporaryVolume card("CAM");
    fs::path bdmv = card.path() / "AVCHD/BDMV";
    // This clip and the next are 40 minutes apart, yet belong to different days because midnight
    // lies between them.
    writeAvchdClip(bdmv, "00000", 10, CameraTime{2013, 3, 9, 23, 30, 0});
    writeAvchdClip(bdmv, "00001", 10, CameraTime{2013, 3, 10, 0, 10, 0});  // the night clocks go forward
    writeAvchdClip(bdmv, "00002", 10, CameraTime{2013, 3, 10, 9, 0, 0});
    // Three recordings whose date block holds month 13: no recording date at all.
    writeAvchdClip(bdmv, "00010", 3, CameraTime{2013, 13, 1, 0, 0, 0});
    // The clip numbers are hexadecimal: 0000F is followed by 00010. Without dates the order comes
    // from the names, and the clips are written in another order so that this shows.
    writeAvchdClip(bdmv, "0000A", 3, CameraTime{2013, 13, 1, 0, 0, 0});
    writeAvchdClip(bdmv, "0000F", 3, CameraTime{2013, 13, 1, 0, 0, 0});
    SearchRun run(card.string());
    ASSERT_TRUE(run.runToEnd());
    auto groups = run.drive->recordingGroups();
    ASSERT_EQ(groups.size(), 3u);
    // The newest day comes first, and the group without a date stands last.
    EXPECT_EQ(groups[0]->date(), midnight(2013, 3, 10));
    EXPECT_EQ(names(groups[0]), (std::vector<std::string>{"00001.MTS", "00002.MTS"}));
    EXPECT_EQ(groups[1]->date(), midnight(2013, 3, 9));
    EXPECT_EQ(names(groups[1]), (std::vector<std::string>{"00000.MTS"}));
    EXPECT_FALSE(groups[2]->date().has_value());
    EXPECT_EQ(names(groups[2]), (std::vector<std::string>{"0000A.MTS", "0000F.MTS", "00010.MTS"}));
}

TEST(DriveSearch, CancelDuringTheWalk) {
    TemporaryVolume card("BIGCARD");
    for (int i = 0; i < 40; ++i)
        writeAvchdClip(card.path() / "AVCHD/BDMV", fmt::format("{:05}", i), 2, CameraTime{2015, 6, 1, 10, i, 0});
    // The observer below uses these locals by reference, so the test waits for both queues to
    // empty before it goes on.
    auto drive = RemovableDrive::initWithPath(card.string());
    std::atomic<int> completions{0};
    std::atomic<bool> canceled{false};
    // The first file found sets the type; the cancel comes from inside the walk at that moment.
    drive->addObserver("type", [&](const std::string&) {
        drive->cancelSearch();
        // Cancelling takes effect at once, still inside the observer and before the walk has
        // returned.
        EXPECT_FALSE(drive->searching());
        canceled = true;
    });
    drive->searchWithCompletionBlock([&] { ++completions; });
    ASSERT_TRUE(RunLoop::runUntil([&] {
        // Waits for the cancel and not for a completion, which must never come. Without the flag,
        // empty queues could be mistaken for the end before anything had happened.
        return canceled.load() && drive->searchQueue()->operationCount() == 0 &&
               drive->processQueue()->operationCount() == 0;
    }));
    // Lets a completion wrongly queued on the main thread run now, so that the count below would
    // show it.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(drive->searchCanceled());
    EXPECT_FALSE(drive->searching());
    EXPECT_EQ(completions.load(), 0);
    // Of the 40 clips at most the one that set the type may have reached a group.
    size_t files = 0;
    for (const auto& g : drive->recordingGroups()) files += g->videos().size();
    EXPECT_LE(files, 1u);  // the walk stopped at once

    // A cancelled drive never searches again.
    drive->searchWithCompletionBlock([&] { ++completions; });
    EXPECT_FALSE(drive->searching());
    // The refused search must not even queue an operation.
    EXPECT_EQ(drive->searchQueue()->operationCount(), 0u);
    RunLoop::runUntilIdle();
    EXPECT_EQ(completions.load(), 0);
}

// The coach cancels while the search's last operation ends it (as "searching" turns false):
// the search was cancelled, so its completion never runs.
TEST(DriveSearch, CancelDuringTheLastOperationCallsNoCompletion) {
    // With no file to find, the type is never announced, so this test hooks on to "searching"
    // instead.
    TemporaryVolume card("EMPTY");
    auto drive = RemovableDrive::initWithPath(card.string());
    std::atomic<int> completions{0};
    std::atomic<bool> canceled{false};
    drive->addObserver("searching", [&](const std::string&) {
        // The announcement at the start finds searching() true and returns before the flag is
        // touched. At the end the exchange lets the cancel through once, even if cancelling should
        // announce "searching" again.
        if (drive->searching() || canceled.exchange(true)) return;
        drive->cancelSearch();
    });
    drive->searchWithCompletionBlock([&] { ++completions; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return canceled.load() && drive->searchQueue()->operationCount() == 0; }));
    // Gives a completion still waiting on the main thread its chance to run before the count is
    // checked.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(drive->searchCanceled());
    EXPECT_FALSE(drive->searching());
    EXPECT_EQ(completions.load(), 0);
}

}  // namespace
