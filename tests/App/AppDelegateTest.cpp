// The application delegate with every seam faked: the start-up order, opened files, the
// quit table, the restart, updates offered at quit, and the log excerpt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "App/ShellFakes.h"
#include "Data/KorvelCoreData.h"
#include "Platform/Dispatch.h"
#include "Platform/FileLogger.h"
#include "Platform/Log.h"
#include "Platform/RunLoop.h"
#include "Shell/MainWindowController.h"
#include "Shell/TrelmAppDelegate.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/ApplicationLog.h"
#include "Utils/PreferenceController.h"
#include "support/StoreFixture.h"
#include "support/XdgSandbox.h"

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// Runs the application delegate with fakes and lambdas that write what it does into lists owned by
// one fixture. SetUp builds the environment and the delegate, launch() takes it through start-up
// with a window controller, and openProject() puts a project in the state a test needs. A test
// then sends a quit, a restart, files or an update and compares the lists and counters with exact
// values. Time moves when a test advances the virtual clock, and the run loop is then drained
// before the checks. The log excerpt tests at the end use plain files instead.
class FakeUpdater : public Updater {
public:
    // Borrows the fixture's list, so updater calls land between the steps the environment's
    // lambdas record and one comparison covers the order of both.
    explicit FakeUpdater(std::vector<std::string>* steps) : steps_(steps) {}
    void setDelegate(UpdaterDelegate* d) override { delegate = d; }
    void setAutomaticallyDownloadsUpdates(bool on) override {
        steps_->push_back(on ? "updater auto" : "updater manual");
    }
    void setFeedURL(const std::string& url) override { steps_->push_back("updater feed " + url); }
    void checkForUpdatesInBackground() override { steps_->push_back("updater check"); }
    UpdaterDelegate* delegate = nullptr;

private:
    std::vector<std::string>* steps_;
};

class FakeNetwork : public Observable {
public:
    // The value is stored before observers are told, because the delegate's environment reads it
    // back through isNetworkReachable, which returns this field.
    void set(bool v) {
        reachable = v;
        didChange("isNetworkReachable");
    }
    // Starts as true, which is why the first connectivity line in the log is expected to say
    // HasInternet=1.
    bool reachable = true;
};

class DelegateTest : public ::testing::Test {
protected:
    // Lives as long as the fixture, not as long as one SetUp: table tests that call SetUp again
    // for each row still find the projects of earlier rows in it.
    StoreFixture store;
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    std::vector<std::string> steps;
    std::vector<std::string> windowEvents;
    FakeUpdater updater{&steps};
    FakeCoordinator coordinator{&steps};
    FakeAlerts alerts;
    FakeWindow window{&windowEvents};
    FakeUrls urls;
    FakeNetwork network;
    // What the faked save returns; empty means it succeeded. It is read at the time of the call,
    // so a test can set it after launch().
    std::optional<Error> saveFailure;
    // Counts the delegate's calls to saveStore, failed ones too. openProject() saves through the
    // project itself and leaves this at 0.
    int saves = 0;
    std::vector<std::vector<std::string>> relaunches;
    int terminations = 0;
    std::vector<std::vector<std::string>> openedLists;
    // Each text the delegate wanted shown, in order; an empty entry is a call that passed no text.
    std::vector<std::optional<std::string>> statusTexts;
    NotificationObservations watch;
    std::unique_ptr<TrelmAppDelegate> delegate;
    std::unique_ptr<MainWindowController> controller;
    std::shared_ptr<FileLogger> logger;

