// The organise rules on records made from the service's JSON: the season of a recording date,
// the game chosen from the recording day, the category rules, the playlist names, Next's
// enable rule, and what completing writes into the publish settings.
#include "Workflow/OrganizeChoice.h"

#include <gtest/gtest.h>

#include "Data/PublishSettings.h"
#include "Workflow/OrganizeCompletion.h"
#include "Workflow/OrganizeDates.h"
#include "support/StoreFixture.h"

using namespace korvel;
using namespace korvel::OrganizeChoiceRules;
using korvel::testing::localDate;
using korvel::testing::shortTestDate;

namespace {

// A null date leaves the key out of the JSON, which makes an undated game. The categories are
// empty unless given; the camp games of these tests are the ones made with campCategories().
Game game(const char* id, const char* opponent, const char* date, Array categories = {}) {
    Dict json{{"gameId", id}, {"opponent", opponent}, {"categories", std::move(categories)}};
    if (date) json.set("date", date);
    return Game::initWithJsonData(json);
}

Array campCategories() { return Array{Dict{{"name", "Summer Camp"}, {"categoryId", "c-camp"}, {"classification", 4}}}; }

// The seasons are listed with the newest first, so index 0 is 2014 and index 1 is 2013. The
// numeric sportId and the word "Season" in the first name are there on purpose: the destination is
// expected to hold "3" and "2014-2015". A blocked team is one that canGoNext refuses.
std::shared_ptr<Team> team(bool blocked = false) {
    auto t = std::make_shared<Team>(Team::initWithJsonData(
        Dict{{"name", "Varsity"},
             {"teamId", "t1"},
             {"sportId", 3},
             {"school", Dict{{"abbreviatedName", "NHS"}, {"schoolId", "school-1"}}},
             {"seasons", Array{Dict{{"name", "2014-2015 Season"}, {"seasonId", "s14"}, {"year", 2014}},
                               Dict{{"name", "2013-2014"}, {"seasonId", "s13"}, {"year", 2013}}}}}));
    t->setIsBasketballV2Team(blocked);
    return t;
}

// Repeats a whole string, which the fill constructor of std::string cannot do: a two-byte letter
// has to be repeated as a pair of bytes.
std::string repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// 0 means that no category is chosen. Other values must have a row in the fixed table, because the
// row is dereferenced without a check; 7, for one, has none.
std::optional<TreeCategory> category(uint32_t classification) {
    if (!classification) return std::nullopt;
    return fixedCategories()[*rowOfClassification(classification)];
}

}  // namespace

// A season carries the year it begins in, so the months before July belong to the year before: 15
// March 2015 gives 2014. The turn is pinned from both sides, with the last second of 30 June still
// 2014 and midnight of 1 July already 2015.
TEST(OrganizeChoiceTest, TheSeasonYearTurnsAtJuly) {
    struct Case {
        Date recorded;
        int year;
    } cases[] = {
        {localDate(2015, 1, 1, 0, 0), 2014},        {localDate(2015, 3, 15), 2014},
        {localDate(2015, 6, 30, 23, 59, 59), 2014}, {localDate(2015, 7, 1, 0, 0), 2015},
        {localDate(2015, 12, 31, 23, 59), 2015},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shortTestDate(c.recorded));
        EXPECT_EQ(seasonYearOf(c.recorded), c.year);
    }
}

// The result is an index into the team's list, found through the season year: 1 March 2014 has the
// season year 2013, which is the second entry, so 1. A year that no season has, 2020 here, gives
// none instead of the nearest season.
TEST(OrganizeChoiceTest, TheSeasonOfTheRecording) {
    const auto seasons = team()->seasons();  // 2014-2015 (year 2014) first, then 2013-2014
    struct Case {
        const char* name;
        std::optional<Date> recorded;
        std::optional<size_t> season;
    } cases[] = {
        {"March 2014 is in the season of 2013", localDate(2014, 3, 1), 1},
        {"July 2014 is in the season of 2014", localDate(2014, 7, 1), 0},
        {"a year without a season", localDate(2020, 9, 1), std::nullopt},
        {"no recording date", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seasonOfRecording(seasons, c.recorded), c.season);
    }
    // A team without seasons gives none, even for a date that would match.
    EXPECT_EQ(seasonOfRecording({}, localDate(2014, 3, 1)), std::nullopt);
}

