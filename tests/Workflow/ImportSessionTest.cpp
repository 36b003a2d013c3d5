// The import session without a screen: the sources it takes, real imports of clips made
// with ffmpeg over a real store, and the events it tells its listener.
#include "Workflow/ImportSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Pipeline/ImportChain.h"
#include "Platform/RunLoop.h"
#include "Utils/PreferenceController.h"
#include "VideoInfo/Dvd.h"
#include "VideoInfo/RecordingGroup.h"
#include "Workflow/ImportSessionSources.h"
#include "support/MediaFixtures.h"
#include "support/StoreFixture.h"

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// The events in order, as text; the quality question answered as the test says.
class RecordingListener : public ImportSessionListener {
public:
    // Kept as a number beside the event text, so an expected event list need not know the size
    // ffmpeg gave a clip.
    void importTotalKnown(uint64_t totalBytes) override {
        total = totalBytes;
        events.push_back("total");
    }
    // Holds just the last value and adds no event: the number of progress calls can vary, and the
    // tests compare whole event lists.
    void importProgressed(double bytesDone) override { progress = bytesDone; }
    void importCompleted(ObjectId) override { events.push_back("completed"); }
    void importFailed(const std::optional<std::string>&) override { events.push_back("failed"); }
    // The enum's number goes into the text. The free function deadEnd() builds the same text for
    // the expected lists, so the two must change together, and ended() relies on the "dead end"
    // prefix.
    void importReachedDeadEnd(ImportDeadEnd deadEnd) override {
        events.push_back("dead end " + std::to_string(int(deadEnd)));
    }
    // The question is recorded before the check for an answer, so count() sees it even when nobody
    // can answer. With an answer set, the callback runs before this returns true; without one it
    // is not called at all and false is returned.
    bool askVideoQuality(std::function<void(bool hd)> answer) override {
        events.push_back("ask quality");
        if (!quality) return false;
        answer(*quality);
        return true;
    }
    // True once an outcome was heard. "total" and "ask quality" are steps on the way and do not
    // count. rfind with position 0 is a starts-with check, so a dead end of whatever number
    // matches.
    bool ended() const {
        return std::any_of(events.begin(), events.end(), [](const std::string& e) {
            return e == "completed" || e == "failed" || e.rfind("dead end", 0) == 0;
        });
    }

    std::optional<bool> quality;  // none: nobody can answer
    std::vector<std::string> events;
    uint64_t total = 0;
    double progress = 0;
};

std::string deadEnd(ImportDeadEnd d) { return "dead end " + std::to_string(int(d)); }

// A session over a real store and a temporary folder. Members are built in the order declared and
// destroyed in reverse, so the listener must stay above the session that is created with it.
class ImportSessionTest : public ::testing::Test {
protected:
    StoreFixture store;
    MediaTempDir media{"korvel-import-session"};
    RecordingListener listener;
    std::shared_ptr<ImportSession> session = ImportSession::create(listener);

    // The order matters: wait until the session has no work left, drop it, run what is still
    // queued in the loop, and settle the store last, when nothing of the import can write to it
    // any more.
    void TearDown() override {
        EXPECT_TRUE(RunLoop::runUntil([&] { return session->isIdle(); }));
        session.reset();
        RunLoop::runUntilIdle();
        store.settle();
    }

    // Writes a two-second test pattern at 25 frames a second, 50 frames in all, and returns its
    // path. The size lets a test choose between SD and HD. A failed ffmpeg run is reported here,
    // but the path is still returned. The "file:" prefix keeps ffmpeg from reading a colon in the
    // path as a protocol.
    std::string clip(const std::string& name, const std::string& size = "160x120") {
        std::string path = media / name;
        EXPECT_TRUE(MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=" + size + ":rate=25", "-c:v",
                                    "mpeg4", "-f", "mov", "file:" + path}));
        return path;
    }
    // Runs until the listener heard the outcome and nothing of the import is left.
    bool run() {
        // The outcome is stored before the second wait, because the listener can hear it while the
        // session still has work to finish. False means that no outcome came within 120 seconds.
        const bool ended = RunLoop::runUntil([&] { return listener.ended(); }, std::chrono::seconds(120));
        EXPECT_TRUE(RunLoop::runUntil([&] { return session->isIdle(); }));
        RunLoop::runUntilIdle();
        return ended;
    }
    // Compares the whole text, unlike ended(), so a dead end is counted only when its number is
    // given too.
    size_t count(const std::string& event) const {
        return size_t(std::count(listener.events.begin(), listener.events.end(), event));
    }
};