    // The lambdas capture the fixture and not copies of its fields, so they see whatever a test
    // changes later. Table tests call this once more for each row, after TearDown.
    void SetUp() override {
        // Installed before the delegate exists, so that the waits tested below run on the virtual
        // clock and not in real time.
        Scheduler::setSharedInstanceForTesting(clock);
        watch.add(Notice::AppDidStartWithFiles,
                  [this](const Notification& n) { openedLists.push_back(WorkflowNotices::openedFilesOf(n)); });
        TrelmAppDelegate::Environment env;
        env.registerDefaults = [this] { steps.push_back("defaults"); };
        // The logger is kept as well as returned: logText() reads its files and TearDown takes it
        // out of the shared Logger.
        env.makeFileLogger = [this] {
            steps.push_back("file logger");
            logger = startApplicationFileLogger();
            return logger;
        };
        env.updater = &updater;
        env.updateFeedURL = [] { return std::string("https://updates.test/feed"); };
        env.coordinator = &coordinator;
        env.createSleepPreventer = [this] { steps.push_back("sleep preventer"); };
        env.startCrashReporter = [this](CrashReportDelegate&) { steps.push_back("crash reporter"); };
        env.showWindow = [this] { steps.push_back("window shown"); };
        env.uploadLogFile = [this] { steps.push_back("log upload"); };
        env.network = &network;
        // Has to be the same key that FakeNetwork::set() passes to didChange, or the delegate
        // would not hear of the change.
        env.networkKey = "isNetworkReachable";
        env.isNetworkReachable = [this] { return network.reachable; };
        env.alerts = &alerts;
        // The step is recorded even when saveFailure makes the save fail, so "store saved" in the
        // list means that a save was tried.
        env.saveStore = [this] {
            ++saves;
            steps.push_back("store saved");
            return saveFailure;
        };
        env.startRelaunch = [this](const std::vector<std::string>& args) {
            steps.push_back("relaunch started");
            relaunches.push_back(args);
            return true;
        };
        env.applicationPath = "/opt/korvel/bin/korvel-velmoor";
        env.showStatus = [this](const std::optional<std::string>& text) { statusTexts.push_back(text); };
        env.terminate = [this] {
            steps.push_back("terminate");
            ++terminations;
        };
        delegate = std::make_unique<TrelmAppDelegate>(std::move(env));
    }

    // Also called from inside the table tests, where it undoes the SetUp that ran before the test
    // body; the SetUp of the last row is then undone by the framework's own call.
    void TearDown() override {
        controller.reset();
        delegate.reset();
        // The logger is null until the delegate has asked for one, as when a table test tears down
        // before its first launch().
        if (logger) Logger::shared().removeSink(logger);
        Scheduler::setSharedInstanceForTesting(nullptr);
        // Runs what is still queued now, so that it does not run in the middle of the next test or
        // row.
        RunLoop::runUntilIdle();
    }

    // Follows the order of a real start: the first phase, then the controller with its screens,
    // then the second phase. The screens must be registered before
    // applicationDidFinishLaunching(), since the first one is loaded by the time that returns.
    void launch() {
        delegate->applicationWillFinishLaunching();
        controller =
            std::make_unique<MainWindowController>(MainWindowController::Seams{&window, &alerts, &urls, nullptr});
        controller->registerScreen(ScreenClass::Import,
                                   [this] { return std::make_shared<FakeScreen>(ScreenClass::Import, &windowEvents); });
        controller->registerScreen(ScreenClass::Review,
                                   [this] { return std::make_shared<FakeScreen>(ScreenClass::Review, &windowEvents); });
        delegate->setMainController(controller.get());
        delegate->applicationDidFinishLaunching();
    }

    // Takes the raw progress number, as the tables do: 0 importing, 1 reviewing, 2 organising, 3
    // publishing, 4 published. State and folder are set and saved before the notice goes out, so
    // whoever receives it sees a complete project.
    std::shared_ptr<Project> openProject(int16_t state) {
        auto project = Project::create(KorvelCoreData::mainContext());
        project->setProgressState(state);
        fs::path folder = store.applicationFolder() / "open";
        fs::create_directories(folder);
        project->setDirectory(folder.string());
        project->save();
        WorkflowNotices::postProjectNotice(Notice::ProjectDidStart, project);
        return project;
    }

