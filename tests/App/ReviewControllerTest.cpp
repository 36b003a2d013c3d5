// The review screen's logic over a real store in a temporary data folder, with a fake movie
// player, a fake view and virtual time for the undo lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <thread>

#include "App/ReviewFakes.h"
#include "App/ShellFakes.h"
#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Publish/PublishNotices.h"
#include "Shell/ReviewController.h"
#include "Shell/UndoManager.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/PreferenceController.h"
#include "support/StoreFixture.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// One frame at this rate lasts about 0.0334 s. The split tests depend on it: a cut at 18 s starts
// the new piece at about 18.0334 s.
constexpr double kFps = 29.97;

// The controller gets plain addresses of the view, player, undo manager and alerts, so those
// members stand above it: members are destroyed in reverse order, and the fakes outlive the
// controller. The store comes first for the same reason, since the project and its clips live in
// it.
class ReviewControllerTest : public ::testing::Test {
protected:
    StoreFixture store;
    // Time moves only when a test advances it. Tests that undo and then redo advance it by half a
    // second and drain the run loop in between, so that the undo lock has run out.
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    FakeReviewView view;
    FakeMoviePlayer player;
    UndoManager undo;
    FakeAlerts alerts;
    std::shared_ptr<ReviewController> controller;
    std::shared_ptr<Project> project;
    NotificationObservations watch;
    // Notice name and, for the clip notices, the clip's object id.
    std::vector<std::pair<std::string, ObjectId>> notices;

    void SetUp() override {
        // Installed before the controller exists, so that the delays it asks for run on virtual
        // time. TearDown sets it back to null, or the next test would inherit this clock.
        Scheduler::setSharedInstanceForTesting(clock);
        PreferenceController::registerStandardDefaults();
        for (const char* name :
             {Notice::ClipDidPlay, Notice::ClipDidPause, Notice::ClipWasEdited, Notice::ClipWasDeleted,
              Notice::ClipDidBecomeReady, Notice::DisplayError, Notice::ReviewDidComplete, Notice::ProjectDidCancel}) {
            watch.add(name, [this](const Notification& n) {
                // The pointer form of any_cast gives null instead of throwing when the notice
                // carries no ObjectId, so such notices are recorded with id 0.
                ObjectId id = 0;
                if (auto p = std::any_cast<ObjectId>(&n.object)) id = *p;
                notices.emplace_back(n.name, id);
            });
        }
        project = Project::create(KorvelCoreData::mainContext());
        project->setProgressState(ProjectProgressImported);
        controller = std::make_shared<ReviewController>(ReviewController::Seams{&view, &player, &undo, &alerts});
        // The link back to the controller is set by hand. A test that builds a second controller
        // over the same view has to move this pointer, and put it back afterwards.
        view.controller = controller.get();
    }
    // The order matters. Observers go first, so nothing is recorded while the screen is taken
    // down; the controller goes before the run loop is drained, so work still queued for it finds
    // it gone; the store is settled last, when nothing else can change it.
    void TearDown() override {
        watch.removeAll();
        controller.reset();
        RunLoop::runUntilIdle();
        Scheduler::setSharedInstanceForTesting(nullptr);
        store.settle();
    }

    // The paths are just names: nothing is created on disk here. The default aspect of 1.33 keeps
    // the normal window layout; tests of the wide layout pass 1.78.
    std::shared_ptr<VideoFile> makeFile(const std::string& path, double duration, double aspect = 1.33) {
        auto file = VideoFile::create(KorvelCoreData::mainContext());
        file->setFullName(path);
        file->setDuration(duration);
        file->setFrameRate(kFps);
        file->setAspectRatio(aspect);
        project->addFilesObject(file);
        return file;
    }
    // Tests create clips in the order in which they expect to find them in the controller's list.
    // The default source type matters for the flag tests, because an edit decides the flags of
    // scene clips again. A whole-file clip also needs setIsFullFile before start().
    std::shared_ptr<VideoClip> makeClip(const std::shared_ptr<VideoFile>& file, double in, double out,
                                        bool flagged = false, int16_t sourceType = VideoClipSourceSceneScan) {
        auto clip = VideoClip::create(KorvelCoreData::mainContext());
        clip->setFile(file);
        clip->setMarkIn(in);
        clip->setMarkOut(out);
        clip->setSourceType(sourceType);
        clip->setFlagged(flagged);
        project->addClipsObject(clip);
        return clip;
    }
    // Files and clips must be made before this call. The save comes first, so that a later
    // hasChanges() tells about the edits under test and not about the setup. A failed ASSERT here
    // leaves this helper alone, not the calling test.
    void start() {
        ASSERT_TRUE(project->save());
        controller->setProject(project);
        controller->viewDidLoad();
        controller->viewActive();
    }
    std::vector<std::string> noticeNames() const {
        std::vector<std::string> out;
        for (auto& n : notices) out.push_back(n.first);
        return out;
    }
    // Ids tell a record that was put back from a new record covering the same span, which
    // comparing marks could not do.
    std::vector<ObjectId> clipIds() const {
        std::vector<ObjectId> out;
        for (auto& c : controller->clips()) out.push_back(c->objectId());
        return out;
    }
};