// Both searches return an index into this unsorted list: 0 is 6 September 19:00, 1 is 13 September
// 19:00, 2 has no date and 3 is 13 September 08:00. The same-day search takes the first listed
// game of the day and ignores the time, while the future search takes the earliest game strictly
// later than the recording. The undated game is chosen by neither.
TEST(OrganizeChoiceTest, TheGameOfTheRecordingDayAndTheNextLaterGame) {
    const std::vector<Game> games{
        game("camp", "Camp", "2013-09-06T19:00:00", campCategories()),
        game("evening", "West", "2013-09-13T19:00:00"),
        game("undated", "Nobody", nullptr),
        game("morning", "North", "2013-09-13T08:00:00"),
    };
    // Recorded on 6 September at 20:00, the camp is still the same-day game, but it is no longer
    // later. Of the two games on the 13th the future search then picks 3, at 08:00, over 1, which
    // is listed first but starts at 19:00. Recorded on the 13th at exactly 08:00, game 3 is not
    // later any more and 1 is left.
    struct Case {
        const char* name;
        Date recorded;
        std::optional<size_t> sameDay, future;
    } cases[] = {
        {"the camp's day; its evening game is later the same day", localDate(2013, 9, 6, 10), 0, 0},
        {"after the camp on its day: the earliest later one, not the first listed", localDate(2013, 9, 6, 20), 0, 3},
        {"the first listed game of the day, not the earliest", localDate(2013, 9, 13, 7), 1, 3},
        {"at the game's very time: not later", localDate(2013, 9, 13, 8), 1, 1},
        {"the day before: no same-day game", localDate(2013, 9, 12, 23, 59), std::nullopt, 3},
        {"after every game", localDate(2013, 9, 14), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sameDayGame(games, c.recorded), c.sameDay);
        EXPECT_EQ(futureGame(games, c.recorded), c.future);
    }
    // An empty list has to give none from both searches.
    EXPECT_EQ(sameDayGame({}, localDate(2013, 9, 6)), std::nullopt);
    EXPECT_EQ(futureGame({}, localDate(2013, 9, 6)), std::nullopt);
}

// In these rows clearsGame is the opposite of isGame: a category that is not for games drops the
// chosen game. Game footage is the one whose playlist name cannot be edited, and practice is the
// one that lists camps. With no category chosen yet, the search tries the same day and may fall
// back on a future game.
TEST(OrganizeChoiceTest, CategoryRules) {
    struct Case {
        uint32_t classification;  // 0: none chosen
        bool isGame, editable, listsCamps, clearsGame;
        GameSearch search;
    } cases[] = {
        {0, false, true, false, true, GameSearch::SameDayOrFuture},
        {Classification::GameFootage, true, false, false, false, GameSearch::SameDay},
        {Classification::OpponentScout, true, true, false, false, GameSearch::Future},
        {Classification::Practice, true, true, true, false, GameSearch::Future},
        {Classification::Clinic, false, true, false, true, GameSearch::None},
        {Classification::EndOfSeason, false, true, false, true, GameSearch::None},
        {Classification::Misc, false, true, false, true, GameSearch::None},
    };
    const Game camp = game("camp", "Camp", "2013-09-06T19:00:00", campCategories());
    const Game plain = game("plain", "West", "2013-09-13T19:00:00");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.classification);
        const auto rules = rulesFor(category(c.classification));
        EXPECT_EQ(rules.isGameCategory, c.isGame);
        EXPECT_EQ(rules.isPlaylistEditable, c.editable);
        EXPECT_EQ(rules.listsCampGames, c.listsCamps);
        EXPECT_EQ(rules.clearsGame, c.clearsGame);
        EXPECT_EQ(rules.gameSearch, c.search);
        // One camp and one plain game go in: practice keeps both, and the others are left with
        // one.
        EXPECT_EQ(listedGames({camp, plain}, category(c.classification)).size(), c.listsCamps ? 2u : 1u);
    }
    // The table's rows, and the one row of every classification.
    std::vector<uint32_t> rows;
    // The order of the table is fixed here as well, since rows are addressed by index: Clinic,
    // classification 2, is the fourth entry and so row 3. A classification outside the table gives
    // none, not a default row.
    for (const auto& c : fixedCategories()) rows.push_back(c.classification());
    EXPECT_EQ(rows, (std::vector<uint32_t>{4, 6, 5, 2, 8, 9}));
    EXPECT_EQ(rowOfClassification(Classification::Clinic), 3u);
    EXPECT_EQ(rowOfClassification(7), std::nullopt);
}