    // Needs a logger, so it is called after launch(). Lines are flushed first, and the file still
    // being written is added after the closed ones, so that a position in the text can stand for a
    // position in time.
    std::string logText() {
        Logger::shared().flush();
        auto files = logger->closedLogFiles();
        if (auto c = logger->currentLogFile()) files.push_back(*c);
        std::string all;
        for (auto& p : files) {
            std::ifstream in(p);
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
};

TEST_F(DelegateTest, StartUpRunsInItsOrderAndLogsConnectivityBeforeLaunched) {
    launch();
    // Compares the whole list, so an extra, missing or swapped step fails as well.
    EXPECT_EQ(steps, (std::vector<std::string>{"defaults", "file logger", "updater auto",
                                               "updater feed https://updates.test/feed", "updater check",
                                               "publish coordinator", "sleep preventer", "crash reporter",
                                               "window shown", "log upload"}));
    EXPECT_EQ(updater.delegate, delegate.get());
    EXPECT_TRUE(delegate->isLaunched());
    EXPECT_EQ(windowEvents.back(), "MainViewController.viewActive") << "the first screen is loaded";
    // Changed only after start-up, so this line must come after the launch line, while the one for
    // the starting value comes before it.
    network.set(false);
    std::string log = logText();
    auto first = log.find("Event=InternetConnectivityChanged,Details=[HasInternet=1]");
    auto launched = log.find("Event=Application Launched");
    auto change = log.find("Event=InternetConnectivityChanged,Details=[HasInternet=0]");
    // These stop the test when a line is missing. npos is the largest size_t, so without them a
    // missing launch line would still pass as being later than the first one.
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(launched, std::string::npos);
    ASSERT_NE(change, std::string::npos);
    EXPECT_LT(first, launched);
    EXPECT_LT(launched, change);
}

TEST_F(DelegateTest, FilesOpenedBeforeTheWindowArePostedOnceAfterTheFirstScreenAndLaterOnesAtOnce) {
    // No controller exists yet, so the delegate has to keep the two paths until launch() has
    // brought up the first screen.
    delegate->openFiles({"/media/card/a.mts", "/media/card/b.mts"});
    EXPECT_TRUE(openedLists.empty());
    launch();
    // One notice with both paths, not one for each file. The assertion stops the test here because
    // the next line reads the first entry.
    ASSERT_EQ(openedLists.size(), 1u);
    EXPECT_EQ(openedLists[0], (std::vector<std::string>{"/media/card/a.mts", "/media/card/b.mts"}));
    delegate->openFiles({"/home/coach/game.mp4"});
    ASSERT_EQ(openedLists.size(), 2u);
    EXPECT_EQ(openedLists[1], std::vector<std::string>{"/home/coach/game.mp4"});
    EXPECT_TRUE(alerts.shown.empty());

    // With a project open (a second start forwards its files during a publish) nothing
    // would take them: the coach is told so instead of hearing nothing.
    openProject(ProjectProgressOrganized);
    delegate->openFiles({"/home/coach/next.mp4"});
    // Still two lists: the third call was answered with an alert naming the file, and no notice
    // was posted.
    EXPECT_EQ(openedLists.size(), 2u);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_NE(alerts.shown[0].alert.informativeText.find("next.mp4"), std::string::npos);
    alerts.answer("OK");
}

TEST_F(DelegateTest, QuitTable) {
    using Reply = TrelmAppDelegate::TerminateReply;
    struct Case {
        const char* name;
        std::optional<int16_t> state;  // none: no project open
        // The buttons pressed, one for each alert in turn; an empty list means that no question
        // may appear.
        std::vector<std::string> answers;
        bool saveFails;
        std::optional<Reply> reply;
        // Whether ProjectDidCancel must have been posted by the end of the row.
        bool cancelled;
    } cases[] = {
        {"no project", std::nullopt, {}, false, Reply::Now, false},
        {"published project", 4, {}, false, Reply::Now, false},
        {"importing, continue", 0, {"Continue"}, false, Reply::Cancel, false},
        {"reviewing, continue", 1, {"Continue"}, false, Reply::Cancel, false},
        {"organising, cancel and quit", 2, {"Cancel & Quit"}, false, Reply::Now, true},
        {"publishing, cancel and quit", 3, {"Cancel & Quit"}, false, Reply::Now, true},
        {"save fails, cancel", std::nullopt, {"Cancel"}, true, Reply::Cancel, false},
        {"save fails, quit anyway", std::nullopt, {"Quit anyway"}, true, Reply::Now, false},
    };
    // Take "organising, cancel and quit": state 2 brings up one question, the answer posts the
    // cancel notice, the coordinator's settle callback runs, then the store is saved, the reply is
    // Now and terminate is called once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // SetUp does not clear these fields, so what the row before left in them would be counted
        // again.
        steps.clear();
        alerts.shown.clear();
        coordinator.settle.clear();
        saves = terminations = 0;
        SetUp();
        // Projects of earlier rows are still in the store. They are deleted before launch(), so
        // that a row without a state really starts with no project.
        for (auto& p : Project::fetchAll(KorvelCoreData::mainContext())) {
            p->managedObjectContext()->deleteObject(p);
            p->managedObjectContext()->save();
        }
        launch();
        // Set after launch(), so the failure can only meet the save made while quitting.
        saveFailure = c.saveFails ? std::optional<Error>(Error("KorvelCoreDataError", 100, "disk full")) : std::nullopt;
        bool cancelled = false;
        NotificationObservations cancelWatch;
        cancelWatch.add(Notice::ProjectDidCancel, [&](const Notification&) {
            cancelled = true;
            // Checked inside the callback, because afterwards the counter could no longer tell
            // which of the two came first.
            EXPECT_EQ(saves, 0) << "the project is cancelled before the store is saved";
        });
        if (c.state) openProject(*c.state);
        std::optional<Reply> reply;
        delegate->applicationShouldTerminate([&](Reply r) { reply = r; });
        for (const auto& answer : c.answers) {
            // Stops the row if no question is up, or more than one, before a button is pressed.
            ASSERT_EQ(alerts.waiting(), 1u);
            alerts.answer(answer);
            // The coordinator's cancel with the service settles.
            for (auto& settle : coordinator.settle) settle();
            // Emptied so that a second answer in the same row would not run the same callbacks
            // again.
            coordinator.settle.clear();
        }
        EXPECT_EQ(alerts.waiting(), 0u);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(cancelled, c.cancelled);
        // terminate must be called exactly when the reply is Now; a cancelled quit leaves the
        // application running.
        EXPECT_EQ(terminations, c.reply == Reply::Now ? 1 : 0);
        EXPECT_EQ(delegate->isQuitting(), c.reply == Reply::Now);
        // States 0 to 3 bring up the question and 4 does not. The state is tested first because a
        // row without an alert has no first entry to read.
        if (c.state && *c.state < 4) { EXPECT_EQ(alerts.shown[0].alert.message, "Cancel and Quit"); }
        if (c.saveFails) {
            EXPECT_EQ(alerts.shown[0].alert.message, "Could not save changes while quitting. Quit anyway?");
        }
        EXPECT_TRUE(relaunches.empty());
    }
}

// The wait lasts as long as the headless publish's: the window says why it has not closed.
TEST_F(DelegateTest, CancelAndQuitWaitsAtMostAMinuteForTheCoordinatorAndSaysItIsFinishing) {
    launch();
    openProject(3);
    std::optional<TrelmAppDelegate::TerminateReply> reply;
    delegate->applicationShouldTerminate([&](auto r) { reply = r; });
    // While the question is still up nothing is being finished, so no status may be shown yet.
    EXPECT_TRUE(statusTexts.empty());
    alerts.answer("Cancel & Quit");
    RunLoop::runUntilIdle();
    EXPECT_FALSE(reply) << "the coordinator's status call is still running";
    EXPECT_EQ(statusTexts, std::vector<std::optional<std::string>>{TrelmAppDelegate::kFinishingStatus});
    // One tenth of a second before the limit the quit must still be waiting; the 0.2 added below
    // lands one tenth past it.
    clock->advanceSeconds(kPublishExitSettleSeconds - 0.1);
    RunLoop::runUntilIdle();
    EXPECT_FALSE(reply);
    clock->advanceSeconds(0.2);
    RunLoop::runUntilIdle();
    EXPECT_EQ(reply, TrelmAppDelegate::TerminateReply::Now);
    // The last status call carries no text, so the finishing message does not stay in the window.
    EXPECT_EQ(statusTexts.back(), std::nullopt);
    EXPECT_EQ(saves, 1);
    // The coordinator answering late changes nothing.
    for (auto& settle : coordinator.settle) settle();
    // The wait had already ended by time. Had the late callback continued the quit again, a second
    // save and a second terminate would show here.
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(terminations, 1);
}

TEST_F(DelegateTest, AProjectPublishedWhileTheQuestionWasUpIsNotCancelled) {
    launch();
    auto project = openProject(3);
    bool cancelled = false;
    NotificationObservations w;
    w.add(Notice::ProjectDidCancel, [&](const Notification&) { cancelled = true; });
    // The reply callback is left out here; terminations shows the result instead.
    delegate->applicationShouldTerminate();
    // The state changes after the question was put, and the test posts no notice about it, so the
    // delegate has to look at the project again when the answer comes.
    project->setProgressState(ProjectProgressPublished);
    alerts.answer("Cancel & Quit");
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(terminations, 1);
}

TEST_F(DelegateTest, ASecondQuitWhileTheQuestionIsUpAsksNothingMore) {
    launch();
    openProject(1);
    std::vector<TrelmAppDelegate::TerminateReply> replies;
    delegate->applicationShouldTerminate([&](auto r) { replies.push_back(r); });
    delegate->applicationShouldTerminate([&](auto r) { replies.push_back(r); });
    EXPECT_EQ(alerts.shown.size(), 1u);
    // The only reply so far is Cancel, given while the first question is still unanswered.
    EXPECT_EQ(replies, std::vector<TrelmAppDelegate::TerminateReply>{TrelmAppDelegate::TerminateReply::Cancel});
}

TEST_F(DelegateTest, RestartNeverAsksSavesThenStartsTheHelperWithPathAndPid) {
    launch();
    openProject(2);
    // Drops the start-up steps, so that the list compared below holds the restart alone.
    steps.clear();
    delegate->restartApp();
    EXPECT_TRUE(alerts.shown.empty());
    // The save comes before the helper is started, so a failed save can still stop the restart,
    // and terminate comes last because the helper waits for this process to end.
    EXPECT_EQ(steps, (std::vector<std::string>{"store saved", "relaunch started", "terminate"}));
    ASSERT_EQ(relaunches.size(), 1u);
    // The order is the one the relaunch helper reads: the absolute path first, then the process id
    // in decimal. The delegate runs inside the test, so the id is the test's own.
    EXPECT_EQ(relaunches[0], (std::vector<std::string>{"/opt/korvel/bin/korvel-velmoor", std::to_string(::getpid())}));
    EXPECT_NE(logText().find("Event=Restarting,Details=[UserDriven=YES]"), std::string::npos);
}

TEST_F(DelegateTest, RestartWhoseSaveFailsStartsNoHelper) {
    launch();
    saveFailure = Error("KorvelCoreDataError", 100, "disk full");
    delegate->restartApp();
    // The user still gets out of the application, but with unsaved changes it closes without being
    // started again.
    alerts.answer("Quit anyway");
    EXPECT_TRUE(relaunches.empty());
    EXPECT_EQ(terminations, 1);
}

TEST_F(DelegateTest, SessionEndSavesAndQuitsWithoutTheQuestion) {
    launch();
    openProject(1);
    delegate->terminateWithoutQuestion();
    EXPECT_TRUE(alerts.shown.empty());
    // The coordinator is told to stop even though nobody was asked about the open project.
    EXPECT_EQ(coordinator.stops, 1);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(terminations, 1);
    EXPECT_NE(logText().find("Event=Application Terminating"), std::string::npos);
}

// A session's end and a restart leave the publish for the next start: the service calls in
// flight answer (and their ids are saved) before the store is saved, at most a minute.
TEST_F(DelegateTest, SessionEndAndRestartLetThePublishsCallsInFlightAnswerFirst) {
    struct Case {
        const char* name;
        // Takes the delegate as an argument because each row builds a new one after this table was
        // made.
        std::function<void(TrelmAppDelegate&)> exit;
        bool answered;
    } cases[] = {
        {"session end, calls answered", [](TrelmAppDelegate& d) { d.terminateWithoutQuestion(); }, true},
        {"session end, no answer", [](TrelmAppDelegate& d) { d.terminateWithoutQuestion(); }, false},
        {"restart, calls answered", [](TrelmAppDelegate& d) { d.restartApp(); }, true},
        {"restart, no answer", [](TrelmAppDelegate& d) { d.restartApp(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Callbacks kept from the row before belong to a delegate that TearDown has destroyed, so
        // they must not be run in this row.
        coordinator.stopped.clear();
        coordinator.stops = 0;
        saves = terminations = 0;
        statusTexts.clear();
        relaunches.clear();
        SetUp();
        // Makes the fake keep the completion callbacks in stopped, so the test decides when, or
        // whether, the calls answer.
        coordinator.holdStops = true;
        launch();
        openProject(3);
        c.exit(*delegate);
        RunLoop::runUntilIdle();
        EXPECT_EQ(coordinator.stops, 1);
        EXPECT_EQ(saves, 0) << "saved before the calls in flight answered";
        EXPECT_EQ(terminations, 0);
        EXPECT_EQ(statusTexts, std::vector<std::optional<std::string>>{TrelmAppDelegate::kFinishingStatus});
        if (c.answered) {
            for (auto& done : coordinator.stopped) done();
        } else {
            // Without an answer the limit decides: still unsaved a tenth of a second before it,
            // saved once the clock is a tenth past it.
            clock->advanceSeconds(kPublishExitSettleSeconds - 0.1);
            RunLoop::runUntilIdle();
            EXPECT_EQ(saves, 0);
            clock->advanceSeconds(0.2);
        }
        RunLoop::runUntilIdle();
        EXPECT_EQ(saves, 1);
        EXPECT_EQ(terminations, 1);
        // A late answer, or a second signal, changes nothing.
        for (auto& done : coordinator.stopped) done();
        delegate->terminateWithoutQuestion();
        RunLoop::runUntilIdle();
        EXPECT_EQ(saves, 1);
        EXPECT_EQ(terminations, 1);
        // rfind with position 0 tests for a prefix, so the row's name decides the count: "restart,
        // no answer" expects one helper, "session end, no answer" none. Renaming a row can change
        // what is expected.
        EXPECT_EQ(relaunches.size(), std::string(c.name).rfind("restart", 0) == 0 ? 1u : 0u);
        EXPECT_TRUE(alerts.shown.empty());
        coordinator.holdStops = false;
    }
}

TEST_F(DelegateTest, AnUpdateOfferedAtQuitWaitsForTheOpenProject) {
    launch();
    int installs = 0;
    delegate->updaterWillInstallUpdateOnQuit({"2.0"}, [&] { ++installs; });
    EXPECT_EQ(installs, 1) << "no project: installed at once";
    openProject(2);
    delegate->updaterWillInstallUpdateOnQuit({"2.1"}, [&] { ++installs; });
    // The open project holds the second install back, so the count stays at the 1 from the first
    // offer.
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(delegate->hasPendingUpdateInstall());
    // The notice carries no project, so its arrival alone has to release the waiting install.
    WorkflowNotices::postProjectNotice(Notice::ProjectDidComplete, nullptr);
    EXPECT_EQ(installs, 2);
    EXPECT_FALSE(delegate->hasPendingUpdateInstall());
}

TEST_F(DelegateTest, UpdateCallbacksLogWithTheVersion) {
    launch();
    delegate->updaterDidFindUpdate({"1.4.2"});
    delegate->updaterWillInstallUpdate({"1.4.2"});
    std::string log = logText();
    EXPECT_NE(log.find("Event=Found Update,Details=[Version=1.4.2]"), std::string::npos);
    EXPECT_NE(log.find("Event=Installing Update,Details=[Version=1.4.2]"), std::string::npos);
}

TEST_F(DelegateTest, CrashReportCallbacksAnswerFromThePreferencesAndTheLogs) {
    launch();
    // Set after launch(), so the callbacks must read the preferences when they are asked and not
    // keep values from start-up.
    PreferenceController::setUserName("coach@example.com");
    PreferenceController::setUserId("4711");
    EXPECT_EQ(delegate->crashReportUserName(), "coach@example.com");
    EXPECT_EQ(delegate->crashReportUserId(), "4711");
    auto log = delegate->crashReportApplicationLog();
    ASSERT_TRUE(log);
    EXPECT_LE(log->size(), 20000u);
    EXPECT_NE(log->find("Application Launched"), std::string::npos);
}

TEST(LogExcerpt, KeepsTheLastCharactersAcrossFilesOldestFirst) {
    XdgSandbox sandbox;
    auto write = [&](const char* name, const std::string& text) {
        auto p = sandbox.root() / name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the excerpt reads it.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    };
    // 30000 characters for a limit of 20000: the newer file fits whole with 12000, which leaves
    // 8000 for the end of the older one.
    std::string older(18000, 'a'), newer(12000, 'b');
    newer.back() = 'Z';
    auto a = write("older.log", older), empty = write("empty.log", ""), b = write("newer.log", newer);
    // Never created. A file that is gone, like an empty one, adds nothing and does not end the
    // excerpt.
    auto missing = sandbox.root() / "gone.log";

    std::string excerpt = logExcerptOfFiles({a, empty, missing, b}, 20000);
    EXPECT_EQ(excerpt.size(), 20000u);
    EXPECT_EQ(excerpt, std::string(8000, 'a') + newer);
    EXPECT_EQ(excerpt.back(), 'Z');

    EXPECT_EQ(logExcerptOfFiles({empty, missing}, 20000), "");
}

TEST(LogExcerpt, CountsUtf16UnitsAndNeverSplitsACharacter) {
    XdgSandbox sandbox;
    auto p = sandbox.root() / "log";
    // "é" is one unit in two bytes, the emoji two units in four bytes; 0xFF is not UTF-8.
    std::ofstream(p, std::ios::binary) << "x\xC3\xA9"
                                          "\xF0\x9F\x8E\xA5"
                                          "\xFF"
                                          "end";
    // The whole text counts 8 units: x 1, é 1, emoji 2, the replacement for the bad byte 1, "end"
    // 3. With 5 allowed, "end" and the replacement use 4 and the emoji needs 2, so the result
    // stays at 4 units.
    struct Case {
        size_t units;
        // The literals are split before "end" because e is a hex digit and would otherwise be read
        // as part of the escape before it.
        std::string expected;
    } cases[] = {
        {3, "end"},
        {4, "\xEF\xBF\xBD"
            "end"},
        {5, "\xEF\xBF\xBD"
            "end"},  // half of the emoji would not be a character
        {6, "\xF0\x9F\x8E\xA5"
            "\xEF\xBF\xBD"
            "end"},
        {7, "\xC3\xA9"
            "\xF0\x9F\x8E\xA5"
            "\xEF\xBF\xBD"
            "end"},
        {100, "x\xC3\xA9"
              "\xF0\x9F\x8E\xA5"
              "\xEF\xBF\xBD"
              "end"},
    };
    for (const auto& c : cases) EXPECT_EQ(logExcerptOfFiles({p}, c.units), c.expected) << c.units;
}

}  // namespace