TEST(ReviewPlayFile, SourceInAPlayerFormatElseTheLowestQualityEncodedVideoOnceMade) {
    StoreFixture store;
    auto ctx = KorvelCoreData::mainContext();
    struct Encoded {
        int16_t quality;
        int16_t state;
        const char* name;
    };
    // What the rows pin down: a playable source wins even when an encoded copy exists; .mts, .vob
    // and .mod sources need a copy; a copy still to be made does not count, while an uploaded one
    // does; quality 25 beats 50 although it is listed second; a copy ending in .flv is refused;
    // and the extension is compared without regard to case, as M2TS and MP4 show.
    struct Case {
        const char* source;
        std::vector<Encoded> encoded;
        std::optional<std::string> expected;
    } cases[] = {
        {"/v/game.mov", {}, "/v/game.mov"},
        {"/v/game.M2TS", {}, "/v/game.M2TS"},
        {"/v/game.mp4", {{25, 0, "/p/a.mp4"}}, "/v/game.mp4"},
        {"/v/game.mts", {}, std::nullopt},
        {"/v/game.mts", {{25, PublishStateToBeMade, "/p/a.mp4"}}, std::nullopt},
        {"/v/game.vob",
         {{50, PublishStateMade, "/p/high.mp4"}, {25, PublishStateUploaded, "/p/low.mp4"}},
         "/p/low.mp4"},
        {"/v/game.mod", {{25, PublishStateMade, "/p/odd.flv"}}, std::nullopt},
        {"/v/noextension", {{25, PublishStateMade, "/p/x.MP4"}}, "/p/x.MP4"},
    };
    for (auto& c : cases) {
        auto file = VideoFile::create(ctx);
        file->setFullName(std::string(c.source));
        auto clip = VideoClip::create(ctx);
        clip->setFile(file);
        for (auto& e : c.encoded) {
            auto video = EncodedVideo::create(ctx);
            video->setQuality(e.quality);
            video->setPublishState(e.state);
            video->setFileName(std::string(e.name));
            clip->addEncodedVideosObject(video);
        }
        EXPECT_EQ(ReviewController::validClipFileName(*clip), c.expected) << c.source;
    }
}

TEST_F(ReviewControllerTest, EntryPlaysTheFirstClipFromItsMarkInMutedWithoutAudioAndStopsAtItsMarkOut) {
    PreferenceController::setObject(PreferenceKeys::PublishAudio, false);
    auto file = makeFile("/v/game.mov", 60);
    auto first = makeClip(file, 10, 20);
    makeClip(file, 20.1, 30);
    start();

    // Two clips share this file, yet it is opened once, for the selected clip.
    ASSERT_EQ(player.opened, std::vector<std::string>{"/v/game.mov"});
    auto movie = player.last;
    EXPECT_EQ(view.selected, 0u);
    EXPECT_TRUE(view.focused);
    EXPECT_TRUE(view.mouseMoved);
    EXPECT_TRUE(view.timer);
    EXPECT_TRUE(controller->movieLoading());
    EXPECT_EQ(controller->markIn(), 10);
    EXPECT_EQ(controller->markOut(), 20);
    EXPECT_TRUE(first->playing());
    EXPECT_FALSE(first->viewed());
    EXPECT_EQ(movie->plays, 0) << "playback waits until the movie can play";

    // Reaching a playable state is what sets things going: the seek to the mark in, the muting,
    // the start of playback and the viewed mark all wait for it.
    movie->reachLoadState(Movie::kLoadStatePlayable);
    EXPECT_FALSE(controller->movieLoading());
    EXPECT_EQ(movie->seeks, std::vector<double>{10});
    EXPECT_TRUE(movie->muted);
    EXPECT_EQ(movie->plays, 1);
    EXPECT_TRUE(first->viewed());
    movie->reachLoadState(Movie::kLoadStateComplete);
    EXPECT_EQ(movie->seeks, (std::vector<double>{10, 10})) << "each playable notice restarts the clip";

    movie->reportRate(1.0);
    EXPECT_TRUE(controller->isPlaying());
    movie->time = 15;
    controller->updateTime();
    controller->updateTime();
    EXPECT_EQ(controller->currentTime(), 15);
    EXPECT_EQ(view.timeAnnouncements, 1) << "an unchanged position is not announced";
    EXPECT_TRUE(movie->playing);
    // A position equal to the mark out already counts as the end. The stop is made by updateTime,
    // so playback ends at the first poll that finds the position there.
    movie->time = 20;
    controller->updateTime();
    EXPECT_FALSE(movie->playing) << "stopped at the clip's end";
    movie->reportRate(0);
    EXPECT_FALSE(controller->isPlaying());
    // The second load state restarted the clip, but the whole run still gives a single play notice
    // and a single pause notice.
    EXPECT_EQ(noticeNames(), (std::vector<std::string>{Notice::ClipDidPlay, Notice::ClipDidPause}));

    controller->setCurrentTime(12.5);
    EXPECT_EQ(movie->time, 12.5);
}

TEST_F(ReviewControllerTest, FullFileClipStartsAtTheFileStartAndPlaysToItsEnd) {
    auto file = makeFile("/v/whole.mp4", 42);
    // Both stored marks are 0. For a full-file clip the controller takes the end from the file's
    // duration instead, so markOut() reads 42.
    auto clip = makeClip(file, 0, 0, false, VideoClipSourceWholeFile);
    clip->setIsFullFile(true);
    start();
    auto movie = player.last;
    EXPECT_EQ(controller->markIn(), 0);
    EXPECT_EQ(controller->markOut(), 42);
    movie->reachLoadState(Movie::kLoadStatePlayable);
    EXPECT_TRUE(movie->seeks.empty());
    EXPECT_FALSE(movie->muted) << "audio is published by default";
    // Just short of the file's end at 42. A check against the stored mark out of 0 would have
    // stopped the movie at this poll.
    movie->time = 41.9;
    controller->updateTime();
    EXPECT_TRUE(movie->playing);
}

TEST_F(ReviewControllerTest, FirstClipWithoutPlayFileStaysSelectedButShowsNoRow) {
    // No encoded copy is made for this .mts file, so there is nothing to open. The controller
    // keeps the clip as its selection and does not skip ahead to the second clip, which could
    // play.
    auto file = makeFile("/v/game.mts", 60);
    auto first = makeClip(file, 0, 10);
    makeClip(makeFile("/v/other.mov", 60), 0, 10);
    start();
    EXPECT_TRUE(player.opened.empty());
    EXPECT_EQ(controller->selectedClip(), first);
    EXPECT_FALSE(view.selected.has_value());
    EXPECT_FALSE(controller->canSplitClip());
    EXPECT_FALSE(controller->movieLoading());
    EXPECT_EQ(controller->markOut(), 10);
    // Without a movie the poll has no position to read, and the time has to stay 0.
    controller->updateTime();
    EXPECT_EQ(controller->currentTime(), 0);
}