TEST_F(ImportSessionTest, FoldersGiveOnlyTheAcceptedFilesDirectlyInsideThem) {
    const fs::path r = media.path() / "drop";
    // The folders come first: an ofstream does not create missing directories, and the files below
    // would silently not be written.
    fs::create_directories(r / "sub" / "deeper");
    fs::create_directories(r / "disc" / "VIDEO_TS");
    for (const char* name : {"game.mp4", "GAME2.MOV", "lower.mts", ".hidden.mpg", "notes.txt", "noext", "sub/inner.mp4",
                             "sub/deeper/deep.mp4", "disc/VIDEO_TS/VTS_01_1.VOB"})
        std::ofstream(r / name) << "x";
    fs::create_directories(r / "folder.mp4");  // a folder with an accepted name is no file
    // Sorts by byte value, so upper case comes before lower case: ".hidden.mpg", "GAME2.MOV",
    // "game.mp4", "lower.mts". The expected list goes through it as well and can be written in
    // whatever order.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::string d = r.string();
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> files;
    } cases[] = {
        {"a file", {d + "/game.mp4"}, {d + "/game.mp4"}},
        {"an upper-case extension", {d + "/GAME2.MOV"}, {d + "/GAME2.MOV"}},
        {"a wrong extension, and none", {d + "/notes.txt", d + "/noext"}, {}},
        {"a missing path", {d + "/missing.mp4"}, {}},
        {"a folder with files: its own accepted ones, hidden ones too",
         {d},
         sorted({d + "/.hidden.mpg", d + "/GAME2.MOV", d + "/game.mp4", d + "/lower.mts"})},
        {"a nested folder gives only its own level", {d + "/sub"}, {d + "/sub/inner.mp4"}},
        {"a file of a sub-folder, named itself", {d + "/sub/deeper/deep.mp4"}, {d + "/sub/deeper/deep.mp4"}},
        {"a DVD folder gives nothing: its video is in its sub-folder", {d + "/disc"}, {}},
        {"the VIDEO_TS folder itself gives its VOB files", {d + "/disc/VIDEO_TS"}, {d + "/disc/VIDEO_TS/VTS_01_1.VOB"}},
        {"paths keep their order",
         {d + "/lower.mts", d + "/missing.mp4", d + "/game.mp4"},
         {d + "/lower.mts", d + "/game.mp4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ImportSources::addFilesFromFolders(c.paths);
        // The case with three paths stays unsorted on purpose: sorting would put game.mp4 before
        // lower.mts and hide a lost order.
        if (c.paths.size() == 1) got = sorted(got);  // a folder lists in the file system's order
        EXPECT_EQ(got, c.files);
    }
}

TEST_F(ImportSessionTest, ADroppedFileBecomesAProjectOfClips) {
    const std::string file = clip("game.mov");
    // The project is there as soon as this returns true, before the run loop has turned, so it can
    // be checked at once.
    ASSERT_TRUE(session->startFiles({file}));
    auto project = session->project();
    ASSERT_TRUE(project);
    EXPECT_EQ(project->videoSourceType(), VideoSourceFiles);
    // One import at a time.
    EXPECT_FALSE(session->startFiles({file}));

    ASSERT_TRUE(run());
    // The exact list also shows that a clip of 160x120 raises no quality question.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"total", "completed"}));
    EXPECT_TRUE(session->chain()->isIdle());
    EXPECT_GE(project->clipCount(), 1u);
    EXPECT_TRUE(project->publishStartDate());
    EXPECT_GE(project->preparingTime(), 0.0);
    // Every byte of the file counted once: the copy's share and the scan's.
    EXPECT_EQ(listener.total, fs::file_size(file));
    // The last progress told equals the total, so a progress bar ends exactly full.
    EXPECT_DOUBLE_EQ(listener.progress, double(fs::file_size(file)));
    EXPECT_TRUE(fs::exists(fs::path(*project->directory()) / "Video" / "game.mov"));
}

// The cases share one session and one stored preference, so their order is part of the test: the
// third stores SD, and the fourth offers HD but is not asked, so SD stays. 320x540 counts as HD in
// spite of its small width.
TEST_F(ImportSessionTest, OnlyAnHdFileAsksForTheQualityWhileItWasNeverChosen) {
    struct Case {
        const char* name;
        std::string size;
        std::optional<bool> answer;
        bool asked;
        std::optional<bool> stored;
    } cases[] = {
        {"an SD file", "160x120", true, false, std::nullopt},
        {"an HD file, nobody to answer", "320x540", std::nullopt, true, std::nullopt},
        {"an HD file, answered SD", "320x540", false, true, false},
        {"an HD file once answered", "320x540", true, false, false},
    };
    // Numbers the clips file0.mov, file1.mov and so on, so no case writes over the clip of an
    // earlier one.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listener.events.clear();
        listener.quality = c.answer;
        session->forgetProject();
        ASSERT_TRUE(session->startFiles({clip("file" + std::to_string(n++) + ".mov", c.size)}));
        ASSERT_TRUE(run());
        EXPECT_EQ(count("ask quality"), c.asked ? 1u : 0u);
        EXPECT_EQ(count("completed"), 1u);
        EXPECT_EQ(PreferenceController::hasSetQuality(), c.stored.has_value());
        // Compared only when a choice is expected; otherwise the check above has already shown
        // that none was stored.
        if (c.stored) { EXPECT_EQ(PreferenceController::publishHD(), *c.stored); }
    }
}

