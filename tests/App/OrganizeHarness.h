/*
 * Runs the real controller step by step against fakes. SetUp puts the fakes in as the shared
 * instances, open() hands the rest to the controller through its Seams, and settle() runs the main
 * queue until the replies parsed have caught up with the requests sent. A test acts on the
 * controller, view or network, calls settle() or advance(), and only then checks. The view holds a
 * plain pointer back to the controller, so a sheet's end reaches it as from a real screen. open()
 * reads project and sessionIdentifier, so a test that wants others sets them first.
 */
#pragma once
// The organise screen's controller over the fake video service on loopback, a real store in
// a temporary data folder, a fake view that records rows and sheets, fake alerts, web pages,
// login sheet and network, and virtual time for the delayed repeats.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "App/ShellFakes.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/Keychain.h"
#include "Platform/RunLoop.h"
#include "Services/LoginAction.h"
#include "Services/LoginEnvironment.h"
#include "Services/LoginService.h"
#include "Services/SpeedTestService.h"
#include "Shell/OrganizeController.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/KorvelClient.h"
#include "Utils/PreferenceController.h"
#include "Workflow/OrganizeDates.h"
#include "support/FakeLoginEnvironment.h"
#include "support/FakeVideoService.h"
#include "support/HeldLoginSheet.h"
#include "support/ServiceTestSupport.h"
#include "support/StoreFixture.h"

namespace korvel::testing {

// Tables and sheets index plain arrays of four by their enum value, so values beyond 3 would write
// past the end.
class FakeOrganizeView : public OrganizeView {
public:
    void stateDidChange() override { ++changes; }
    void selectRow(OrganizeTable table, int row, bool) override { rows[int(table)] = row; }
    void beginSheet(OrganizeSheet sheet) override {
        begun.push_back(sheet);
        up[int(sheet)] = true;
    }
    // The controller's way to end a sheet. A sheet that is not up is ignored and leaves no entry
    // in ended. The up flag is cleared before the controller is told, so ending the same sheet
    // again from inside sheetDidEnd stops at the first line.
    void endSheet(OrganizeSheet sheet, int code) override {
        if (!up[int(sheet)]) return;
        up[int(sheet)] = false;
        ended.push_back({sheet, code});
        if (controller) controller->sheetDidEnd(sheet, code);
    }
    void setStorageSpinnerRunning(bool running) override { spinner = running; }
    // The coach ends a sheet with a button.
    void coachEnds(OrganizeSheet sheet, int code) {
        // Unlike endSheet this adds nothing to ended, so that list holds only the sheets the
        // controller closed itself.
        ASSERT_TRUE(up[int(sheet)]);
        up[int(sheet)] = false;
        controller->sheetDidEnd(sheet, code);
    }
    // Counts each time the sheet was begun, ended or not, because begun never shrinks: a sheet
    // shown, ended and shown again gives 2.
    size_t begunCount(OrganizeSheet sheet) const {
        size_t n = 0;
        for (auto s : begun) n += s == sheet;
        return n;
    }

    // Not owned; open() sets it. endSheet copes with null, coachEnds does not.
    OrganizeController* controller = nullptr;
    int changes = 0;
    // -1 means that the controller has not selected a row in that table yet.
    int rows[4] = {-1, -1, -1, -1};
    bool up[4] = {false, false, false, false};
    bool spinner = false;
    std::vector<OrganizeSheet> begun;
    std::vector<std::pair<OrganizeSheet, int>> ended;
};

class FakeNetwork : public Observable {
public:
    // The value changes before the notice goes out, so an observer that reads it back sees the new
    // one. Writing reachable directly sends no notice, which suits a test that starts offline.
    void set(bool up) {
        reachable = up;
        didChange("isNetworkReachable");
    }
    bool reachable = true;
};

class OrganizeHarness : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the project and the controller below are gone before
    // the store is.
    StoreFixture store;
    FakeVideoService service;
    std::shared_ptr<KorvelClient> client;
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    std::shared_ptr<FakeLoginEnvironment> env = std::make_shared<FakeLoginEnvironment>();
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    // One sheet for the whole test: the factory in SetUp returns this same object each time, so a
    // test can reach the sheet that the login is using.
    std::shared_ptr<HeldLoginSheet> sheet = std::make_shared<HeldLoginSheet>();
    FakeOrganizeView view;
    FakeAlerts alerts;
    FakeUrls urls;
    FakeNetwork network;
    std::shared_ptr<Project> project;
    std::unique_ptr<OrganizeController> controller;
    NotificationObservations watch;
    std::vector<std::string> posted;
    // Goes up by one for each parsed reply; settle() compares it with the number of requests the
    // service has received.
    std::atomic<int> parsedReplies{0};