TEST_F(ReviewControllerTest, MovieThatCannotOpenAsksForTheErrorSheetAndKeepsTheMarks) {
    auto file = makeFile("/v/a.mov", 60);
    makeClip(file, 1, 5);
    auto broken = makeFile("/v/broken.mov", 60);
    makeClip(broken, 7, 9);
    player.failures["/v/broken.mov"] = Error("QTMovieErrorDomain", -2048, "The file is not a movie.");
    start();
    // The row moves to the broken clip, but the marks are replaced only once a movie opens: they
    // still read 1 and 5, not 7 and 9.
    controller->playNextClip();
    EXPECT_EQ(view.selected, 1u);
    EXPECT_FALSE(controller->movieLoading());
    EXPECT_EQ(controller->markIn(), 1);
    EXPECT_EQ(controller->markOut(), 5);
    ASSERT_EQ(noticeNames(), std::vector<std::string>{Notice::DisplayError});

    // A movie whose load fails ends loading without an error sheet; the player may still
    // say it plays, but nothing does: Pause stays off.
    notices.clear();
    controller->playPreviousClip();
    player.last->reachLoadState(Movie::kLoadStateError);
    player.last->reportRate(1.0);
    EXPECT_FALSE(controller->movieLoading());
    EXPECT_FALSE(controller->isPlaying());
    EXPECT_TRUE(notices.empty());  // nothing plays, so the held encodes go on
}

// Back from organise makes a new review screen over the same clips: only the clip it plays
// carries the playing mark.
TEST_F(ReviewControllerTest, AScreenThatGoesTakesItsPlayingMarkWithIt) {
    auto file = makeFile("/v/a.mov", 60);
    makeClip(file, 0, 10);
    makeClip(file, 10, 20);
    makeClip(file, 20, 30);
    auto playing = [](const ReviewController& c) {
        std::vector<size_t> rows;
        for (size_t i = 0; i < c.clips().size(); ++i)
            if (c.clips()[i]->playing()) rows.push_back(i);
        return rows;
    };
    start();
    // Moves off row 0 on purpose. The next screen starts on row 0, so a mark left behind on row 1
    // would show up below as {0, 1}.
    controller->playNextClip();
    EXPECT_EQ(playing(*controller), std::vector<size_t>{1});
    // The mark has to go when the screen is left, not when the controller is destroyed: the old
    // controller is still alive while the new one runs.
    controller->viewInactive();
    EXPECT_TRUE(playing(*controller).empty());

    auto again = std::make_shared<ReviewController>(ReviewController::Seams{&view, &player, &undo, &alerts});
    view.controller = again.get();
    again->setProject(project);
    again->viewDidLoad();
    again->viewActive();
    EXPECT_EQ(playing(*again), std::vector<size_t>{0});
    again->viewInactive();
    // The second controller ends with this scope, so the view is pointed back at the fixture's
    // controller, which is still alive, instead of keeping a dangling pointer.
    view.controller = controller.get();
}

TEST_F(ReviewControllerTest, NavigationAndCombineOfferFollowTheRowAndTheFile) {
    auto a = makeFile("/v/a.mov", 60);
    auto b = makeFile("/v/b.mov", 60);
    makeClip(a, 0, 10);
    // The 0.1 s gap after the first clip does not stop the two from being combined; what counts is
    // that they are neighbours from the same file.
    makeClip(a, 10.1, 20);
    makeClip(b, 0, 10);
    start();
    // Row 1 is the telling case: there is a next clip to play, but it comes from the other file,
    // so it can be combined backwards and not forwards. Row 2 has a previous clip and still cannot
    // combine, for the same reason.
    struct Expect {
        bool previous, next, combinePrevious, combineNext;
    } expected[] = {{false, true, false, true}, {true, true, true, false}, {true, false, false, false}};
    for (size_t row = 0; row < 3; ++row) {
        if (row > 0) controller->playNextClip();
        ASSERT_EQ(view.selected, row);
        EXPECT_EQ(controller->canPlayPrevious(), expected[row].previous) << row;
        EXPECT_EQ(controller->canPlayNext(), expected[row].next) << row;
        EXPECT_EQ(controller->canCombineWithPrevious(), expected[row].combinePrevious) << row;
        EXPECT_EQ(controller->canCombineWithNext(), expected[row].combineNext) << row;
        EXPECT_TRUE(controller->canDeleteClip());
    }
    controller->playNextClip();
    EXPECT_EQ(view.selected, 2u) << "nothing after the last clip";
    EXPECT_FALSE(controller->clips()[0]->playing()) << "only the selected clip is playing";
    EXPECT_TRUE(controller->clips()[2]->playing());
}

TEST_F(ReviewControllerTest, LeavingAPlayingClipForOneWithoutMovieReleasesTheEncoder) {
    auto file = makeFile("/v/a.mov", 60);
    makeClip(file, 0, 10);
    makeClip(makeFile("/v/b.mts", 60), 0, 10);
    start();
    player.last->reachLoadState(Movie::kLoadStatePlayable);
    player.last->reportRate(1.0);
    // The .mts clip has no movie, so no later rate report can announce the pause. The controller
    // must post it while leaving the old movie, or encodes held back during playback would stay
    // held.
    controller->playNextClip();
    EXPECT_FALSE(controller->movie());
    EXPECT_FALSE(controller->isPlaying());
    EXPECT_EQ(noticeNames(), (std::vector<std::string>{Notice::ClipDidPlay, Notice::ClipDidPause}));
}

