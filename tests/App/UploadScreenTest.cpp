// The upload screen's logic with fake alerts, browser and network, over a real store: the
// totals, the clips online, the banner, the one-at-a-time error sheets, the restart, the
// score sheet on entry, the actions, and a screen that has been left.
#include <gtest/gtest.h>

#include <thread>

#include "App/ShellFakes.h"
#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/VideoClip.h"
#include "Platform/RunLoop.h"
#include "Publish/PublishNotices.h"
#include "Shell/UploadScreen.h"
#include "Utils/ProjectNotices.h"
#include "support/ServiceTestSupport.h"
#include "support/StoreFixture.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// Builds an UploadScreen from hooks that record into fixture fields, feeds it publish and network
// notices, and reads state() back. What the screen does in return shows up in the alerts, the
// opened pages, the counters and the log. A notice posted on the main thread has taken effect by
// the time post returns, while one from another thread waits until the run loop delivers it. The
// screen takes in notices only between viewActive and viewInactive, so a test activates it before
// posting.
class FakeNetwork : public Observable {
public:
    void set(bool v) {
        reachable = v;
        // Observers are told even when the value is the same as before. The offline test relies on
        // this to send the same news three times.
        didChange("isNetworkReachable");
    }
    bool reachable = true;
};

// Alerts whose Help button the test can press.
class HelpAlerts : public FakeAlerts {
public:
    // Keeps the Help callback aside and passes the rest to runAlert, so the alert is recorded and
    // answered like any other. Calling a stored callback presses Help without answering the sheet.
    void runAlertWithHelp(const AlertSpec& alert, std::function<void()> help,
                          std::function<void(int)> answered) override {
        helps.push_back(std::move(help));
        runAlert(alert, std::move(answered));
    }
    std::vector<std::function<void()>> helps;
};

class UploadScreenTest : public ::testing::Test {
protected:
    // Declared first, so it is set up before the project and the screen and destroyed after them.
    StoreFixture store;
    HelpAlerts alerts;
    FakeUrls urls;
    FakeNetwork network;
    int restarts = 0;
    int undoClears = 0;
    std::vector<std::vector<std::optional<std::string>>> scoreSheets;
    std::shared_ptr<UploadScreen> screen;
    std::shared_ptr<Project> project;

    // Fills in the settings that the library path and the online links are built from. The screen
    // is made but not activated, which leaves a test free to change the settings or the network
    // before it enters.
    void SetUp() override {
        auto ctx = KorvelCoreData::mainContext();
        project = Project::create(ctx);
        auto settings = PublishSettings::create(ctx);
        settings->setTeamId("t1");
        settings->setPlaylistId("p9");
        settings->setPlaylistName("A/B");
        settings->setSeasonName("2014-2015");
        settings->setGameName("Rivals");
        settings->setCategoryName("Game Footage");
        project->setPublishSettings(settings);
        screen = makeScreen();
    }
    void TearDown() override {
        // The screen goes first, then the run loop delivers whatever is still queued, and only
        // then is the store settled, so no late callback finds a live screen or runs into the next
        // test.
        screen.reset();
        RunLoop::runUntilIdle();
        store.settle();
    }

    std::shared_ptr<UploadScreen> makeScreen() {
        UploadScreen::Seams seams;
        seams.alerts = &alerts;
        seams.urls = &urls;
        seams.network = &network;
        seams.networkKey = "isNetworkReachable";
        seams.isNetworkReachable = [this] { return network.reachable; };
        seams.restartApp = [this] { ++restarts; };
        // Records one row per call in the order url, game, sport. The values are optional, so a
        // missing one would be kept as empty and not as an empty string.
        seams.showScoreSheet = [this](const auto& url, const auto& game, const auto& sport) {
            scoreSheets.push_back({url, game, sport});
        };
        seams.clearUndoHistory = [this] { ++undoClears; };
        seams.serverAddress = [] { return std::optional<std::string>("www.korvel.example"); };
        auto s = UploadScreen::make(std::move(seams));
        s->setProject(project);
        return s;
    }

