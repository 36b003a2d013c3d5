// The window's controller with fake screens, window, alerts and speed test, over a real
// store in a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "App/ShellFakes.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Platform/RunLoop.h"
#include "Shell/MainWindowController.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"
#include "support/StoreFixture.h"

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// In the order of the workflow. The fixture and the resume test both register their fake screens
// from this list.
const char* kScreens[] = {ScreenClass::Import, ScreenClass::Review, ScreenClass::Organize, ScreenClass::Upload};

// The fake window and the fake screens write to one shared events list, so a test can compare the
// order of calls across them. Notices are collected separately, as screen names in activeViews and
// clip ids in readyClips. The controller under test does its work on real projects in the store.
class WindowControllerTest : public ::testing::Test {
protected:
    StoreFixture store;
    // Declared before window, which is built with its address.
    std::vector<std::string> events;
    FakeWindow window{&events};
    FakeAlerts alerts;
    FakeUrls urls;
    FakeSpeedTest speed;
    std::vector<std::string> activeViews;
    NotificationObservations watch;
    std::vector<ObjectId> readyClips;
    std::unique_ptr<MainWindowController> controller;

    void SetUp() override {
        // The speed test runs once in a process, and the tests share one process, so a flag left
        // by an earlier test would stop it here.
        MainWindowController::resetSpeedTestFlagForTesting();
        watch.add(Notice::ViewIsActive,
                  [this](const Notification& n) { activeViews.push_back(WorkflowNotices::viewIsActiveClassName(n)); });
        watch.add(Notice::ClipDidBecomeReady,
                  [this](const Notification& n) { readyClips.push_back(std::any_cast<ObjectId>(n.object)); });
        controller =
            std::make_unique<MainWindowController>(MainWindowController::Seams{&window, &alerts, &urls, &speed});
        // Registers a factory, not a screen: FakeScreen objects are made when the controller asks.
        // The name is captured by value because the loop variable changes.
        for (const char* name : kScreens)
            controller->registerScreen(name, [this, name] { return std::make_shared<FakeScreen>(name, &events); });
    }
    void TearDown() override {
        // The controller goes first, so that it no longer answers notices while the store settles.
        controller.reset();
        store.settle();
    }

    // Leaves a project as an earlier run might have: a saved record, a folder with a file in it
    // and a session id. The controller does not know it until loadInitialScreen() finds it in the
    // store or a ProjectDidStart notice hands it over.
    std::shared_ptr<Project> makeProject(int16_t state, const std::string& folderName, int clips = 0) {
        auto ctx = KorvelCoreData::mainContext();
        auto project = Project::create(ctx);
        project->setProgressState(state);
        fs::path folder = store.applicationFolder() / folderName;
        fs::create_directories(folder / "Video");
        // A file inside makes the folder non-empty, so the deletion tests need a removal that goes
        // through its contents.
        std::ofstream(folder / "Video" / "clip.mts") << "video";
        project->setDirectory(folder.string());
        project->setSessionId("session-" + folderName);
        for (int i = 0; i < clips; ++i) project->addClipsObject(VideoClip::create(ctx));
        // EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns one.
        EXPECT_TRUE(project->save());
        return project;
    }

    std::vector<int16_t> storedStates() {
        std::vector<int16_t> out;
        for (auto& p : Project::fetchAll(KorvelCoreData::mainContext())) out.push_back(p->progressState());
        return out;
    }
};

// The saved state is the last phase finished, so the screen is the one after it: 1 gives Review, 2
// Organize, 3 Upload. Showing it leaves the state as it was.
TEST_F(WindowControllerTest, ResumeShowsTheScreenAfterTheSavedStateWithItsNotices) {
    struct Case {
        int16_t state;
        const char* screen;
    } cases[] = {{1, ScreenClass::Review}, {2, ScreenClass::Organize}, {3, ScreenClass::Upload}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Empties the store between rows; a project left from the row before could be the one
        // resumed.
        for (auto& p : Project::fetchAll(KorvelCoreData::mainContext())) {
            p->managedObjectContext()->deleteObject(p);
            p->managedObjectContext()->save();
        }
        // A new controller for each row stands for a new launch, with no screen or project carried
        // over.
        controller =
            std::make_unique<MainWindowController>(MainWindowController::Seams{&window, &alerts, &urls, &speed});
        for (const char* name : kScreens)
            controller->registerScreen(name, [this, name] { return std::make_shared<FakeScreen>(name, &events); });
        activeViews.clear();
        readyClips.clear();
        // Cleared, so that "session-resumed" can only have come from this row's project.
        PreferenceController::setSessionId(std::nullopt);
        auto project = makeProject(c.state, "resumed", 2);

        controller->loadInitialScreen();

        EXPECT_EQ(controller->project(), project);
        // Compared as a whole list: one screen becomes active, with no Import screen shown on the
        // way.
        EXPECT_EQ(activeViews, std::vector<std::string>{c.screen});
        EXPECT_EQ(project->progressState(), c.state);
        EXPECT_EQ(PreferenceController::sessionId(), "session-resumed");
        std::vector<ObjectId> clipIds;
        for (auto& clip : project->clips()) clipIds.push_back(clip->objectId());
        // One notice for each of the two clips, in the order in which the project lists them.
        EXPECT_EQ(readyClips, clipIds);
        EXPECT_TRUE(controller->isWindowDelegate());
        EXPECT_TRUE(fs::exists(store.applicationFolder() / "resumed"));
    }
}