TEST_F(ReviewControllerTest, FlagHelperCountAndJumpToNextFlaggedClip) {
    auto file = makeFile("/v/a.mov", 100);
    makeClip(file, 0, 10);
    makeClip(file, 10, 20, true);
    makeClip(file, 20, 30);
    makeClip(file, 30, 40, true);
    start();
    EXPECT_TRUE(view.flagBoxShown);
    EXPECT_EQ(view.viewHeight, 500);
    EXPECT_EQ(controller->flaggedClipCount(), 2);
    EXPECT_EQ(controller->flaggedClipCountText(), "2 clips");
    // The search starts after the selected row: from 0 it finds 1, from 1 it passes 2 and finds 3,
    // and from 3 it runs off the end and finds 1 again.
    controller->jumpToNext();
    EXPECT_EQ(view.selected, 1u);
    controller->jumpToNext();
    EXPECT_EQ(view.selected, 3u);
    controller->jumpToNext();
    EXPECT_EQ(view.selected, 1u) << "wraps from the last clip to the top";
    EXPECT_EQ(ReviewController::flaggedClipCountString(1), "1 clip");
}

TEST_F(ReviewControllerTest, NoFlaggedClipHidesTheHelperBeforeTheViewIsShownAndJumpDoesNothing) {
    auto file = makeFile("/v/a.mov", 100);
    makeClip(file, 0, 10);
    makeClip(file, 10, 20);
    start();
    EXPECT_FALSE(view.flagBoxShown);
    // At entry the 41 points of the box come off the view alone. Once the screen is shown, hiding
    // the box takes the same 41 off the window, as EditsReDecideTheFlagsAndTheHelperBox checks.
    EXPECT_EQ(view.viewHeight, 500 - 41);
    EXPECT_EQ(view.windowHeight, 600) << "the window is fitted to the view afterwards";
    EXPECT_FALSE(controller->isFlagHelperVisible());
    EXPECT_EQ(controller->flaggedClipCountText(), "0 clips");
    controller->jumpToNext();
    EXPECT_EQ(view.selected, 0u);
}

TEST_F(ReviewControllerTest, WidescreenLayoutFollowsTheSelectedClipAndLeavingRestoresIt) {
    auto wide = makeFile("/v/wide.mov", 60, 1.78);
    auto narrow = makeFile("/v/narrow.mov", 60, 1.33);
    makeClip(wide, 0, 10);
    makeClip(narrow, 0, 10);
    start();
    EXPECT_EQ(view.windowWidth, 800 + 165);
    EXPECT_EQ(view.videoWidth, 661);
    controller->playNextClip();
    EXPECT_EQ(view.windowWidth, 800);
    // A narrow clip clears the video width instead of setting another number, so the view goes
    // back to its own layout.
    EXPECT_FALSE(view.videoWidth.has_value());
    controller->playPreviousClip();
    EXPECT_EQ(view.windowWidth, 965);
    player.last->reportRate(1.0);
    // Drops the play notice just caused by the rate report, so that what follows was posted by
    // leaving the screen: it must end with a pause and contain no new play.
    notices.clear();
    controller->viewInactive();
    EXPECT_EQ(view.windowWidth, 800);
    EXPECT_FALSE(controller->isWidescreen());
    EXPECT_FALSE(view.shown);
    EXPECT_FALSE(view.timer);
    EXPECT_FALSE(view.mouseMoved);
    auto names = noticeNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), Notice::ClipDidPause) << "held encodes go on";
    EXPECT_EQ(std::count(names.begin(), names.end(), Notice::ClipDidPlay), 0);
}

TEST_F(ReviewControllerTest, AllWidescreenProjectOpensWide) {
    // An .mts file without an encoded copy opens no movie, so this also shows that the layout is
    // taken from the file's stored aspect ratio and not from a running movie.
    auto wide = makeFile("/v/wide.mts", 60, 1.78);
    makeClip(wide, 0, 10);
    makeClip(wide, 10, 20);
    start();
    EXPECT_TRUE(controller->isWidescreen());
    EXPECT_EQ(view.windowWidth, 965);
}

TEST_F(ReviewControllerTest, EncodingProgressNamesTheClipByPositionFromAnyThread) {
    auto file = makeFile("/v/a.mov", 100);
    makeClip(file, 0, 10);
    makeClip(file, 10, 20);
    auto third = makeClip(file, 20, 30);
    // Never added to the project, so it has an id but no position in the list. Its notice still
    // moves the progress bar but must leave the label as it was.
    auto stranger = VideoClip::create(KorvelCoreData::mainContext());
    start();
    view.encodingLabel = "before";

    PublishNotices::post(PublishNotices::ClipEncodingProgress{0.25, 10, true, stranger->objectId()});
    RunLoop::runUntilIdle();
    EXPECT_EQ(view.encodingLabel, "before");
    EXPECT_EQ(view.encodingProgress, 0.25);

    std::thread retry([&] {
        PublishNotices::post(PublishNotices::ClipEncodingProgress{0.5, 10, true, third->objectId()});
    });
    // After the join the notice has certainly been posted, so the old value of 0.25 below shows
    // that it is waiting for the main run loop and was not applied on the posting thread.
    retry.join();
    EXPECT_EQ(view.encodingProgress, 0.25) << "applied on the main thread";
    RunLoop::runUntilIdle();
    EXPECT_EQ(view.encodingLabel, "Encoding Clip 3...");
    EXPECT_EQ(view.encodingProgress, 0.5);

    // A notice without a clip id changes the progress and keeps the last label.
    PublishNotices::post(PublishNotices::ClipEncodingProgress{1.0, 10, false, std::nullopt});
    RunLoop::runUntilIdle();
    EXPECT_EQ(view.encodingLabel, "Encoding Clip 3...");
    EXPECT_EQ(view.encodingProgress, 1.0);

    // A notice after the screen has gone touches nothing.
    PublishNotices::post(PublishNotices::ClipEncodingProgress{0.1, 10, true, third->objectId()});
    // The notice is already queued at this point, and the controller goes before the run loop
    // delivers it.
    controller.reset();
    RunLoop::runUntilIdle();
    EXPECT_EQ(view.encodingProgress, 1.0);
}