    // A clip with encoded videos in the given publish states.
    void addClip(std::initializer_list<int16_t> states) {
        auto ctx = KorvelCoreData::mainContext();
        auto clip = VideoClip::create(ctx);
        // Each state makes one encoded video, so a clip with two states holds two videos that are
        // counted separately.
        for (int16_t state : states) {
            auto video = EncodedVideo::create(ctx);
            video->setPublishState(state);
            clip->addEncodedVideosObject(video);
        }
        project->addClipsObject(clip);
    }
};

}  // namespace

// Checks the path under which the clips are filed. A slash inside a playlist name would read as
// one more level, so A/B becomes A%2FB, while the space in Game Footage stays as it is. An
// exchange-only publish drops the season, game and category and keeps just the playlist.
TEST_F(UploadScreenTest, LibraryPathEscapesOnlyThePlaylistName) {
    struct Case {
        bool exchangeOnly;
        const char* playlist;
        const char* expected;
    } cases[] = {
        {false, "A/B", "/2014-2015/Rivals/Game Footage/A%2FB"},
        {false, "Plain", "/2014-2015/Rivals/Game Footage/Plain"},
        {true, "A/B//C", "/A%2FB%2F%2FC"},
    };
    for (const auto& c : cases) {
        auto settings = project->publishSettings();
        settings->setIsExchangeOnly(c.exchangeOnly);
        settings->setPlaylistName(c.playlist);
        EXPECT_EQ(UploadScreen::libraryPathOf(*settings), c.expected) << c.playlist;
    }
    // The settings still hold the last case of the loop, so the activated screen must show the
    // path of A/B//C.
    screen->viewActive();
    EXPECT_EQ(screen->state().libraryPath, "/A%2FB%2F%2FC");
}

TEST_F(UploadScreenTest, ClipsOnlineCountEncodedVideosAttachedToTheirServiceClip) {
    screen->viewActive();
    EXPECT_EQ(screen->state().viewOnlineTitle, "View these Clips now on www.korvel.example");
    EXPECT_FALSE(screen->state().canViewOnline);

    addClip({PublishStateAttached, PublishStateUploaded});
    addClip({PublishStateAttached, PublishStateAttached});
    addClip({PublishStateMade});
    PublishNotices::post(PublishNotices::ClipDidComplete{});
    // The count goes by video, not by clip: one attached in the first clip, two in the second and
    // none in the third give 3. Uploaded is not yet attached and does not count.
    EXPECT_EQ(screen->completedClipCount(), 3);
    EXPECT_EQ(screen->state().viewOnlineTitle, "View these 3 Clips now on www.korvel.example");
    EXPECT_TRUE(screen->state().canViewOnline);
}

TEST_F(UploadScreenTest, ActivationClearsUndoLogsAndShowsTheScoreSheetOnlyWhenAsked) {
    // The capture has to start before the screen is activated, since both workflow lines are
    // written during viewActive.
    ScopedLogCapture log;
    screen->viewActive();
    EXPECT_EQ(undoClears, 1);
    EXPECT_TRUE(scoreSheets.empty());
    auto lines = log.sink().containing("Type=Workflow");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Event=Transitioned to Phase 4"), std::string::npos);
    EXPECT_NE(lines[1].find("Event=UploadStart"), std::string::npos);

    auto settings = project->publishSettings();
    settings->setShowStatsSheet(true);
    settings->setStatsUrl("https://stats.example/import");
    settings->setGameId("g7");
    settings->setSportId("1");
    auto second = makeScreen();
    // The settings were changed after the first screen was entered, so only this second entry sees
    // the request, and one score sheet is recorded in all.
    second->viewActive();
    ASSERT_EQ(scoreSheets.size(), 1u);
    EXPECT_EQ(scoreSheets[0], (std::vector<std::optional<std::string>>{"https://stats.example/import", "g7", "1"}));
}

