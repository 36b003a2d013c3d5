// The score sheet's logic under a fake view: which parts show after which showings, the
// numbers read from the score fields, and Save against the fake video service, which ends
// the sheet whatever the reply.
#include <gtest/gtest.h>

#include <climits>

#include "App/ShellFakes.h"
#include "Platform/RunLoop.h"
#include "Shell/ScoreSheet.h"
#include "Utils/KorvelClient.h"
#include "support/FakeVideoService.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// Keeps each layout and end code in order, while own and opponent stand for the text typed into
// the two fields. The visible flag is what the tests wait on to learn that a save has ended the
// sheet.
class FakeScoreView : public ScoreSheetView {
public:
    void beginSheet(const ScoreSheetLayout& l) override {
        layouts.push_back(l);
        visible = true;
    }
    void endSheet(int code) override {
        visible = false;
        endCodes.push_back(code);
    }
    std::string ownScoreText() const override { return own; }
    std::string opponentScoreText() const override { return opponent; }

    std::vector<ScoreSheetLayout> layouts;
    std::vector<int> endCodes;
    bool visible = false;
    std::string own, opponent;
};

// An empty optional means that this showing brought no link or no sport.
struct Showing {
    std::optional<std::string> statsUrl;
    std::optional<std::string> sportId;
};

}  // namespace

// Each row shows one sheet one or more times and checks the last layout. A missing link hides the
// stats fields, and any sport other than "1", or none, hides the data fields as well.
TEST(ScoreSheetTest, PartsShownAndTheSheetShortenedByWhatEachShowingBrings) {
    struct Case {
        const char* name;
        std::vector<Showing> showings;  // on one sheet, in order; the last one is checked
        bool hideStats, hideStatsAndData;
        std::optional<int> priority;
        // Zero, together with no priority, leaves the sheet at full height. Hiding only the stats
        // fields gives 155, but the sport decides first: with the data fields hidden too it is
        // 105, with or without a link.
        double constant;
    } cases[] = {
        {"link and sport 1", {{"https://stats.example/i", "1"}}, false, false, std::nullopt, 0},
        {"no link", {{std::nullopt, "1"}}, true, false, 900, 155},
        {"other sport", {{"https://stats.example/i", "2"}}, false, true, 900, 105},
        {"no link, other sport", {{std::nullopt, "2"}}, true, true, 900, 105},
        {"no sport", {{"https://stats.example/i", std::nullopt}}, false, true, 900, 105},
        // The one shared sheet keeps what an earlier showing set.
        {"other sport before",
         {{"https://stats.example/i", "2"}, {"https://stats.example/i", "1"}},
         false,
         true,
         900,
         105},
        {"link before", {{"https://stats.example/i", "1"}, {std::nullopt, "1"}}, false, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto view = std::make_shared<FakeScoreView>();
        // A fresh sheet for each row, so what is kept passes only between the showings of that
        // row.
        auto sheet = ScoreSheet::make(view, nullptr);
        for (const auto& s : c.showings) sheet->displaySheet(s.statsUrl, std::string("g1"), s.sportId);
        ASSERT_EQ(view->layouts.size(), c.showings.size()) << c.name;
        const auto& l = view->layouts.back();
        EXPECT_EQ(l.hideStatsFields, c.hideStats) << c.name;
        EXPECT_EQ(l.hideStatsAndDataFields, c.hideStatsAndData) << c.name;
        EXPECT_EQ(l.shortenPriority, c.priority) << c.name;
        EXPECT_EQ(l.shortenConstant, c.constant) << c.name;
    }
}

// Leading spaces and one sign are accepted, and reading stops at the first character that is not a
// digit: "3.9" gives 3 without rounding, and "- 4" gives 0 because a space follows the sign. Text
// without a leading number gives 0, and numbers too large for a long stop at its limits.
TEST(ScoreSheetTest, ScoreFieldsReadAsTheWholeNumberTheyStartWith) {
    struct Case {
        const char* text;
        long value;
    } cases[] = {
        {"42", 42},
        {"  7", 7},
        {"-3", -3},
        {"+5", 5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"3.9", 3},
        {"- 4", 0},
        {"0012", 12},
        {"99999999999999999999999", LONG_MAX},
        {"-99999999999999999999999", LONG_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(integerValueOf(c.text), c.value) << c.text;
}

TEST(ScoreSheetTest, SaveSendsTheScoresAndEndsTheSheetWhateverTheReply) {
    FakeVideoService service;
    service.seedStandardData();
    // Must be in place before the first save, which reaches the service through the shared client.
    KorvelClient::setSharedInstanceForTesting(makeClientFor(service));
    auto view = std::make_shared<FakeScoreView>();
    auto sheet = ScoreSheet::make(view, nullptr);

    sheet->displaySheet(std::nullopt, std::string("g1"), std::string("1"));
    view->own = "21";
    // Text with no digits is sent as 0, hence the stored pair of 21 and 0.
    view->opponent = "fourteen";
    sheet->saveStats();
    sheet->saveStats();  // a second press while the first is under way sends nothing more
    // The reply arrives through the run loop, so the test runs it until the view is told to end
    // the sheet.
    ASSERT_TRUE(RunLoop::runUntil([&] { return !view->visible; }));
    // One code after two presses shows that the second press did not end the sheet again either.
    EXPECT_EQ(view->endCodes, (std::vector<int>{ScoreSheet::kReturnCode}));
    service.withState([](FakeVideoService::State& s) { EXPECT_EQ(s.scores["g1"], (std::pair<long, long>{21, 0})); });
    EXPECT_EQ(service.requests("PUT", "/api/v2/games/g1/score").size(), 1u);

    // The next score request for any game gets a 500, and the sheet must still end.
    service.failNext("PUT", "/api/v2/games/*/score", FakeVideoService::Fault::withStatus(500));
    sheet->displaySheet(std::nullopt, std::string("g2"), std::string("1"));
    sheet->saveStats();
    ASSERT_TRUE(RunLoop::runUntil([&] { return !view->visible; }));
    EXPECT_EQ(view->endCodes.size(), 2u);

    sheet->displaySheet(std::nullopt, std::string("g3"), std::string("1"));
    sheet->dismissSheet();
    EXPECT_EQ(view->endCodes.size(), 3u);
    // Running the loop until it is idle gives a request sent by mistake the time to arrive before
    // the check that there is none.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(service.requests("PUT", "/api/v2/games/g3/score").empty());
    // The client was made for the local service, so it must not stay shared after this test.
    KorvelClient::setSharedInstanceForTesting(nullptr);
}

TEST(ScoreSheetTest, LinksOpenTheStatsImportAndTheTaggingHelp) {
    FakeUrls urls;
    auto view = std::make_shared<FakeScoreView>();
    auto sheet = ScoreSheet::make(view, &urls);
    sheet->openKorvelLink();  // no link kept yet: nothing
    sheet->displaySheet(std::string("https://stats.example/import?g=1"), std::string("g1"), std::string("1"));
    sheet->openKorvelLink();
    sheet->openTagAGameLink();
    // Two pages after three presses: the first press came before any link was known and opened
    // nothing.
    ASSERT_EQ(urls.pages.size(), 2u);
    EXPECT_EQ(urls.pages[0], "https://stats.example/import?g=1");
    EXPECT_NE(urls.pages[1].find("/support/tag-a-game"), std::string::npos);
}