// A camera's stream file plays only from its encoded copy: the clip shown while that copy
// is still being made starts to play as soon as it is there, without being chosen again.
TEST_F(ReviewControllerTest, TheShownClipPlaysOnceItsEncodedCopyIsMade) {
    auto clip = makeClip(makeFile("/v/00001.MTS", 60), 0, 10);
    auto video = EncodedVideo::create(KorvelCoreData::mainContext());
    // The copy already has a file name, but its state says it is not made yet. The state decides,
    // so entry opens nothing.
    video->setPublishState(PublishStateToBeMade);
    video->setFileName(std::string("/p/00001.mp4"));
    clip->addEncodedVideosObject(video);
    start();
    EXPECT_FALSE(controller->movie());
    EXPECT_FALSE(controller->canSplitClip());
    EXPECT_TRUE(player.opened.empty());

    // The test sets the state that a finished encode would leave. It has to be set before the
    // notices are delivered, because the controller looks for a playable file again when it
    // handles them.
    video->setPublishState(PublishStateMade);
    PublishNotices::post(PublishNotices::ClipEncodingProgress{1.0, 10, false, std::nullopt});
    PublishNotices::post(PublishNotices::ClipEncodingDidComplete{});
    RunLoop::runUntilIdle();
    EXPECT_EQ(player.opened, std::vector<std::string>{"/p/00001.mp4"});
    EXPECT_TRUE(controller->movie());
    EXPECT_TRUE(controller->canSplitClip());
    EXPECT_EQ(view.selected, 0u);

    // Another encode finishing leaves the playing movie alone.
    PublishNotices::post(PublishNotices::ClipEncodingDidComplete{});
    RunLoop::runUntilIdle();
    EXPECT_EQ(player.opened.size(), 1u);
}

// A clip whose file the player refused is not tried again each time some encode finishes:
// the coach is told once, not once per encode.
TEST_F(ReviewControllerTest, AClipThatCouldNotOpenIsNotRetriedWhenEncodesFinish) {
    makeClip(makeFile("/v/broken.mov", 60), 0, 10);
    player.failures["/v/broken.mov"] = Error("QTMovieErrorDomain", -2048, "The file is not a movie.");
    start();
    ASSERT_EQ(noticeNames(), std::vector<std::string>{Notice::DisplayError});
    ASSERT_EQ(player.opened.size(), 1u);

    // This clip has no movie either, just like one waiting for its encoded copy, which is opened
    // at this notice. The controller therefore has to tell a file that was refused from one that
    // was not there yet. The player counts refused attempts in opened, so a retry would raise the
    // count to 2.
    for (int encode = 0; encode < 2; ++encode) PublishNotices::post(PublishNotices::ClipEncodingDidComplete{});
    RunLoop::runUntilIdle();
    EXPECT_EQ(noticeNames(), std::vector<std::string>{Notice::DisplayError});
    EXPECT_EQ(player.opened.size(), 1u);
}

TEST_F(ReviewControllerTest, SplitMakesTwoPiecesAFrameApartAndUndoRedoCountsAndRestores) {
    auto file = makeFile("/v/a.mov", 100);
    // Any fixed date will do. The new piece must be dated at the file's date plus its own mark in,
    // here about 18.033 s later.
    file->setRecordingDate(Date{} + std::chrono::hours(24 * 365 * 40));
    auto clip = makeClip(file, 10, 30);
    auto video = EncodedVideo::create(KorvelCoreData::mainContext());
    video->setPublishState(PublishStateMade);
    clip->addEncodedVideosObject(video);
    // A clip after the one being cut, so that a new piece simply added at the end of the list
    // would be found at row 2 and not at row 1.
    makeClip(makeFile("/v/b.mov", 50), 0, 20);
    start();
    // No updateTime() follows, so the cut at 18 s shows that the split reads the position from the
    // movie and not from the last polled time.
    player.last->time = 18;
    controller->splitClipAtPlaybackPosition();

    ASSERT_EQ(controller->clips().size(), 3u);
    auto piece = controller->clips()[1];
    EXPECT_EQ(clip->markOut(), 18);
    EXPECT_NEAR(piece->markIn(), 18 + 1 / kFps, 1e-9);
    EXPECT_EQ(piece->markOut(), 30);
    EXPECT_EQ(piece->file(), file);
    EXPECT_EQ(video->publishState(), PublishStateToBeMade) << "the cut clip is encoded again";
    EXPECT_EQ(piece->encodedVideos().size(), 1u);
    EXPECT_EQ(piece->thumbnails().size(), 2u);
    ASSERT_TRUE(piece->recordingDate());
    EXPECT_NEAR(std::chrono::duration<double>(*piece->recordingDate() - *file->recordingDate()).count(),
                piece->markIn(), 1e-3);
    EXPECT_EQ(project->splitClipCount(), 1);
    EXPECT_EQ(view.selected, 1u) << "the new piece plays";
    EXPECT_EQ(undo.undoActionName(), "Split Clip");
    EXPECT_EQ(notices,
              (std::vector<std::pair<std::string, ObjectId>>{{Notice::ClipWasEdited, clip->objectId()},
                                                             {Notice::ClipDidBecomeReady, piece->objectId()}}));
    EXPECT_FALSE(project->hasChanges()) << "saved";

    notices.clear();
    // Undoing the split joins the pieces again but takes one off the split count; it must not
    // count as a combine.
    controller->undo();
    EXPECT_EQ(clip->markOut(), 30);
    EXPECT_EQ(controller->clips().size(), 2u);
    EXPECT_EQ(project->splitClipCount(), 0);
    EXPECT_EQ(project->combinedClipCount(), 0);
    EXPECT_EQ(view.selected, 0u);
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, ObjectId>>{{Notice::ClipWasEdited, clip->objectId()},
                                                                      {Notice::ClipWasDeleted, piece->objectId()}}));
    EXPECT_EQ(undo.redoActionName(), "Split Clip");

    clock->advanceSeconds(0.5);
    RunLoop::runUntilIdle();
    // The redo makes another piece. The undo after it has to remove that one and not look for the
    // first piece, which is already gone from the list.
    controller->redo();
    ASSERT_EQ(controller->clips().size(), 3u);
    EXPECT_EQ(clip->markOut(), 18);
    EXPECT_EQ(project->splitClipCount(), 1);
    clock->advanceSeconds(0.5);
    RunLoop::runUntilIdle();
    controller->undo();
    EXPECT_EQ(controller->clips().size(), 2u) << "the redone split is undone with its own new piece";
    EXPECT_EQ(clip->markOut(), 30);
    EXPECT_EQ(project->splitClipCount(), 0);
}