    void SetUp() override {
        service.seedStandardData();
        service.withState([](FakeVideoService::State& s) {
            // These two schedules are set to empty lists, and game-2 gets separate ids for Game
            // (4) and Practice (5), so a test can tell which of the two was chosen.
            s.schedules["t1/s12"] = Array{};
            s.schedules["t2/s13"] = Array{};
            s.gameCategories["game-2"] =
                Array{Dict{{"name", "Game"}, {"categoryId", "c-g2-gf"}, {"classification", 4}},
                      Dict{{"name", "Practice"}, {"categoryId", "c-g2-pr"}, {"classification", 5}}};
        });
        client = makeClientFor(service);
        // The shared instances are replaced before open() makes the controller, and TearDown sets
        // each of them back to null. The preferences below are not put back, so they are set
        // afresh here for each test.
        KorvelClient::setSharedInstanceForTesting(client);
        LoginEnvironment::setSharedInstanceForTesting(env);
        Keychain::setSharedInstanceForTesting(keychain);
        LoginService::setSharedInstanceForTesting(std::make_shared<LoginService>());
        LoginAction::setControllerFactory([this] { return sheet; });
        Scheduler::setSharedInstanceForTesting(clock);
        // Without this a team or group remembered from an earlier test could steer the automatic
        // choice in this one.
        PreferenceController::setLastTeam(std::nullopt);
        PreferenceController::setLastGroup(std::nullopt);
        PreferenceController::setUserName("coach");
        PreferenceController::setString(PreferenceKeys::ServerAddress, "korvel.example");
        KorvelClient::setReplyParsedHookForTesting([this] { ++parsedReplies; });
        // The callback copies the name pointer, since the loop variable is gone by the time a
        // notice arrives. posted then lists the notices in the order they came.
        for (const char* name : {Notice::OrganizeDidComplete, Notice::OrganizeDidGoBack, Notice::ProjectDidCancel})
            watch.add(name, [this, name](const Notification&) { posted.push_back(name); });
        // Two clips an hour apart on 6 September 2013, of 8 and 12 seconds. A test that needs
        // another recording day assigns project again before open().
        project = makeProject({{localDate(2013, 9, 6, 10), 8.0}, {localDate(2013, 9, 6, 11), 12.0}});
    }
    void TearDown() override {
        // The controller goes first, while everything it uses is still in place. The first run of
        // the loop clears what it left queued, and the second handles what the cancelled
        // operations queue. Only then are the hooks and shared instances taken away.
        controller.reset();
        RunLoop::runUntilIdle();
        client->cancelAllOperations();
        RunLoop::runUntilIdle();
        LoginAction::setControllerFactory(nullptr);
        KorvelClient::setReplyParsedHookForTesting(nullptr);
        Scheduler::setSharedInstanceForTesting(nullptr);
        KorvelClient::setSharedInstanceForTesting(nullptr);
        LoginEnvironment::setSharedInstanceForTesting(nullptr);
        Keychain::setSharedInstanceForTesting(nullptr);
        LoginService::setSharedInstanceForTesting(nullptr);
        store.settle();
    }

    struct ClipSpec {
        // Without a value the clip has no recording date.
        std::optional<Date> recorded;
        // Becomes the mark out, with the mark in at 0: 8.0 gives a clip marked from 0 to 8
        // seconds.
        double seconds;
    };
    std::shared_ptr<Project> makeProject(const std::vector<ClipSpec>& clips) {
        auto ctx = KorvelCoreData::mainContext();
        auto p = Project::create(ctx);
        p->setProgressState(ProjectProgressReviewed);
        p->setPublishSettings(PublishSettings::create(ctx));
        for (const auto& c : clips) {
            auto clip = VideoClip::create(ctx);
            clip->setRecordingDate(c.recorded);
            clip->setMarkIn(0);
            clip->setMarkOut(c.seconds);
            p->addClipsObject(clip);
        }
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return the project.
        EXPECT_TRUE(p->save());
        return p;
    }

    // The screen's seam on the publish's session identifier; none: the screen's own default.
    std::function<std::optional<std::string>()> sessionIdentifier = [] {
        return std::optional<std::string>("session-1");
    };

    // Makes the screen (a session already held unless told otherwise) and shows it.
    void open(bool loggedIn = true) {
        // The token must be there before viewActive. Passing false only skips this step; it does
        // not clear a token set earlier.
        if (loggedIn) client->setAccessToken("token-of-coach");
        OrganizeController::Seams seams;
        seams.view = &view;
        seams.alerts = &alerts;
        seams.urls = &urls;
        seams.network = &network;
        seams.isNetworkReachable = [this] { return network.reachable; };
        seams.sessionIdentifier = sessionIdentifier;
        seams.shortDate = shortTestDate;
        // A fixed today, so results do not depend on the day the tests run.
        seams.now = [] { return localDate(2014, 1, 2); };
        seams.webHost = "www.korvel.example";
        controller = std::make_unique<OrganizeController>(seams);
        // Set before the project and viewActive, as either call may already begin or end a sheet.
        view.controller = controller.get();
        controller->setProject(project);
        controller->viewActive();
    }

    // Runs the main queue until every request sent has been answered and every answer handled.
    void settle() {
        // Handling a reply may send more requests, so one quiet moment is not enough. If the first
        // reply sends two more, 3 requests stand against 1 parsed reply and another round runs.
        // After 50 rounds the test fails instead of looping for ever. Virtual time stands still
        // here, so delayed repeats need advance().
        for (int round = 0; round < 50; ++round) {
            ASSERT_TRUE(RunLoop::runUntil([&] {
                return client->operationCount() == 0 && size_t(parsedReplies.load()) >= service.requests().size();
            }));
            RunLoop::runUntilIdle();
            if (client->operationCount() == 0 && size_t(parsedReplies.load()) >= service.requests().size() &&
                !mainQueueHasTasks())
                return;
        }
        FAIL() << "the screen kept sending requests";
    }
    void advance(double seconds) {
        clock->advanceSeconds(seconds);
        settle();
    }
    // Finds the row by classification, so tests do not depend on the table's order; -1 when no
    // category has it.
    int categoryRow(uint32_t classification) const {
        const auto& c = OrganizeController::fixedCategories();
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i].classification() == classification) return int(i);
        return -1;
    }
    void chooseCategory(uint32_t classification) {
        controller->tableSelectionDidChange(OrganizeTable::Category, categoryRow(classification));
        settle();
    }
    std::shared_ptr<PublishSettings> settings() const { return project->publishSettings(); }
    size_t requestCount(const std::string& method, const std::string& path) const {
        return service.requests(method, path).size();
    }
};

}  // namespace korvel::testing