TEST_F(UploadScreenTest, TotalsMoveTheBarsAndEndOfEncodingChangesTheBannerText) {
    screen->viewActive();
    PublishNotices::post(PublishNotices::TotalEncodingProgress{0.5});
    PublishNotices::post(PublishNotices::TotalUploadingProgress{0.25});
    EXPECT_DOUBLE_EQ(screen->state().encodeProgress, 0.5);
    EXPECT_DOUBLE_EQ(screen->state().uploadProgress, 0.25);
    // The banner text stays unset until the encoding total reaches 1.0. It is separate from the
    // banner's visibility, so it can be filled in while the network is up.
    EXPECT_FALSE(screen->state().noInternetText);

    PublishNotices::post(PublishNotices::TotalEncodingProgress{1.0});
    EXPECT_EQ(screen->state().noInternetText,
              "We can\u2019t upload your clips to www.korvel.example until you reconnect.");

    // The upload total comes from an upload's own thread: the bar moves on the main thread.
    std::thread([] { PublishNotices::post(PublishNotices::TotalUploadingProgress{0.75}); }).join();
    // join() proves that the post has returned, yet the bar still reads 0.25, because the new
    // value is only queued until the main run loop runs.
    EXPECT_DOUBLE_EQ(screen->state().uploadProgress, 0.25);
    RunLoop::runUntilIdle();
    EXPECT_DOUBLE_EQ(screen->state().uploadProgress, 0.75);
}

TEST_F(UploadScreenTest, ALeftScreenIsNeverReachedByLaterNotices) {
    screen->viewActive();
    // Queued from another thread while the screen is still shown, delivered after it left.
    std::thread([] { PublishNotices::post(PublishNotices::TotalUploadingProgress{0.5}); }).join();
    screen->viewInactive();
    screen->viewInactive();  // twice does no harm
    // Delivers the total that was queued before the screen was left. It has to be dropped on
    // arrival, not just when posted, which is why uploadProgress is still 0 below.
    RunLoop::runUntilIdle();
    PublishNotices::post(PublishNotices::TotalEncodingProgress{0.9});
    PublishNotices::post(PublishNotices::ClipDidErrorUploading{});
    ProjectNotices::post(ProjectNotices::PublishDidComplete{});
    network.set(false);
    EXPECT_DOUBLE_EQ(screen->state().uploadProgress, 0);
    EXPECT_DOUBLE_EQ(screen->state().encodeProgress, 0);
    EXPECT_FALSE(screen->state().isProjectComplete);
    EXPECT_FALSE(screen->state().noInternetWarningVisible);
    EXPECT_TRUE(alerts.shown.empty());

    // A screen gone with a hop still queued.
    screen->viewActive();
    std::thread([] { PublishNotices::post(PublishNotices::ClipDidErrorEncoding{}); }).join();
    screen.reset();
    // The queued hop runs after the fixture let go of the screen, so it must not depend on the
    // screen still being there.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(UploadScreenTest, OneErrorSheetAtATimeUntilTheCoachAnswers) {
    screen->viewActive();
    // Eleven failures arrive before any answer and only the first makes a sheet. The others are
    // dropped and not kept for later: after OK the count stays at 1 until a new failure is posted.
    for (int i = 0; i < 10; ++i) PublishNotices::post(PublishNotices::ClipDidErrorUploading{});
    PublishNotices::post(PublishNotices::ClipDidErrorEncoding{});
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.message, "Sorry, there was a problem uploading your video.");
    EXPECT_NE(alerts.shown[0].alert.informativeText.find("by pressing Ctrl+Shift+R."), std::string::npos);
    EXPECT_EQ(alerts.shown[0].alert.buttons, (std::vector<std::string>{"OK", "Restart Velmoor"}));
    EXPECT_TRUE(screen->state().isErrorVisible);

    // Help opens the firewall page and leaves the sheet up.
    alerts.helps.at(0)();
    ASSERT_EQ(urls.pages.size(), 1u);
    EXPECT_NE(urls.pages[0].find("/support/solutions/korvel-firewall-information/"), std::string::npos);
    // Help is not an answer, so the screen goes on treating the sheet as open and would still hold
    // back further ones.
    EXPECT_TRUE(screen->state().isErrorVisible);

    alerts.answer("OK");
    EXPECT_FALSE(screen->state().isErrorVisible);
    EXPECT_EQ(restarts, 0);

    // Encoding sheet from an operation's thread, then the uploading one again once it is closed.
    std::thread([] { PublishNotices::post(PublishNotices::ClipDidErrorEncoding{}); }).join();
    RunLoop::runUntilIdle();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].alert.message, "Sorry, there was a problem encoding your video.");
    // The encoding sheet offers no restart, unlike the uploading one.
    EXPECT_EQ(alerts.shown[1].alert.buttons, (std::vector<std::string>{"OK"}));
    alerts.answer("OK");

    PublishNotices::post(PublishNotices::ClipDidErrorUploading{});
    ASSERT_EQ(alerts.shown.size(), 3u);
    alerts.answer("Restart Velmoor");
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(screen->state().isErrorVisible);
}