// Launch goes through the projects in turn. 4 is finished and 0 never got past import, so both go
// with their folders; 2 resumes and ends the search. The project with state 1 could resume too,
// but comes later and is left as it is, which gives the stored states 2 and 1.
TEST_F(WindowControllerTest, LaunchDeletesFinishedAndAbandonedProjectsUntilOneResumes) {
    auto published = makeProject(4, "published");
    auto abandoned = makeProject(0, "abandoned");
    auto organise = makeProject(2, "organise");
    auto review = makeProject(1, "review");

    controller->loadInitialScreen();

    EXPECT_FALSE(fs::exists(store.applicationFolder() / "published"));
    EXPECT_FALSE(fs::exists(store.applicationFolder() / "abandoned"));
    EXPECT_TRUE(fs::exists(store.applicationFolder() / "organise"));
    EXPECT_TRUE(fs::exists(store.applicationFolder() / "review"));
    EXPECT_EQ(controller->project(), organise);
    EXPECT_EQ(activeViews, std::vector<std::string>{ScreenClass::Organize});
    EXPECT_EQ(storedStates(), (std::vector<int16_t>{2, 1}));
}

TEST_F(WindowControllerTest, LaunchWithNothingToResumeClearsTheDataFolderButKeepsTheStore) {
    makeProject(4, "published");
    fs::create_directories(store.applicationFolder() / "left over" / "Publish");
    // Lies outside the application folder, so the clean-up could reach it only by following the
    // link made below.
    fs::path outside = store.dataHome() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, store.applicationFolder() / "link to outside");
    // With no project resumed, this id belongs to nothing and has to be gone after launch.
    PreferenceController::setSessionId("old session");

    controller->loadInitialScreen();

    EXPECT_FALSE(fs::exists(store.applicationFolder() / "published"));
    EXPECT_FALSE(fs::exists(store.applicationFolder() / "left over"));
    EXPECT_TRUE(fs::exists(store.storeFile()));
    EXPECT_TRUE(fs::exists(outside)) << "a link is never followed by the clean-up";
    EXPECT_EQ(PreferenceController::sessionId(), std::nullopt);
    EXPECT_EQ(activeViews, std::vector<std::string>{ScreenClass::Import});
    EXPECT_EQ(controller->project(), nullptr);
}

// A completed phase raises the state, and going back changes the screen alone. The states run 1,
// 2, 2, 2, 3: the second ReviewDidComplete finds 2 already reached and still moves on to Organize.
TEST_F(WindowControllerTest, PhasesAdvanceAndSaveAndGoingBackKeepsTheState) {
    controller->loadInitialScreen();
    // Made after the launch on purpose: loadInitialScreen() deletes projects whose state is 0.
    auto project = makeProject(0, "live", 3);
    WorkflowNotices::postProjectNotice(Notice::ProjectDidStart, project);

    struct Step {
        const char* notice;
        int16_t state;
        const char* screen;
    } steps[] = {
        {Notice::AddVideoDidComplete, 1, ScreenClass::Review}, {Notice::ReviewDidComplete, 2, ScreenClass::Organize},
        {Notice::OrganizeDidGoBack, 2, ScreenClass::Review},   {Notice::ReviewDidComplete, 2, ScreenClass::Organize},
        {Notice::OrganizeDidComplete, 3, ScreenClass::Upload},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.notice);
        // Carries no project, so the controller has to apply it to the one it took from
        // ProjectDidStart.
        WorkflowNotices::postProjectNotice(s.notice, nullptr);
        EXPECT_EQ(project->progressState(), s.state);
        EXPECT_FALSE(project->hasChanges()) << "saved";
        EXPECT_EQ(activeViews.back(), s.screen);
    }
    // No step sets this count; the controller takes it from the three clips along the way.
    EXPECT_EQ(project->initialClipCount(), 3);
}