TEST_F(ReviewControllerTest, SplitOfAFullFileClipAndItsUndoGiveTheWholeFileBack) {
    auto file = makeFile("/v/whole.mov", 40);
    auto clip = makeClip(file, 0, 0, false, VideoClipSourceWholeFile);
    clip->setIsFullFile(true);
    start();
    // The cut has to turn the full-file clip into one with real marks: the first part ends at 12,
    // and the new piece ends at 40, the file's duration, because the stored mark out was 0.
    controller->splitClip(clip, 12);
    EXPECT_FALSE(clip->isFullFile());
    EXPECT_EQ(clip->markOut(), 12);
    EXPECT_EQ(controller->clips()[1]->markOut(), 40);
    controller->undo();
    // Bringing back the marks alone would not be enough: without this flag the clip would be an
    // empty span from 0 to 0.
    EXPECT_TRUE(clip->isFullFile());
    EXPECT_EQ(clip->sourceType(), VideoClipSourceWholeFile);
    EXPECT_EQ(controller->clips().size(), 1u);
}

TEST_F(ReviewControllerTest, SplitThatWouldLeaveAnEmptyPieceIsRefused) {
    auto file = makeFile("/v/a.mov", 100);
    auto clip = makeClip(file, 10, 20);
    auto noRate = makeFile("/v/b.mov", 100);
    noRate->setFrameRate(0);
    auto other = makeClip(noRate, 0, 50);
    start();
    // The clip runs from 10 to 20. The values 5 and 25 lie outside it, 10 and 20 on its edges. At
    // 10.01 the first piece would be shorter than a frame, and at 19.99 the second would start at
    // about 20.023, after its own end.
    for (double t : {5.0, 10.0, 10.01, 19.99, 20.0, 25.0}) {
        EXPECT_EQ(controller->splitClip(clip, t), nullptr) << t;
        EXPECT_EQ(controller->clips().size(), 2u) << t;
    }
    EXPECT_EQ(controller->splitClip(other, 25), nullptr) << "a file without a frame rate has no one-frame gap";
    EXPECT_FALSE(undo.canUndo());
    EXPECT_EQ(project->splitClipCount(), 0);
}

TEST_F(ReviewControllerTest, CombineThenUndoBringsTheSecondPieceBackAsANewClipOverItsOwnSpan) {
    auto file = makeFile("/v/a.mov", 100);
    auto first = makeClip(file, 0, 10);
    // The two clips lie 2 s apart. Combining covers the gap, 0 to 30, so the undo cannot work out
    // from the joined clip where the second began: it has to remember the 12.
    auto second = makeClip(file, 12, 30);
    start();
    controller->combineWithNextClip();
    EXPECT_EQ(first->markOut(), 30);
    EXPECT_EQ(clipIds(), std::vector<ObjectId>{first->objectId()});
    EXPECT_EQ(project->combinedClipCount(), 1);
    EXPECT_EQ(undo.undoActionName(), "Combine With Next Clip");
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, ObjectId>>{{Notice::ClipWasEdited, first->objectId()},
                                                                      {Notice::ClipWasDeleted, second->objectId()}}));
    EXPECT_FALSE(second->isDeleted()) << "the record stays in the store";

    notices.clear();
    controller->undo();
    ASSERT_EQ(controller->clips().size(), 2u);
    auto back = controller->clips()[1];
    // Undoing a combine makes a new record, unlike undoing a delete, which puts the same record
    // back. Code that keeps the old id across this undo will not find it in the list.
    EXPECT_NE(back->objectId(), second->objectId());
    EXPECT_EQ(first->markOut(), 10);
    EXPECT_EQ(back->markIn(), 12) << "where it began, not over the gap before it";
    EXPECT_EQ(back->markOut(), 30);
    EXPECT_EQ(back->thumbnails().size(), 2u) << "prepared again";
    EXPECT_EQ(project->combinedClipCount(), 0);
    EXPECT_EQ(project->splitClipCount(), 0);
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, ObjectId>>{{Notice::ClipWasEdited, first->objectId()},
                                                                      {Notice::ClipDidBecomeReady, back->objectId()}}));
    EXPECT_EQ(undo.redoActionName(), "Combine With Next Clip");

    clock->advanceSeconds(0.5);
    RunLoop::runUntilIdle();
    controller->redo();
    EXPECT_EQ(clipIds(), std::vector<ObjectId>{first->objectId()}) << "the redo combines the piece the undo made";
    EXPECT_EQ(project->combinedClipCount(), 1);

    clock->advanceSeconds(0.5);
    RunLoop::runUntilIdle();
    controller->undo();
    clock->advanceSeconds(0.5);
    RunLoop::runUntilIdle();
    // The undo leaves the returned piece selected, and the combine with the previous clip below
    // starts from that row.
    ASSERT_EQ(view.selected, 1u);
    controller->combineWithPreviousClip();
    EXPECT_EQ(undo.undoActionName(), "Combine With Previous Clip");
    EXPECT_EQ(controller->clips().size(), 1u);
}

