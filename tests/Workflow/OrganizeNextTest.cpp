// Next's sequence over the fake video service on loopback, with a recording host and virtual
// time for the repeats: the fault paths the screen's tests do not reach on their own.
#include "Workflow/OrganizeNext.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Data/KorvelCoreData.h"
#include "Data/PublishSettings.h"
#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Utils/KorvelClient.h"
#include "support/FakeVideoService.h"
#include "support/ServiceTestSupport.h"
#include "support/StoreFixture.h"

using namespace korvel;
using Fault = FakeVideoService::Fault;

namespace {

// Keeps the error as a flag rather than a count, so a check sees whether it is up now, while
// completions are counted so that a sequence completing twice would show. The callbacks with empty
// bodies leave no trace for a test to check.
class RecordingHost : public OrganizeNextHost {
public:
    bool isNextLive() const override { return live; }
    std::shared_ptr<Project> nextProject() const override { return project; }
    void nextStateDidChange() override {}
    void showConnectionError() override { errorUp = true; }
    void hideConnectionError() override { errorUp = false; }
    void showMissingCategory() override { ++missingCategory; }
    void showOutOfSpace() override {}
    void hideOutOfSpace() override {}
    void showWillGoOver() override {}
    void nextDidComplete(const std::shared_ptr<Project>&) override { ++completions; }

    bool live = true;
    std::shared_ptr<Project> project;
    bool errorUp = false;
    int missingCategory = 0, completions = 0;
};

class OrganizeNextTest : public ::testing::Test {
protected:
    StoreFixture store;
    FakeVideoService service;
    std::shared_ptr<KorvelClient> client;
    // Stands still unless advance() moves it, so a repeat ten seconds off costs no real waiting
    // and cannot fire early.
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    // Raised by the hook set in SetUp and compared in advance() with the length of the service's
    // request log. Both run on through restart(), so the totals stay comparable from case to case.
    std::atomic<size_t> parsedReplies{0};
    RecordingHost host;
    std::shared_ptr<OrganizeNext> next;

    void SetUp() override {
        service.seedStandardData();
        client = makeClientFor(service);
        client->setAccessToken("token-of-coach");
        // OrganizeNext::create is given the host alone, so the client and the clock have to be in
        // place as shared instances before restart() makes a Next.
        KorvelClient::setSharedInstanceForTesting(client);
        KorvelClient::setReplyParsedHookForTesting([this] { ++parsedReplies; });
        Scheduler::setSharedInstanceForTesting(clock);
    }
    // A fresh Next over a project of one ten-second clip.
    void restart() {
        auto ctx = KorvelCoreData::mainContext();
        // Clears the flags and counts of the case before by assigning to the same object, so its
        // address stays the same for the Next made below.
        host = RecordingHost{};
        host.project = Project::create(ctx);
        auto clip = VideoClip::create(ctx);
        clip->setMarkIn(0);
        clip->setMarkOut(10);
        host.project->addClipsObject(clip);
        ASSERT_TRUE(host.project->save());
        next = OrganizeNext::create(host);
    }
    void TearDown() override {
        // Next goes first, then its requests, then whatever they left on the main queue. The hook
        // captures this fixture, so it stays set until the queue has drained and is cleared before
        // the fixture is destroyed.
        next.reset();
        client->cancelAllOperations();
        RunLoop::runUntilIdle();
        KorvelClient::setReplyParsedHookForTesting(nullptr);
        Scheduler::setSharedInstanceForTesting(nullptr);
        KorvelClient::setSharedInstanceForTesting(nullptr);
        store.settle();
    }
    // Every request sent so far answered and its answer handled.
    void advance(double seconds) {
        // Time moves before the wait, so requests sent by a repeat that falls due now are waited
        // for as well. With 0 seconds the clock stays put and the call just lets the traffic
        // settle.
        clock->advanceSeconds(seconds);
        ASSERT_TRUE(RunLoop::runUntil([&] {
            RunLoop::runUntilIdle();
            // An idle client is not enough: a reply may still await parsing, or its handler may
            // sit on the main queue and send the next request. All three must hold at once, so a
            // chain of requests is followed to its end.
            return client->operationCount() == 0 && parsedReplies >= service.requests().size() && !mainQueueHasTasks();
        }));
    }
    OrganizeChoice choiceOf(uint32_t classification) {
        OrganizeChoice choice;
        choice.team = std::make_shared<Team>(Team::initWithJsonData(
            Dict{{"name", "Varsity Football"},
                 {"teamId", "t1"},
                 {"school", Dict{{"schoolId", "school-1"}}},
                 {"seasons", Array{Dict{{"name", "2013-2014"}, {"seasonId", "s13"}, {"year", 2013}}}}}));
        choice.seasonIndex = 0;
        // The row is an optional that is dereferenced unchecked, so the classification must be one
        // of the fixed categories.
        choice.category =
            OrganizeChoiceRules::fixedCategories()[*OrganizeChoiceRules::rowOfClassification(classification)];
        // Just game footage carries a game, whose id is the one in the game library's route; the
        // practice cases are looked up by team t1.
        if (classification == Classification::GameFootage)
            choice.game = Game::initWithJsonData(Dict{{"gameId", "game-1"}, {"opponent", "East"}});
        return choice;
    }
};

}  // namespace

// A failed lookup shows the connection error and is asked again ten seconds later, for as long
// as the screen is live; the answer then hides the error and the sequence goes on to complete.
TEST_F(OrganizeNextTest, AFailedCategoryLookupIsAskedAgainWhileTheScreenIsLive) {
    struct Case {
        const char* name;
        uint32_t classification;
        const char* route;
        const char* categoryId;
        bool liveAtRepeat;
    } cases[] = {
        {"team library", Classification::Practice, "/api/v2/teams/t1/categories", "c-pr", true},
        {"game library", Classification::GameFootage, "/api/v2/games/game-1/categories", "c-gf", true},
        {"screen left before the repeat", Classification::Practice, "/api/v2/teams/t1/categories", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        service.failNext("GET", c.route, Fault::withStatus(500));
        // The request log is not cleared between cases and two of them share a route: the first
        // leaves two requests there, so the third starts from 2 and expects 3.
        const size_t before = service.requests("GET", c.route).size();
        next->start(choiceOf(c.classification));
        advance(0);
        EXPECT_TRUE(host.errorUp);
        EXPECT_TRUE(next->isRunning());
        // Changed after the failure has been handled, so the lookup itself ran on a live screen
        // and the repeat alone meets the new value.
        host.live = c.liveAtRepeat;
        advance(9.9);
        // At 9.9 seconds the failed request is still the only one; the further 0.1 brings the
        // clock to the ten seconds at which the repeat is due.
        EXPECT_EQ(service.requests("GET", c.route).size(), before + 1);
        advance(0.1);
        EXPECT_EQ(service.requests("GET", c.route).size(), before + (c.liveAtRepeat ? 2 : 1));
        EXPECT_EQ(host.completions, c.liveAtRepeat ? 1 : 0);
        // With the screen left, nothing takes the error down again, so it is still up in that
        // case.
        EXPECT_EQ(host.errorUp, !c.liveAtRepeat);
        auto settings = host.project->publishSettings();
        if (c.categoryId) {
            ASSERT_TRUE(settings);
            EXPECT_EQ(settings->categoryId(), c.categoryId);
            EXPECT_EQ(settings->schoolId(), "school-1");
        } else {
            // Passes with no publish settings at all as well as with settings that have no school,
            // since either means the unanswered lookup stored nothing.
            EXPECT_FALSE(settings && settings->schoolId());
        }
    }
}