// The new screen has its project before the old one is touched. The old one is detached and then
// told it is inactive, and the new one is attached before it becomes active, so viewActive() runs
// on a screen that is in the window and knows its project.
TEST_F(WindowControllerTest, ScreensAreReplacedInOrderAndNeverReused) {
    controller->loadInitialScreen();
    auto first = controller->currentScreen();
    events.clear();
    controller->changeViewTo(ScreenClass::Review);
    EXPECT_EQ(events, (std::vector<std::string>{"ReviewViewController.setProject", "detach MainViewController",
                                                "MainViewController.viewInactive", "attach ReviewViewController",
                                                "ReviewViewController.viewActive"}));
    controller->changeViewTo(ScreenClass::Import);
    // Returning to Import calls the factory again, so nothing the first screen held is carried
    // over.
    EXPECT_NE(controller->currentScreen(), first);
    // An unregistered name is answered with false and leaves the current screen standing.
    EXPECT_FALSE(controller->changeViewTo("NoSuchViewController"));
    EXPECT_EQ(controller->currentScreenClassName(), ScreenClass::Import);
}

// OrganizeDidComplete stands for state 3, but the project has reached Published in the meantime.
// The higher state stays, and with it the answer that quitting needs no question.
TEST_F(WindowControllerTest, StateIsNeverLoweredByALateNotice) {
    auto project = makeProject(3, "publishing", 1);
    controller->loadInitialScreen();
    project->setProgressState(ProjectProgressPublished);  // the publish completed meanwhile
    WorkflowNotices::postProjectNotice(Notice::OrganizeDidComplete, project);
    EXPECT_EQ(project->progressState(), ProjectProgressPublished);
    EXPECT_FALSE(controller->needsQuitQuestion());
}

TEST_F(WindowControllerTest, ResumedImportKeepsAnInitialClipCountAlreadySet) {
    auto project = makeProject(1, "counted", 4);
    // Differs from the four clips in the project, so a count taken afresh on resume would show as
    // 4.
    project->setInitialClipCount(9);
    project->save();
    controller->loadInitialScreen();
    EXPECT_EQ(project->initialClipCount(), 9);
}

// The two endings leave the same result and differ in order. After completion the Import screen
// comes up while the folder still exists; after a cancel the folder is gone by then. The probe
// looks at the folder at the moment ViewIsActive is posted, which is the one point where the
// difference can be seen.
TEST_F(WindowControllerTest, CompleteShowsTheImportScreenBeforeDeletingAndCancelDeletesFirst) {
    for (const char* notice : {Notice::ProjectDidComplete, Notice::ProjectDidCancel}) {
        SCOPED_TRACE(notice);
        controller->loadInitialScreen();
        auto project = makeProject(3, std::string("ending ") + (notice == Notice::ProjectDidCancel ? "c" : "p"));
        // Copied out now, because the project is deleted before the folder is checked.
        fs::path folder = *project->directory();
        WorkflowNotices::postProjectNotice(Notice::ProjectDidStart, project);
        PreferenceController::setSessionId("live");
        events.clear();
        bool folderGoneWhenImportShown = false;
        NotificationObservations probe;
        probe.add(Notice::ViewIsActive, [&](const Notification&) { folderGoneWhenImportShown = !fs::exists(folder); });

        WorkflowNotices::postProjectNotice(notice, nullptr);

        // Compares pointers, which is enough here as notice was taken from these same constants.
        bool cancel = notice == Notice::ProjectDidCancel;
        EXPECT_EQ(folderGoneWhenImportShown, cancel);
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(project->isDeleted());
        EXPECT_TRUE(storedStates().empty());
        EXPECT_EQ(controller->project(), nullptr);
        EXPECT_EQ(controller->currentScreenClassName(), ScreenClass::Import);
        EXPECT_EQ(PreferenceController::sessionId(), std::nullopt);
        EXPECT_FALSE(controller->isWindowDelegate());
        EXPECT_NE(std::find(events.begin(), events.end(), "clearUndo"), events.end()) << "an ended project's edits";
    }
}

// Deleting a project removes its record in any case, but its folder only if that lies inside the
// data folder. The project is first pointed away from the folder makeProject() gave it and then
// cancelled.
TEST_F(WindowControllerTest, AProjectFolderOutsideTheDataFolderIsNeverRemoved) {
    controller->loadInitialScreen();
    fs::path outside = store.dataHome() / "not ours";
    fs::create_directories(outside);
    auto project = makeProject(2, "x");
    project->setDirectory(outside.string());
    project->save();
    WorkflowNotices::postProjectNotice(Notice::ProjectDidStart, project);
    WorkflowNotices::postProjectNotice(Notice::ProjectDidCancel, nullptr);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(project->isDeleted());
}

TEST_F(WindowControllerTest, QuitQuestionOnlyForAnOpenProjectBelowPublished) {
    controller->loadInitialScreen();
    EXPECT_FALSE(controller->needsQuitQuestion());
    // Each start notice makes the new project the current one, so the answer follows its state:
    // true for 0 to 3, false for 4.
    for (int16_t state : {0, 1, 2, 3, 4}) {
        auto project = makeProject(state, "q" + std::to_string(state));
        WorkflowNotices::postProjectNotice(Notice::ProjectDidStart, project);
        EXPECT_EQ(controller->needsQuitQuestion(), state < 4) << state;
    }
}