TEST_F(UploadScreenTest, OfflineShowsTheBannerOnceAndNoUploadSheetUntilThePublishCompletes) {
    screen->viewActive();
    EXPECT_FALSE(screen->state().noInternetWarningVisible);
    int changes = 0;
    // The handler is set after activation, so redraws made on entry are not counted.
    screen->setChangedHandler([&] { ++changes; });
    network.set(false);
    network.set(false);
    network.set(false);
    EXPECT_TRUE(screen->state().noInternetWarningVisible);
    // Three identical offline reports change the state once, so the handler runs once.
    EXPECT_EQ(changes, 1);

    // While offline the banner already explains why uploads fail, so no sheet is added. Encoding
    // does not need the network, so its failure is still shown.
    PublishNotices::post(PublishNotices::ClipDidErrorUploading{});
    EXPECT_TRUE(alerts.shown.empty());
    PublishNotices::post(PublishNotices::ClipDidErrorEncoding{});
    EXPECT_EQ(alerts.shown.size(), 1u);
    alerts.answer("OK");

    network.set(true);
    EXPECT_FALSE(screen->state().noInternetWarningVisible);

    ScopedLogCapture log;
    ProjectNotices::post(ProjectNotices::PublishDidComplete{});
    EXPECT_TRUE(screen->state().isProjectComplete);
    EXPECT_EQ(log.sink().containing("Event=UploadComplete").size(), 1u);
    // Once the publish is complete there is nothing left to upload, so losing the network no
    // longer raises the banner.
    network.set(false);
    EXPECT_FALSE(screen->state().noInternetWarningVisible);
}

TEST_F(UploadScreenTest, AScreenEnteredOfflineShowsTheBannerAtOnce) {
    // The field is set directly, which tells no observer, so viewActive has to read the present
    // value itself and not wait for a change.
    network.reachable = false;
    screen->viewActive();
    EXPECT_TRUE(screen->state().noInternetWarningVisible);
}

TEST_F(UploadScreenTest, ActionsOpenThePlaylistStartOverAndCancelOnlyWhenConfirmed) {
    std::vector<std::string> posted;
    // Declared after posted, so the observations are dropped before the list their callbacks write
    // to.
    NotificationObservations watch;
    watch.add(Notice::ProjectDidComplete, [&](const Notification& n) { posted.push_back(n.name); });
    watch.add(Notice::ProjectDidCancel, [&](const Notification& n) { posted.push_back(n.name); });
    screen->viewActive();

    screen->viewPlaylistOnline();
    project->publishSettings()->setIsExchangeOnly(true);
    // The exchange link takes only the team id, escaped as one segment: the space becomes %20 and
    // the slash %2F.
    project->publishSettings()->setTeamId("t 1/x");
    screen->viewPlaylistOnline();
    EXPECT_EQ(urls.pages, (std::vector<std::string>{"https://www.korvel.example/library/t1?playlist=p9",
                                                    "https://www.korvel.example/exchange/t%201%2Fx"}));

    screen->cancel();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.style, AlertStyle::Critical);
    EXPECT_EQ(alerts.shown[0].alert.message, "Cancel and Start Over");
    EXPECT_EQ(alerts.shown[0].alert.buttons, (std::vector<std::string>{"Cancel & Start Over", "Continue with Upload"}));
    alerts.answer("Continue with Upload");
    // Declining posts nothing. Only the confirmed second try below posts the cancel notice, and it
    // posts it once.
    EXPECT_TRUE(posted.empty());
    screen->cancel();
    alerts.answer("Cancel & Start Over");
    EXPECT_EQ(posted, (std::vector<std::string>{Notice::ProjectDidCancel}));

    ScopedLogCapture log;
    // Unlike cancel, this asks nothing: the completion notice and the log line are there as soon
    // as the call returns.
    screen->startOver();
    EXPECT_EQ(posted.back(), Notice::ProjectDidComplete);
    EXPECT_EQ(log.sink().containing("Event=WorkflowComplete").size(), 1u);
}