TEST_F(ReviewControllerTest, DeleteAndUndoPutTheSameRecordBackWhereItWas) {
    auto file = makeFile("/v/a.mov", 100);
    auto a = makeClip(file, 0, 10);
    auto b = makeClip(file, 10, 20);
    auto c = makeClip(file, 20, 30);
    start();
    controller->playNextClip();
    controller->deleteSelectedClip();
    EXPECT_EQ(clipIds(), (std::vector<ObjectId>{a->objectId(), c->objectId()}));
    EXPECT_EQ(view.selected, 1u) << "the clip that moved into its place";
    EXPECT_EQ(controller->selectedClip(), c);
    EXPECT_EQ(project->deletedClipCount(), 1);
    EXPECT_EQ(undo.undoActionName(), "Remove Clip");
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, ObjectId>>{{Notice::ClipWasDeleted, b->objectId()}}));

    notices.clear();
    controller->undo();
    EXPECT_EQ(clipIds(), (std::vector<ObjectId>{a->objectId(), b->objectId(), c->objectId()}));
    EXPECT_EQ(controller->selectedClip(), b);
    EXPECT_EQ(project->deletedClipCount(), 0);
    EXPECT_EQ(notices, (std::vector<std::pair<std::string, ObjectId>>{{Notice::ClipDidBecomeReady, b->objectId()}}));

    clock->advanceSeconds(0.5);
    RunLoop::runUntilIdle();
    controller->redo();
    EXPECT_EQ(project->deletedClipCount(), 1);
    EXPECT_EQ(undo.undoActionName(), "Remove Clip");

    // The last clip of the list: the clip now last is selected.
    controller->playNextClip();
    ASSERT_EQ(controller->selectedClip(), c);
    controller->deleteSelectedClip();
    EXPECT_EQ(clipIds(), std::vector<ObjectId>{a->objectId()});
    EXPECT_EQ(controller->selectedClip(), a);
    EXPECT_FALSE(controller->canDeleteClip());
    // The action checks for itself that more than one clip is left and does not rely on the button
    // being off.
    controller->deleteSelectedClip();
    EXPECT_EQ(clipIds(), std::vector<ObjectId>{a->objectId()}) << "the project's last clip stays";

    // The stored project agrees after a restart.
    store.settle();
    // The id is all that is kept across the restart. Each reference to the project, its clips and
    // the controller is dropped before the store is reopened, so what is read back comes from the
    // stored data and not from objects still in memory.
    ObjectId projectId = project->objectId();
    watch.removeAll();
    controller.reset();
    project.reset();
    a.reset(), b.reset(), c.reset();
    RunLoop::runUntilIdle();
    store.reopen();
    auto stored = Project::existingObjectWithId(projectId, KorvelCoreData::mainContext());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->clipCount(), 1u);
    // The redone delete of b and the delete of c. The first delete of b was undone and no longer
    // counts.
    EXPECT_EQ(stored->deletedClipCount(), 2);
}

TEST_F(ReviewControllerTest, EditsReDecideTheFlagsAndTheHelperBox) {
    auto file = makeFile("/v/a.mov", 200);
    // Scene clips of 20 s and one of 1.5 s, flagged by the import.
    makeClip(file, 0, 20);
    makeClip(file, 20, 40);
    auto shortClip = makeClip(file, 40, 41.5, true);
    makeClip(file, 41.5, 61.5);
    auto kept = makeClip(file, 100, 120, true, VideoClipSourceWholeFile);
    start();
    EXPECT_EQ(controller->flaggedClipCount(), 2);
    // The window height with the helper box showing, against which the later changes of 41 are
    // measured.
    int height = view.windowHeight;

    controller->selectClip(shortClip);
    controller->deleteSelectedClip();
    EXPECT_EQ(controller->flaggedClipCount(), 1) << "a delete does not re-run the rule";
    EXPECT_EQ(view.windowHeight, height);

    // A split re-runs it: a 1 s scene piece is flagged, the other source type keeps its flag.
    controller->selectClip(controller->clips()[0]);
    // The new piece runs from about 19.033 to 20, less than a second, so the rule flags it. With
    // the whole-file clip that makes two.
    controller->splitClip(controller->clips()[0], 19);
    EXPECT_TRUE(controller->clips()[1]->flagged());
    EXPECT_TRUE(kept->flagged());
    EXPECT_EQ(controller->flaggedClipCount(), 2);

    // Leaves the short piece as the one flagged clip. Undoing the split then brings the count to 0
    // and hides the box, and the redo makes a short piece again and shows it.
    kept->setFlagged(false);
    controller->undo();
    EXPECT_EQ(controller->flaggedClipCount(), 0);
    EXPECT_FALSE(view.flagBoxShown);
    EXPECT_EQ(view.windowHeight, height - 41);
    EXPECT_TRUE(view.lastResizeAnimated);
    clock->advanceSeconds(0.5);
    RunLoop::runUntilIdle();
    controller->redo();
    EXPECT_TRUE(view.flagBoxShown);
    EXPECT_EQ(view.windowHeight, height);
}