// An Error puts its own text in the alert's headline; the two-string form puts the title there and
// the message below it.
TEST_F(WindowControllerTest, ErrorSheetShowsTheErrorOrTheTitleAndMessage) {
    WorkflowNotices::postDisplayError(Error("QTMovie", 5, "The movie could not be opened."));
    WorkflowNotices::postDisplayError("Problem", "Something went wrong.");
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[0].alert.message, "The movie could not be opened.");
    EXPECT_EQ(alerts.shown[1].alert.message, "Problem");
    EXPECT_EQ(alerts.shown[1].alert.informativeText, "Something went wrong.");
    EXPECT_EQ(alerts.shown[1].alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(alerts.shown[1].alert.style, AlertStyle::Warning);
}

// The limit itself is fast enough: 2999.9 warns and 3000.0 does not. A failed test has no speed to
// compare and warns as well.
TEST_F(WindowControllerTest, SpeedTestRunsOnceAndWarnsBelow3000OrOnFailure) {
    struct Case {
        std::optional<double> kbps;
        bool failed;
        bool warns;
    } cases[] = {{2999.9, false, true}, {3000.0, false, false}, {12000, false, false}, {std::nullopt, true, true}};
    for (const auto& c : cases) {
        // Opens the way for one test per row; the post for "team 7" uses it up, so the one for
        // "team 8" is ignored.
        MainWindowController::resetSpeedTestFlagForTesting();
        alerts.shown.clear();
        speed.pending.clear();
        NotificationCenter::defaultCenter().post(Notice::RunSpeedTest, std::any(std::string("team 7")), nullptr);
        NotificationCenter::defaultCenter().post(Notice::RunSpeedTest, std::any(std::string("team 8")), nullptr);
        ASSERT_EQ(speed.pending.size(), 1u) << "only the first team of the process is measured";
        speed.pending[0](c.kbps, c.failed ? std::optional<Error>(Error("S3", 1, "down")) : std::nullopt);
        ASSERT_EQ(alerts.shown.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(alerts.shown[0].alert.message, "You're internet speeds are slow");
            EXPECT_EQ(alerts.shown[0].alert.style, AlertStyle::Informational);
        }
    }
    // The requests are not cleared between rows, so the front one is from the first row. It shows
    // that the notice's object reaches the speed test unchanged.
    EXPECT_EQ(std::any_cast<std::string>(speed.requests.front()), "team 7");
}

// The speed test holds its completion longer than the window lives. Called late with 10.0, a speed
// that would otherwise warn, it must do nothing and not touch the destroyed controller.
TEST_F(WindowControllerTest, ASpeedTestAnsweringAfterTheWindowIsGoneShowsNothing) {
    NotificationCenter::defaultCenter().post(Notice::RunSpeedTest, std::any(), nullptr);
    // Copied so that it can be called after the controller is gone. at() throws if no test was
    // started, where an index would read past the end.
    auto completion = speed.pending.at(0);
    controller.reset();
    completion(10.0, std::nullopt);
    EXPECT_TRUE(alerts.shown.empty());
}

// Letters are matched by case and need a modifier. Ctrl with "l" or "p" opens a folder, and the
// bare letters do nothing. Shift with a small "l" opens the logs too, while Ctrl and Shift with a
// capital "L" do not.
TEST_F(WindowControllerTest, CtrlLAndCtrlPRevealTheLogAndDataFolders) {
    struct Case {
        bool command, shift;
        const char* characters;
        int folder;  // 0 none, 1 logs, 2 data
    } cases[] = {
        {true, false, "l", 1}, {true, false, "p", 2}, {false, false, "l", 0}, {false, false, "p", 0},
        {true, true, "L", 0},  {true, false, "x", 0}, {false, true, "l", 1},
    };
    for (const auto& c : cases) {
        urls.folders.clear();
        // The result says whether the key was used, so it has to agree with whether a folder was
        // opened.
        bool revealed = controller->handleKeyDown(c.command, c.shift, c.characters);
        EXPECT_EQ(revealed, c.folder != 0) << c.characters;
        if (c.folder == 1) {
            EXPECT_EQ(urls.folders, std::vector<std::string>{ApplicationHelper::logsDirectory().string()});
        }
        if (c.folder == 2) {
            EXPECT_EQ(urls.folders, std::vector<std::string>{ApplicationHelper::applicationFilesDirectory().string()});
        }
        if (c.folder == 0) { EXPECT_TRUE(urls.folders.empty()); }
    }
}

}  // namespace