TEST_F(ImportSessionTest, AFailingStageIsTheFailureEvent) {
    // A card's recording whose file is gone by the time it is copied.
    const std::string file = clip("gone.mov");
    // The facts must be read while the file exists; it is removed only after they are in the
    // group. The session then starts from facts that look good, and the copy is what fails.
    auto facts = std::make_shared<DefaultVideoFileInfo>();
    ASSERT_TRUE(facts->readFile(file));
    auto group = RecordingGroup::initWithDate(std::nullopt);
    group->addVideo(facts);
    fs::remove(file);

    // Starting succeeds although the file is gone: the loss shows during the import, after the
    // total was told. The project stays, with no clips.
    ASSERT_TRUE(session->startRecordingGroup(*group, true));
    EXPECT_EQ(session->project()->videoSourceType(), VideoSourceExternalHD);
    ASSERT_TRUE(run());
    EXPECT_EQ(listener.events, (std::vector<std::string>{"total", "failed"}));
    EXPECT_EQ(session->project()->clipCount(), 0u);
}

TEST_F(ImportSessionTest, ImportsThatCannotGoOnAreDeadEnds) {
    std::ofstream(media / "notes.txt") << "x";
    std::ofstream(media / "broken.mp4") << "no video here";
    // The project flag serves twice: as the expected result of startFiles and as whether the
    // session holds a project afterwards. broken.mp4 passes by its extension, so it gets a project
    // and a total before the dead end.
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> events;
        bool project;
    } cases[] = {
        {"a drop without accepted files",
         {media / "notes.txt", media / "missing.mp4"},
         {deadEnd(ImportDeadEnd::NoAcceptedFiles)},
         false},
        {"a drop of a file without video", {media / "broken.mp4"}, {"total", deadEnd(ImportDeadEnd::NoVideo)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, ended() would find the outcome of the case before and run() would stop
        // waiting too early.
        listener.events.clear();
        session->forgetProject();
        EXPECT_EQ(session->startFiles(c.paths), c.project);
        ASSERT_TRUE(run());
        EXPECT_EQ(listener.events, c.events);
        EXPECT_EQ(bool(session->project()), c.project);
    }
    listener.events.clear();
    session->forgetProject();
    EXPECT_FALSE(session->startRecordingGroup(*RecordingGroup::initWithDate(std::nullopt), false));
    ASSERT_TRUE(run());
    EXPECT_EQ(listener.events, std::vector<std::string>{deadEnd(ImportDeadEnd::NoRecordings)});
    // forgetProject only lets go of the session's project; the one made for broken.mp4 is still in
    // the store. The empty group added none, so the count stays at 1.
    EXPECT_EQ(Project::fetchAll(KorvelCoreData::mainContext()).size(), 1u);  // only the file drop's

    // A disc folder without title sets starts nothing either.
    listener.events.clear();
    session->forgetProject();
    fs::create_directories(media.path() / "BLANK" / "VIDEO_TS");
    Dvd blank((media.path() / "BLANK").string());
    blank.parse();
    EXPECT_FALSE(session->startDvd(blank));
    ASSERT_TRUE(run());
    EXPECT_EQ(listener.events, std::vector<std::string>{deadEnd(ImportDeadEnd::NoTitleSets)});
    EXPECT_FALSE(session->project());
    EXPECT_EQ(Project::fetchAll(KorvelCoreData::mainContext()).size(), 1u);
}

// Cancelled before the run loop turns, so not even the total is told. run() would not do here: it
// waits for an outcome that does not come. The project made at the start remains, without clips.
TEST_F(ImportSessionTest, ACancelledImportTellsNothingMore) {
    ASSERT_TRUE(session->startFiles({clip("game.mov")}));
    session->cancel();
    EXPECT_TRUE(RunLoop::runUntil([&] { return session->isIdle(); }));
    RunLoop::runUntilIdle();
    EXPECT_TRUE(listener.events.empty());
    EXPECT_TRUE(session->project());
    EXPECT_EQ(session->project()->clipCount(), 0u);
}

}  // namespace