TEST_F(ReviewControllerTest, UndoAndRedoButtonsWaitHalfASecondAfterEachUndo) {
    auto file = makeFile("/v/a.mov", 100);
    makeClip(file, 0, 10);
    makeClip(file, 10, 20);
    start();
    EXPECT_FALSE(controller->canUndo());
    controller->deleteSelectedClip();
    EXPECT_TRUE(controller->canUndo());
    EXPECT_FALSE(controller->canRedo());

    controller->undo();
    EXPECT_TRUE(controller->undoManagerLocked());
    EXPECT_FALSE(controller->canUndo());
    EXPECT_FALSE(controller->canRedo());
    // Called while the lock still holds: the lock turns the buttons off but does not stop the
    // action, so the clip is deleted again.
    controller->redo();
    EXPECT_EQ(controller->clips().size(), 1u) << "the actions test the history, not the lock";
    clock->advanceSeconds(0.4);
    RunLoop::runUntilIdle();
    EXPECT_FALSE(controller->canUndo());
    // Makes 1.0 s in all, past the half second whether it is counted from the undo or from the
    // redo. Undo is then offered because the redo put the delete back into the history.
    clock->advanceSeconds(0.6);
    RunLoop::runUntilIdle();
    EXPECT_FALSE(controller->undoManagerLocked());
    EXPECT_TRUE(controller->canUndo());
    EXPECT_FALSE(controller->canRedo());

    // Leaving the screen drops its entries: none can reach a screen that is gone.
    controller->viewInactive();
    EXPECT_FALSE(undo.canUndo());
}

TEST_F(ReviewControllerTest, NextRefusesAClipAboveFiveMinutesRoundedDown) {
    auto file = makeFile("/v/a.mov", 1000);
    // The length is rounded down to whole seconds before it is compared with 300: 300.9 becomes
    // 300 and passes, while 301.0 is above the limit.
    auto clip = makeClip(file, 0, 300.9);
    start();
    controller->goNext();
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(noticeNames(), std::vector<std::string>{Notice::ReviewDidComplete});

    notices.clear();
    clip->setMarkOut(301.0);
    controller->goNext();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.message, "One of your clips is longer than 5 minutes");
    EXPECT_EQ(alerts.shown[0].alert.informativeText, "Please split the clips to shorten the duration.");
    EXPECT_EQ(alerts.shown[0].alert.buttons, std::vector<std::string>{"Ok"});
    EXPECT_EQ(alerts.shown[0].alert.style, AlertStyle::Critical);
    alerts.answer("Ok");
    EXPECT_TRUE(notices.empty());
}

TEST_F(ReviewControllerTest, CancelAsksAndOnlyContinueKeepsTheReview) {
    auto file = makeFile("/v/a.mov", 100);
    makeClip(file, 0, 10);
    start();
    controller->cancel();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.message, "Cancel and Start Over");
    EXPECT_EQ(alerts.shown[0].alert.buttons, (std::vector<std::string>{"Cancel & Start Over", "Continue with Review"}));
    alerts.answer("Continue with Review");
    EXPECT_TRUE(notices.empty());
    controller->cancel();
    alerts.answer("Cancel & Start Over");
    EXPECT_EQ(noticeNames(), std::vector<std::string>{Notice::ProjectDidCancel});

    // An answer that arrives after the screen is gone posts nothing.
    notices.clear();
    controller->cancel();
    // The question is still open when the controller goes, so the answer below reaches a callback
    // whose screen no longer exists.
    controller.reset();
    alerts.answer("Cancel & Start Over");
    EXPECT_TRUE(notices.empty());
}

}  // namespace

// The coach's report: a split, a combine of its new piece with the previous clip and two
// undos left five clips covering 35 to 38 s of a 32 s file, so that footage was published twice.
TEST_F(ReviewControllerTest, SplitCombineAndTheirUndosGiveTheImportedClipsBack) {
    auto file = makeFile("/v/cuts.mov", 32);
    const double frame = 1 / kFps;
    std::vector<std::shared_ptr<VideoClip>> imported;
    // Gives 0 to 8, then about 8.033 to 16, 16.033 to 24 and 24.033 to 32: each clip after the
    // first starts one frame after the cut, as the second piece of a split does.
    for (double cut : {0.0, 8.0, 16.0, 24.0}) imported.push_back(makeClip(file, cut == 0 ? 0 : cut + frame, cut + 8));
    start();
    auto spans = [this] {
        std::vector<std::pair<double, double>> out;
        for (auto& clip : controller->clips()) out.emplace_back(clip->markIn(), clip->markOut());
        return out;
    };
    const auto before = spans();
    auto pause = [this] {
        clock->advanceSeconds(0.5);
        RunLoop::runUntilIdle();
    };

    controller->selectClip(imported[1]);
    ASSERT_NE(controller->splitClip(imported[1], 12), nullptr);
    // Relies on the split leaving its new piece selected: 12.033 to 16 joins 8.033 to 12. With the
    // old clip still selected, this would join the first two imported clips instead.
    controller->combineWithPreviousClip();
    ASSERT_EQ(undo.undoActionName(), "Combine With Previous Clip");
    controller->undo();
    pause();
    controller->undo();
    pause();

    // Compared exactly, without a tolerance: the undos must put back the marks they saved, not
    // values worked out again from the frame length.
    EXPECT_EQ(spans(), before);
    double covered = 0;
    for (auto& clip : controller->clips()) covered += clip->duration();
    EXPECT_LE(covered, 32.0);
    EXPECT_EQ(project->splitClipCount(), 0);
    EXPECT_EQ(project->combinedClipCount(), 0);

    controller->redo();
    pause();
    controller->redo();
    pause();
    // The four imported clips become five with the split and four again with the combine. The
    // second one has its old span back, but both counts stay at 1, because these edits now stand.
    ASSERT_EQ(controller->clips().size(), 4u) << "split and combined again";
    EXPECT_EQ(controller->clips()[1]->markIn(), 8 + frame);
    EXPECT_EQ(controller->clips()[1]->markOut(), 16);
    EXPECT_EQ(project->splitClipCount(), 1);
    EXPECT_EQ(project->combinedClipCount(), 1);
}