TEST(OrganizeChoiceTest, PlaylistNames) {
    // 26 letters and 4 digits make 30 characters, of which the playlist name takes the first 20,
    // up to "t".
    const std::string thirty = "Abcdefghijklmnopqrstuvwxyz1234";
    // Two names are expected for each choice: one for when the category was just chosen, and one
    // for when a game was picked. They differ once scouting or practice has a game. Scouting East,
    // recorded on 5 September, is first "TEAM1 v East 05.09.13"; picking the game of 6 September
    // turns it into "NHS vs East 06.09.13", with the school's name and the game's own date. A
    // missing date is left out together with the blank before it.
    struct Case {
        const char* name;
        uint32_t classification;
        std::optional<Game> game;
        std::optional<Date> recorded;
        std::optional<std::string> forCategory, forGame;
    } cases[] = {
        {"game footage: school, opponent, the game's date", 4, game("g", "East", "2013-09-06T19:00:00"),
         localDate(2013, 9, 1), "NHS vs East 06.09.13", "NHS vs East 06.09.13"},
        {"game footage of an undated game", 4, game("g", "East", nullptr), std::nullopt, "NHS vs East", "NHS vs East"},
        {"game footage without a game has no name yet", 4, std::nullopt, localDate(2013, 9, 1), std::nullopt,
         std::nullopt},
        {"a 30-character opponent enters with 20", 4, game("g", thirty.c_str(), nullptr), std::nullopt,
         "NHS vs " + thirty.substr(0, 20), "NHS vs " + thirty.substr(0, 20)},
        {"scouting without a game", 6, std::nullopt, localDate(2013, 9, 5), "TEAM1 v TEAM2 05.09.13",
         "TEAM1 v TEAM2 05.09.13"},
        {"scouting without a recording date", 6, std::nullopt, std::nullopt, "TEAM1 v TEAM2", "TEAM1 v TEAM2"},
        {"scouting a game: the recording date, and the vs form once the game is picked", 6,
         game("g", "East", "2013-09-06T19:00:00"), localDate(2013, 9, 5), "TEAM1 v East 05.09.13",
         "NHS vs East 06.09.13"},
        {"practice: the recording date", 5, std::nullopt, localDate(2013, 9, 5), "05.09.13 Practice",
         "05.09.13 Practice"},
        {"practice without a recording date: today", 5, std::nullopt, std::nullopt, "02.01.14 Practice",
         "02.01.14 Practice"},
        {"practice with a game picked", 5, game("g", "East", "2013-09-06T19:00:00"), localDate(2013, 9, 5),
         "05.09.13 Practice", "NHS vs East 06.09.13"},
        {"a non-game category has no name", 2, std::nullopt, localDate(2013, 9, 5), std::nullopt, std::nullopt},
        {"no category", 0, std::nullopt, localDate(2013, 9, 5), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrganizeChoice choice;
        choice.team = team();
        choice.category = category(c.classification);
        choice.game = c.game;
        // The recording date, today and the date format are all passed in, so the names depend on
        // neither the clock nor the locale. Today is 2 January 2014, which is where "02.01.14
        // Practice" comes from when a practice has no recording date.
        const NamingContext context{c.recorded, localDate(2014, 1, 2), shortTestDate};
        EXPECT_EQ(playlistNameForCategory(choice, context), c.forCategory);
        EXPECT_EQ(playlistNameForGame(choice, context), c.forGame);
    }
}

// The limit counts UTF-16 units, not bytes or characters. 55 two-byte letters are 110 bytes but 55
// units, and 50 of them stay, which is 100 bytes. 49 letters and a four-byte character are 51
// units; cutting at 50 would split the surrogate pair, so the whole character goes and 49 units
// are left.
TEST(OrganizeChoiceTest, NamesAreCutToFiftyUtf16Units) {
    struct Case {
        const char* name;
        std::optional<std::string> in, out;
    } cases[] = {
        {"60 letters", std::string(60, 'a'), std::string(50, 'a')},
        {"exactly 50", std::string(50, 'b'), std::string(50, 'b')},
        // A character outside the basic plane is two units: it does not fit in the 50th.
        {"a pair at the limit", std::string(49, 'c') + "\xf0\x9f\x98\x80", std::string(49, 'c')},
        {"two-byte letters are one unit each", repeat("\xc3\xa9", 55), repeat("\xc3\xa9", 50)},
        {"none stays none", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutPlaylistName(c.in), c.out);
    }
    // The same rule with another limit: "ab" and the pair are 4 units, and at 3 the pair would be
    // halved, so only "ab" stays.
    EXPECT_EQ(cutToUtf16Units("ab\xf0\x9f\x98\x80", 3), "ab");
}

// There are two ways to be ready. A game category needs a game, and a camp game also needs its
// camp row, but neither a name nor a season is required: scouting passes without both. A category
// that is not for games needs a season the team really has and a name that is more than white
// space.
TEST(OrganizeChoiceTest, NextIsEnabled) {
    const Game plain = game("plain", "West", "2013-09-13T19:00:00");
    const Game camp = game("camp", "Camp", "2013-09-06T19:00:00", campCategories());
    // The row is taken from the camp game's own categories, as a user would pick it for that game.
    const TreeCategory campRow = camp.categories()[0];
    // In the refused cases the other fields are filled in where they can be, so that what the case
    // names is what stops Next. Season 5 checks the range: the team has two seasons, so only 0 and
    // 1 are valid.
    struct Case {
        const char* name;
        bool withTeam, blocked;
        uint32_t classification;
        std::optional<Game> game;
        std::optional<TreeCategory> camp;
        std::optional<size_t> season;
        std::optional<std::string> playlistName;
        bool canGoNext;
    } cases[] = {
        {"no team", false, false, 4, plain, std::nullopt, 0, "n", false},
        {"a team the application cannot publish for", true, true, 4, plain, std::nullopt, 0, "n", false},
        {"no category", true, false, 0, plain, std::nullopt, 0, "n", false},
        {"game footage without a game", true, false, 4, std::nullopt, std::nullopt, 0, "n", false},
        {"game footage with a game, without a name", true, false, 4, plain, std::nullopt, 0, std::nullopt, true},
        {"scouting with a game", true, false, 6, plain, std::nullopt, std::nullopt, std::nullopt, true},
        {"practice with a camp and its camp row", true, false, 5, camp, campRow, 0, "n", true},
        // Without a camp row a camp game has no category to be filed under.
        {"practice with a camp but no camp row", true, false, 5, camp, std::nullopt, 0, "n", false},
        {"game footage on a camp's day without a camp row", true, false, 4, camp, std::nullopt, 0, "n", false},
        {"clinic with a season and a name", true, false, 2, std::nullopt, std::nullopt, 0, "Banquet", true},
        {"clinic with a name padded by blanks", true, false, 2, std::nullopt, std::nullopt, 0, " Banquet ", true},
        // A name of white space alone is no name.
        {"clinic with an empty name", true, false, 2, std::nullopt, std::nullopt, 0, "", false},
        {"clinic with blanks for a name", true, false, 2, std::nullopt, std::nullopt, 0, "   ", false},
        {"clinic with a blank and a tab for a name", true, false, 2, std::nullopt, std::nullopt, 0, " \t ", false},
        {"clinic without a name", true, false, 2, std::nullopt, std::nullopt, 0, std::nullopt, false},
        {"clinic without a season", true, false, 2, std::nullopt, std::nullopt, std::nullopt, "Banquet", false},
        {"clinic with a season past the team's", true, false, 2, std::nullopt, std::nullopt, 5, "Banquet", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrganizeChoice choice;
        // Without a team the pointer stays null, and canGoNext has to cope with that before it
        // looks at seasons or flags.
        if (c.withTeam) choice.team = team(c.blocked);
        choice.category = category(c.classification);
        choice.game = c.game;
        choice.camp = c.camp;
        choice.seasonIndex = c.season;
        choice.playlistName = c.playlistName;
        EXPECT_EQ(canGoNext(choice), c.canGoNext);
    }
}

// The library holds two categories of classification 2, and the first in list order wins, so
// "c-cl" and not "c-cl2". A classification that is not in the library, or an empty library, gives
// none.
TEST(OrganizeChoiceTest, WhereNextFindsTheCategoryId) {
    const std::vector<TreeCategory> library{
        TreeCategory::initWithJsonData(Dict{{"name", "Practice"}, {"categoryId", "c-pr"}, {"classification", 5}}),
        TreeCategory::initWithJsonData(Dict{{"name", "Clinic"}, {"categoryId", "c-cl"}, {"classification", 2}}),
        TreeCategory::initWithJsonData(Dict{{"name", "Clinic 2"}, {"categoryId", "c-cl2"}, {"classification", 2}}),
    };
    EXPECT_EQ(categoryIdIn(library, 2), std::optional<std::string>("c-cl"));
    EXPECT_EQ(categoryIdIn(library, 9), std::nullopt);
    EXPECT_EQ(categoryIdIn({}, 2), std::nullopt);

    // One choice is changed step by step. A clinic has no game, so its id comes from the team's
    // library; practice with a plain game looks in the game's library. With a camp game the source
    // is the camp, although no camp row is set here: the game alone decides it.
    OrganizeChoice choice;
    choice.team = team();
    choice.category = category(2);
    EXPECT_EQ(categorySourceOf(choice), CategorySource::TeamLibrary);
    choice.category = category(5);
    choice.game = game("plain", "West", "2013-09-13T19:00:00");
    EXPECT_EQ(categorySourceOf(choice), CategorySource::GameLibrary);
    choice.game = game("camp", "Camp", "2013-09-06T19:00:00", campCategories());
    EXPECT_EQ(categorySourceOf(choice), CategorySource::Camp);
}

// The result is an index into the list. The stored group is tried first, by id; after it the first
// group named exactly "All Coaches" or "Coaches"; and at the end index 0, where these lists keep
// Nobody.
TEST(OrganizeChoiceTest, TheShareGroupChosenWhenTheGroupsArrive) {
    auto group = [](const char* name, const char* id) {
        return Group::initWithJsonData(Dict{{"name", name}, {"groupId", id}});
    };
    // Made from a name alone, so it carries no id. It stands first in each list, which is what
    // makes 0 the fallback.
    const Group nobody = Group::initWithName("Nobody");
    // "gone" is a stored id that no group has any more. It must not end the search: the coaches
    // are still looked for, and "All Coaches" at 1 is taken because it is listed before "Coaches"
    // at 2. Names count only with the same case and nothing after them, so "coaches" and "Coaches
    // 2" fall through to 0.
    struct Case {
        const char* name;
        std::vector<Group> groups;
        std::optional<std::string> lastGroup;
        size_t chosen;
    } cases[] = {
        {"the stored group wins over the coaches", {nobody, group("Coaches", "g1"), group("Players", "g2")}, "g2", 2},
        {"\"All Coaches\" before \"Coaches\" in list order",
         {nobody, group("All Coaches", "g0"), group("Coaches", "g1")},
         "gone",
         1},
        {"\"Coaches\" alone", {nobody, group("Assistants", "g3"), group("Coaches", "g1")}, std::nullopt, 2},
        {"names match exactly", {nobody, group("coaches", "g1"), group("Coaches 2", "g2")}, std::nullopt, 0},
        {"nothing else: Nobody", {nobody}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(preferredGroup(c.groups, c.lastGroup), c.chosen);
    }
}

// The recording's length is added to what is in use, and reaching the limit already counts as
// over: 79 + 20 = 99 fits in 100, but 80 + 20 = 100 does not. When the use has reached the limit
// by itself, the verdict is out of space, even for a recording of 0 seconds. A limit of 0 or below
// means there is nothing to check against, and game footage is not checked even when the space is
// full.
TEST(OrganizeChoiceTest, TheStorageFigures) {
    struct Case {
        double current, available, seconds;
        uint32_t classification;
        StorageVerdict verdict;
    } cases[] = {
        {50, 100, 20, Classification::Practice, StorageVerdict::Fits},
        {79, 100, 20, Classification::Practice, StorageVerdict::Fits},
        {80, 100, 20, Classification::Practice, StorageVerdict::WillGoOver},
        {90, 100, 20, Classification::Clinic, StorageVerdict::WillGoOver},
        {100, 100, 20, Classification::Practice, StorageVerdict::OutOfSpace},
        {150, 100, 0, Classification::OpponentScout, StorageVerdict::OutOfSpace},
        {500, 0, 20, Classification::Practice, StorageVerdict::Unchecked},
        {500, -1, 20, Classification::Misc, StorageVerdict::Unchecked},
        {100, 100, 20, Classification::GameFootage, StorageVerdict::Unchecked},
    };
    for (const auto& c : cases) {
        // The figures name the failing case, since these rows have no name of their own.
        SCOPED_TRACE(::testing::Message() << c.current << " of " << c.available << " + " << c.seconds);
        EXPECT_EQ(storageVerdict(c.current, c.available, c.seconds, c.classification), c.verdict);
    }
}

// Sharing with Nobody and choosing no group are different results: the first sets hasShareGroup
// with no id, the second leaves the flag false. That difference later decides whether a stored
// group is cleared or kept. A choice without a game still gets a game name, "Other Items", while
// hasGame stays false and gameId is none.
TEST(OrganizeCompletionTest, TheDestinationOfAChoice) {
    struct Case {
        const char* name;
        uint32_t classification;
        std::optional<Game> game;
        bool campRow;
        std::optional<Group> group;
        std::optional<std::string> gameName, categoryName, gameId;
        bool hasShareGroup;
        std::optional<std::string> shareGroupId;
    } cases[] = {
        {"a clinic shared with nobody", 2, std::nullopt, false, Group::initWithName("Nobody"), "Other Items", "Clinic",
         std::nullopt, true, std::nullopt},
        {"game footage shared with a group", 4, game("g2", "West", "2013-09-13T19:00:00"), false,
         Group::initWithJsonData(Dict{{"name", "Coaches"}, {"groupId", "g1"}}), "West", "Game Footage", "g2", true,
         "g1"},
        {"a camp takes the camp row's name", 5, game("camp", "Camp", nullptr, campCategories()), true, std::nullopt,
         "Camp", "Summer Camp", "camp", false, std::nullopt},
        {"a camp without its row takes the category's", 5, game("camp", "Camp", nullptr, campCategories()), false,
         std::nullopt, "Camp", "Practice", "camp", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrganizeChoice choice;
        choice.team = team();
        choice.seasonIndex = 0;
        choice.category = category(c.classification);
        choice.game = c.game;
        // Dereferences the game, so a case may set campRow only together with a game that has
        // categories.
        if (c.campRow) choice.camp = c.game->categories()[0];
        choice.group = c.group;
        choice.playlistName = "Name";
        // The second argument holds what was found out after the choice was made: the category id
        // and whether the use of storage was authorized. Both are expected to arrive unchanged in
        // the destination.
        const auto d = OrganizeCompletion::destinationOf(choice, {std::string("c-found"), true});
        EXPECT_EQ(d.schoolId, std::optional<std::string>("school-1"));
        EXPECT_EQ(d.sportId, std::optional<std::string>("3"));
        EXPECT_EQ(d.teamId, std::optional<std::string>("t1"));
        EXPECT_EQ(d.seasonId, std::optional<std::string>("s14"));
        // The team's season is called "2014-2015 Season"; the destination carries it without the
        // last word.
        EXPECT_EQ(d.seasonName, std::optional<std::string>("2014-2015"));
        EXPECT_EQ(d.categoryType, int16_t(c.classification));
        EXPECT_EQ(d.gameName, c.gameName);
        EXPECT_EQ(d.categoryName, c.categoryName);
        EXPECT_EQ(d.hasGame, c.game.has_value());
        EXPECT_EQ(d.gameId, c.gameId);
        EXPECT_EQ(d.hasShareGroup, c.hasShareGroup);
        EXPECT_EQ(d.shareGroupId, c.shareGroupId);
        EXPECT_EQ(d.categoryId, std::optional<std::string>("c-found"));
        EXPECT_TRUE(d.isStorageUsageAuthorized);
        EXPECT_EQ(d.playlistName, std::optional<std::string>("Name"));
        // Game footage alone is not enough to ask for the score; a game must be chosen too.
        EXPECT_EQ(d.asksForScore, c.classification == Classification::GameFootage && c.game.has_value());
    }
    // A blank name goes as no name.
    OrganizeChoice blank;
    blank.team = team();
    blank.category = category(Classification::Practice);
    blank.game = game("g2", "West", "2013-09-13T19:00:00");
    blank.playlistName = " \t ";
    // The blank name becomes none, not an empty string, so whoever reads the destination has one
    // form of "no name" to check for.
    EXPECT_EQ(OrganizeCompletion::destinationOf(blank, {}).playlistName, std::nullopt);
}

TEST(OrganizeCompletionTest, WritingTheSettingsLeavesTheGroupAndGameWhenNoneWasChosen) {
    StoreFixture store;
    auto context = KorvelCoreData::mainContext();
    auto project = Project::create(context);
    // An empty destination is enough to make the settings record. The later writes are read back
    // through the same settings pointer, so they must update this record and not put a new one in
    // its place.
    ASSERT_TRUE(OrganizeCompletion::writePublishSettings(*project, {}));  // made when missing
    auto settings = project->publishSettings();
    ASSERT_TRUE(settings);
    // Values to tell apart what a write replaces and what it leaves: the category id must change,
    // while the share group and the game must survive.
    settings->setShareGroupId(std::string("g-kept"));
    settings->setGameId(std::string("game-kept"));
    settings->setCategoryId(std::string("c-old"));

    // hasShareGroup and hasGame are left unset, which means "not chosen": the ids stored for them
    // are kept. The other fields are written as they are, so "c-old" gives way to "c-new".
    PublishDestination d;
    d.schoolId = "school-1";
    d.teamId = "t1";
    d.categoryType = 2;
    d.categoryId = "c-new";
    ASSERT_TRUE(OrganizeCompletion::writePublishSettings(*project, d));
    EXPECT_EQ(settings->schoolId(), std::optional<std::string>("school-1"));
    EXPECT_EQ(settings->teamId(), std::optional<std::string>("t1"));
    EXPECT_EQ(settings->categoryId(), std::optional<std::string>("c-new"));
    EXPECT_EQ(settings->shareGroupId(), std::optional<std::string>("g-kept"));
    EXPECT_EQ(settings->gameId(), std::optional<std::string>("game-kept"));

    // A score sheet asked for by an earlier choice goes with it: only game footage of a
    // game asks for the score.
    settings->setShowStatsSheet(true);
    settings->setStatsUrl(std::string("https://stats.example/import/game-1"));
    // The destination is the same as before and does not ask for a score, so writing it again has
    // to switch the sheet off and remove its address too.
    ASSERT_TRUE(OrganizeCompletion::writePublishSettings(*project, d));
    EXPECT_FALSE(settings->showStatsSheet());
    EXPECT_EQ(settings->statsUrl(), std::nullopt);

    // Now the flags say that a choice was made. With hasShareGroup true and no id the stored
    // "g-kept" is cleared, and the game id is replaced by the new one.
    d.hasShareGroup = true;  // "Nobody": no group id
    d.hasGame = true;
    d.gameId = "game-2";
    OrganizeCompletion::writePublishSettings(*project, d);
    EXPECT_EQ(settings->shareGroupId(), std::nullopt);
    EXPECT_EQ(settings->gameId(), std::optional<std::string>("game-2"));

    // The first call sets the state, the session id and the start date. The second, with another
    // id and a day later, changes neither the id nor the date, so marking a project again does not
    // lose the session it was first organised under.
    OrganizeCompletion::markOrganized(*project, std::string("session-new"), localDate(2014, 1, 2));
    EXPECT_EQ(project->progressState(), ProjectProgressOrganized);
    EXPECT_EQ(project->sessionId(), std::optional<std::string>("session-new"));
    OrganizeCompletion::markOrganized(*project, std::string("session-other"), localDate(2014, 1, 3));
    EXPECT_EQ(project->sessionId(), std::optional<std::string>("session-new"));
    EXPECT_EQ(project->publishStartDate(), localDate(2014, 1, 2));
}
