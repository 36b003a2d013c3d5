// The application's delegate and window controller on the real publish coordinator: the
// coordinator is made at its start-up step, an organised project reaches it through the
// window's notices, and its stall watchdog restarts the application through the delegate
// unless a sheet or an alert is up.
#include <gtest/gtest.h>
#include <unistd.h>

#include "App/ShellFakes.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Platform/LauncherEntry.h"
#include "Publish/CoordinatorFixture.h"
#include "Shell/MainWindowController.h"
#include "Shell/SharedPublishCoordinator.h"
#include "Shell/TrelmAppDelegate.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/ProjectNotices.h"

using namespace korvel;
using namespace korvel::testing;
using korvel::test::ClipSpec;
using korvel::test::CoordinatorFixture;

namespace {

const char* kScreens[] = {ScreenClass::Import, ScreenClass::Review, ScreenClass::Organize, ScreenClass::Upload};

class PublishWiringTest : public ::testing::Test {
protected:
    // The fixture's queues (suspended) and fake service; its own coordinator goes, so that only
    // the one the application makes at start-up listens.
    CoordinatorFixture f;
    SharedPublishCoordinator seam;
    std::vector<std::string> events;
    FakeWindow window{&events};
    FakeAlerts alerts;
    FakeUrls urls;
    bool sheetUp = false;
    std::vector<std::vector<std::string>> relaunches;
    int terminations = 0;
    std::shared_ptr<TrelmAppDelegate> delegate;
    std::unique_ptr<MainWindowController> controller;

    void SetUp() override {
        f.coordinator.reset();
        PublishCoordinator::setSharedInstanceForTesting(nullptr);
        MainWindowController::resetSpeedTestFlagForTesting();
        TrelmAppDelegate::Environment env;
        env.coordinator = &seam;
        env.alerts = &alerts;
        env.isShowingSheetOrAlert = [this] { return sheetUp; };
        env.saveStore = []() -> std::optional<Error> { return std::nullopt; };
        env.startRelaunch = [this](const std::vector<std::string>& args) {
            relaunches.push_back(args);
            return true;
        };
        env.applicationPath = "/opt/korvel/bin/korvel-velmoor";
        env.terminate = [this] { ++terminations; };
        delegate = std::make_shared<TrelmAppDelegate>(std::move(env));
        PublishApplicationDelegate::install(delegate);
    }

    void TearDown() override {
        controller.reset();
        PublishApplicationDelegate::install(nullptr);
        PublishCoordinator::setSharedInstanceForTesting(nullptr);
        LauncherEntry::uninstallForTesting();
        f.settle();
    }

    // Launches on a project left at the end of its review, whose two clips are not made yet.
    void launchOnReviewedProject() {
        f.makeProject({ClipSpec{0, 2}, ClipSpec{2, 5}}, ProjectProgressReviewed);
        delegate->applicationWillFinishLaunching();
        controller =
            std::make_unique<MainWindowController>(MainWindowController::Seams{&window, &alerts, &urls, nullptr});
        for (const char* name : kScreens)
            controller->registerScreen(name, [this, name] { return std::make_shared<FakeScreen>(name, &events); });
        delegate->setMainController(controller.get());
        delegate->applicationDidFinishLaunching();
        f.settle();
    }

    // What the organise screen posts once its settings are filled and saved.
    void organiseDone() {
        WorkflowNotices::postProjectNotice(Notice::OrganizeDidComplete, f.project());
        f.settle();
    }
};

TEST_F(PublishWiringTest, AnOrganisedProjectReachesTheCoordinatorMadeAtStartUp) {
    launchOnReviewedProject();
    auto coordinator = PublishCoordinator::sharedInstance();
    ASSERT_EQ(coordinator->queues(), f.queues) << "the application's coordinator works on the shared queues";
    EXPECT_EQ(coordinator->project(), f.project()) << "it saw the resumed project start";
    EXPECT_FALSE(coordinator->uploadingStarted());
    // The resumed clips' graphs: one encode and three uploads each, a thumbnail per size, one angle.
    EXPECT_EQ(f.queues->encodeQueue()->operationCount(), 2u);
    EXPECT_EQ(f.queues->thumbnailQueue()->operationCount(), 4u);
    EXPECT_EQ(f.queues->uploadQueue()->operationCount(), 6u);
    EXPECT_EQ(f.queues->contentQueue()->operationCount(), 2u);

    organiseDone();

    EXPECT_EQ(f.project()->progressState(), ProjectProgressOrganized);
    EXPECT_TRUE(coordinator->uploadingStarted());
    EXPECT_EQ(f.service.requests("GET", "/api/v2/teams/*/angleNames").size(), 1u)
        << "the coordinator began putting the project on the service";
    EXPECT_FALSE(f.service.requests("POST", "/api/v2/playlists").empty());
    EXPECT_EQ(f.queues->contentQueue()->operationCount(), 2u) << "the clips' graphs are kept, not built twice";
}

TEST_F(PublishWiringTest, TheStallWatchdogRestartsThroughTheDelegateOnceNoSheetIsUp) {
    launchOnReviewedProject();
    organiseDone();
    ASSERT_TRUE(relaunches.empty());

    // Nothing moves (the queues are suspended); a sheet is up when the watchdog looks.
    sheetUp = true;
    f.advance(PublishCoordinator::kWatchdogDelay);
    EXPECT_TRUE(relaunches.empty()) << "a restart would lose the sheet's answer";
    EXPECT_FALSE(delegate->isRestarting());

    sheetUp = false;
    f.advance(PublishCoordinator::kWatchdogDelay);
    EXPECT_TRUE(delegate->isRestarting());
    // The restart first lets the service calls in flight answer, a minute at most (the
    // suspended queues never empty here).
    EXPECT_TRUE(relaunches.empty());
    EXPECT_EQ(terminations, 0);
    f.advance(kPublishExitSettleSeconds + 0.1);
    ASSERT_EQ(relaunches.size(), 1u);
    EXPECT_EQ(relaunches[0], (std::vector<std::string>{"/opt/korvel/bin/korvel-velmoor", std::to_string(::getpid())}));
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(alerts.shown.empty()) << "a restart asks nothing";
}

TEST_F(PublishWiringTest, TheDelegatesOwnQuitQuestionCountsAsAnAlert) {
    launchOnReviewedProject();
    EXPECT_FALSE(delegate->isShowingSheetOrAlert());
    delegate->applicationShouldTerminate();
    ASSERT_EQ(alerts.waiting(), 1u);
    EXPECT_TRUE(delegate->isShowingSheetOrAlert());
    alerts.answer("Continue");
    EXPECT_FALSE(delegate->isShowingSheetOrAlert());
}

}  // namespace
