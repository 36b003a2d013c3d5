// The organise screen's workflow against the fake video service: the login gate, teams,
// seasons and groups, the game and category choice with the playlist names, Next with the
// publish settings, the category id and the storage check, the probes, the sheets and the
// delayed repeats in virtual time.
#include <thread>

#include "App/OrganizeHarness.h"
#include "Publish/PublishCoordinator.h"
#include "Publish/PublishQueues.h"

using namespace korvel;
using namespace korvel::testing;
using Fault = FakeVideoService::Fault;

namespace {

// Adds nothing to the harness, which supplies the controller, the fakes and helpers such as open()
// and settle(); the subclass gives these tests a suite name of their own.
class OrganizeTest : public OrganizeHarness {};

// Sets one key of the i-th object of a list the fake serves.
void patch(Array& list, size_t i, const std::string& key, Value value) {
    // Works on a copy and stores it back, so the entry is replaced as a whole. The index must be
    // in range and the entry must be a dictionary, since neither is checked here.
    Dict d = *list[i].asDict();
    d.set(key, std::move(value));
    list[i] = d;
}

// Keeps the order in which the screen shows the teams. A team without an id becomes "?", so the
// list keeps its length and the comparison fails visibly instead of reading an empty optional.
std::vector<std::string> teamIds(const OrganizeController& c) {
    std::vector<std::string> out;
    for (const auto& t : c.shownTeams()) out.push_back(t->teamId().value_or("?"));
    return out;
}

// Includes the "Nobody" row, which the screen puts in front of the groups the service sends.
std::vector<std::string> groupNames(const OrganizeController& c) {
    std::vector<std::string> out;
    for (const auto& g : c.groups()) out.push_back(g.name().value_or("?"));
    return out;
}

}  // namespace

// ---- The login gate ----

TEST_F(OrganizeTest, TeamsLoadOnlyAfterALogin) {
    // No token and no stored password: the sheet is shown and nothing is loaded meanwhile.
    open(/*loggedIn=*/false);
    ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->shown == 1; }));
    EXPECT_TRUE(controller->loggingIn());
    EXPECT_EQ(requestCount("GET", "/api/v2/teams"), 0u);

    // The sheet's login posts the stored-login notice and fulfils the promise: two loads
    // overlap, and the list holds each team once.
    sheet->login("coach", "secret");
    // Waits for both conditions, because the end of the login and the second request can come in
    // either order. The count is checked again after settling to show that no third load follows.
    ASSERT_TRUE(
        RunLoop::runUntil([&] { return !controller->loggingIn() && requestCount("GET", "/api/v2/teams") == 2; }));
    settle();
    EXPECT_FALSE(controller->loggingIn());
    EXPECT_EQ(requestCount("GET", "/api/v2/teams"), 2u);
    EXPECT_EQ(teamIds(*controller), (std::vector<std::string>{"t2", "t1"}));
    EXPECT_EQ(controller->username(), std::optional<std::string>("coach"));
}

TEST_F(OrganizeTest, ARefusedLoginLeavesTheScreenWaiting) {
    keychain->setPassword(kKeychainServiceName, "coach", "wrong");
    // The refusal is queued for the next login request, so the outcome rests on the 403 and not on
    // how the fake judges the stored password.
    service.failNext("POST", "/api/v2/login", Fault::withStatus(403));
    open(/*loggedIn=*/false);
    settle();
    EXPECT_TRUE(controller->loggingIn());
    EXPECT_EQ(requestCount("GET", "/api/v2/teams"), 0u);
}

TEST_F(OrganizeTest, SwitchUserForgetsTheLoginAndAsksAgain) {
    open();
    settle();
    bool loggedOut = false;
    // The logout callback is handed over at construction, so the fixture's controller is replaced
    // by one built with it. The old one is destroyed first, and the view's pointer to it has to be
    // set again below.
    controller.reset();
    OrganizeController::Seams seams;
    seams.view = &view;
    seams.alerts = &alerts;
    // Clears both the client's token and the name in the environment. If either were kept, the new
    // login could be answered from what is remembered and the sheet might not come up.
    seams.logout = [&] {
        loggedOut = true;
        client->setAccessToken(std::nullopt);
        env->name.reset();
    };
    controller = std::make_unique<OrganizeController>(seams);
    view.controller = controller.get();
    controller->setProject(project);
    // With a token in place the screen becomes active without asking for a login, so the single
    // showing of the sheet awaited below comes from switchUser().
    client->setAccessToken("token-of-coach");
    controller->viewActive();
    settle();
    controller->switchUser();
    EXPECT_TRUE(loggedOut);
    EXPECT_TRUE(controller->loggingIn());
    EXPECT_TRUE(RunLoop::runUntil([&] { return sheet->shown == 1; }));
}

// ---- Teams, seasons, groups ----

TEST_F(OrganizeTest, TheStoredTeamOrElseTheFirstCoachTeamOfTheReplyIsSelected) {
    struct Case {
        const char* name;
        std::optional<std::string> lastTeam;
        const char* selected;
    } cases[] = {
        {"nothing stored: first of the reply, though it sorts later", std::nullopt, "t1"},
        {"stored team", "t2", "t2"},
        {"stored team that matches none", "t9", "t1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreferenceController::setLastTeam(c.lastTeam);
        open();
        settle();
        // Only coach and administrator teams, sorted by their description.
        EXPECT_EQ(teamIds(*controller), (std::vector<std::string>{"t2", "t1"}));
        ASSERT_TRUE(controller->selectedTeam());
        EXPECT_EQ(controller->selectedTeam()->teamId(), std::optional<std::string>(c.selected));
        // Ends the case's screen before the next one opens, so that the loads and timers of one
        // case do not run into the next.
        controller->viewInactive();
    }
}

TEST_F(OrganizeTest, ACoachWithoutCoachTeamsGetsNoTeamAndNoNext) {
    // Every team is changed to the Player role, which the screen filters out. That leaves no row
    // to fall back on, so the selection has to stay empty instead of pointing at a hidden team.
    service.withState([](FakeVideoService::State& s) {
        for (size_t i = 0; i < s.teams.size(); ++i) patch(s.teams, i, "role", "Player");
    });
    open();
    settle();
    EXPECT_TRUE(controller->shownTeams().empty());
    EXPECT_FALSE(controller->selectedTeam());
    EXPECT_FALSE(controller->canGoNext());
}

// The season's year is derived from the first clip's date, with the change falling between March
// and July. March 2015 gives 2014 and so s14, while the first of July 2015 gives 2015 and s15.
// September 2019 gives a year that no season has, which falls back to the first entry.
TEST_F(OrganizeTest, TheSeasonFollowsTheFirstClipsRecordingDate) {
    service.withState([](FakeVideoService::State& s) {
        Array seasons{Dict{{"name", "2015-2016"}, {"seasonId", "s15"}, {"year", 2015}},
                      Dict{{"name", "2014-2015"}, {"seasonId", "s14"}, {"year", 2014}},
                      Dict{{"name", "2013-2014"}, {"seasonId", "s13"}, {"year", 2013}}};
        patch(s.teams, 0, "seasons", seasons);
    });
    struct Case {
        const char* name;
        std::optional<Date> recorded;
        const char* season;
    } cases[] = {
        {"March belongs to the season of the year before", localDate(2015, 3, 10), "s14"},
        {"July starts the season of its year", localDate(2015, 7, 1), "s15"},
        {"a year without a season: the first season", localDate(2019, 9, 1), "s15"},
        {"no recording date: the first season", std::nullopt, "s15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        project = makeProject({{c.recorded, 10}});
        open();
        settle();
        ASSERT_TRUE(controller->selectedSeason());
        EXPECT_EQ(controller->selectedSeason()->seasonId(), std::optional<std::string>(c.season));
        // The seasons are served newest first, so the expected row is the position in that list: 0
        // for s15 and 1 for s14. Checking the row as well as the selected season shows that the
        // table and the controller agree.
        EXPECT_EQ(view.rows[int(OrganizeTable::Season)], c.season == std::string("s15")   ? 0
                                                         : c.season == std::string("s14") ? 1
                                                                                          : 2);
        controller->viewInactive();
    }
}

// The order of preference is the stored group, then "All Coaches", then "Coaches", then "Nobody".
// The second case lists "Coaches" first on purpose, so taking the first match in the reply would
// fail. In the last case the stored g9 matches no group and no coaches' group exists.
TEST_F(OrganizeTest, ShareGroupPreference) {
    struct Case {
        const char* name;
        Array groups;
        std::optional<std::string> lastGroup;
        const char* selected;
    } cases[] = {
        {"stored group",
         Array{Dict{{"name", "Coaches"}, {"groupId", "g1"}}, Dict{{"name", "Players"}, {"groupId", "g2"}}}, "g2",
         "Players"},
        {"All Coaches wins over Coaches",
         Array{Dict{{"name", "Coaches"}, {"groupId", "g1"}}, Dict{{"name", "All Coaches"}, {"groupId", "g3"}}},
         std::nullopt, "All Coaches"},
        {"neither: Nobody", Array{Dict{{"name", "Players"}, {"groupId", "g2"}}}, "g9", "Nobody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The groups are served for t1, the team that gets selected when none is stored, and must
        // be in place before open() starts the loads.
        service.withState([&](FakeVideoService::State& s) { s.groups["t1"] = c.groups; });
        PreferenceController::setLastGroup(c.lastGroup);
        open();
        settle();
        EXPECT_EQ(groupNames(*controller).front(), "Nobody");
        ASSERT_TRUE(controller->selectedGroup());
        EXPECT_EQ(controller->selectedGroup()->name(), std::optional<std::string>(c.selected));
        controller->viewInactive();
    }
}

// For an exchange-only team the groups are not even requested, so "Nobody" is the whole list. Game
// footage is selected without the coach choosing it, and it sits in the first category row.
TEST_F(OrganizeTest, AnExchangeOnlyTeamSharesWithNobodyAndTakesGameFootage) {
    PreferenceController::setLastTeam("t2");
    open();
    settle();
    ASSERT_EQ(controller->selectedTeam()->teamId(), std::optional<std::string>("t2"));
    EXPECT_EQ(groupNames(*controller), (std::vector<std::string>{"Nobody"}));
    EXPECT_EQ(requestCount("GET", "/api/v2/teams/t2/groups"), 0u);
    ASSERT_TRUE(controller->selectedCategory());
    EXPECT_EQ(controller->selectedCategory()->classification(), 4u);
    EXPECT_EQ(view.rows[int(OrganizeTable::Category)], 0);
    EXPECT_TRUE(controller->usesExchangeOnlyLayout());
    // Exchange-only teams keep only their current season.
    EXPECT_EQ(controller->shownSeasons().size(), 1u);
}

// Opening the screen starts several loads that all bear on the selected team. The notice must
// still go out once, naming the school, the team and the session the test is run for.
TEST_F(OrganizeTest, TeamSelectionAsksForTheSpeedTestOnce) {
    std::vector<SpeedTestRequiredInfo> asked;
    watch.add(Notice::RunSpeedTest,
              [&](const Notification& n) { asked.push_back(std::any_cast<SpeedTestRequiredInfo>(n.object)); });
    open();
    settle();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].schoolId, std::optional<std::string>("school-1"));
    EXPECT_EQ(asked[0].teamId, std::optional<std::string>("t1"));
    EXPECT_EQ(asked[0].sessionIdentifier, std::optional<std::string>("session-1"));
}

TEST_F(OrganizeTest, SpeedTestCarriesThePublishSessionWhenNoSeamIsGiven) {
    // The window leaves the seam unset: the request then names the session the uploads use,
    // never the project's own session id.
    NotificationCenter quiet;
    // The coordinator gets a notification center of its own, so that nothing it posts reaches
    // observers on the default one. The center is declared first and therefore outlives the local
    // coordinator pointer.
    auto coordinator = PublishCoordinator::create(std::make_shared<PublishQueues>(), quiet);
    PublishCoordinator::setSharedInstanceForTesting(coordinator);
    // A decoy: this id differs from the coordinator's, so the final comparison fails if the
    // request is filled from the preferences.
    PreferenceController::setSessionId("project-session");
    std::vector<SpeedTestRequiredInfo> asked;
    watch.add(Notice::RunSpeedTest,
              [&](const Notification& n) { asked.push_back(std::any_cast<SpeedTestRequiredInfo>(n.object)); });
    // Must be cleared before open(), which builds the controller with the fixture's callbacks.
    // With none given, the controller has to ask the shared coordinator.
    sessionIdentifier = nullptr;
    open();
    settle();
    // The shared instance and the stored session id are reset before the assertions, because a
    // failed ASSERT leaves the test at once and would otherwise carry both into later tests.
    PublishCoordinator::setSharedInstanceForTesting(nullptr);
    PreferenceController::setSessionId(std::nullopt);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].sessionIdentifier, std::optional<std::string>(coordinator->sessionIdentifier()));
}

// ---- Game, category and playlist name ----

TEST_F(OrganizeTest, GameAndNameFollowTheCategoryAndTheRecordingDay) {
    struct Case {
        const char* name;
        std::optional<Date> recorded;
        std::optional<uint32_t> category;  // none: the coach has not chosen one
        std::optional<uint32_t> categoryAfter;
        const char* game;  // nullptr: no game
        std::optional<std::string> playlist;
    } cases[] = {
        {"game day, no category: Game Footage is chosen", localDate(2013, 9, 6, 9), std::nullopt, 4u, "game-1",
         "NHS vs East 06.09.13"},
        {"the day before a game, no category: the next game, no category", localDate(2013, 9, 12), std::nullopt,
         std::nullopt, "game-2", std::nullopt},
        {"Practice the day before a game", localDate(2013, 9, 12), 5u, 5u, "game-2", "12.09.13 Practice"},
        {"Opponent Scout without a later game", localDate(2013, 12, 1), 6u, 6u, nullptr, "TEAM1 v TEAM2 01.12.13"},
        {"Game Footage on a game day", localDate(2013, 9, 13, 8), 4u, 4u, "game-2", "NHS vs West 13.09.13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        project = makeProject({{c.recorded, 10}});
        open();
        settle();
        // Runs only when the case names a category. Otherwise the category must come from the
        // controller alone: game footage when a game falls on the recording day, and none when the
        // game is merely the next one.
        if (c.category) chooseCategory(*c.category);
        if (c.categoryAfter) {
            ASSERT_TRUE(controller->selectedCategory());
            EXPECT_EQ(controller->selectedCategory()->classification(), *c.categoryAfter);
        } else {
            EXPECT_FALSE(controller->selectedCategory());
        }
        if (c.game) {
            ASSERT_TRUE(controller->selectedGame());
            EXPECT_EQ(controller->selectedGame()->gameId(), std::optional<std::string>(c.game));
        } else {
            EXPECT_FALSE(controller->selectedGame());
        }
        // A case without a name makes no statement about it, so the playlist name is compared only
        // where the table gives one.
        if (c.playlist) EXPECT_EQ(controller->playlistName(), c.playlist);
        controller->viewInactive();
    }
}

TEST_F(OrganizeTest, GameFootageNameWithTheSameDayGame) {
    project = makeProject({{localDate(2013, 9, 6, 9), 10}});
    open();
    settle();
    chooseCategory(4);
    // game-1 is a camp game, hidden under Game Footage but still found on its day.
    ASSERT_TRUE(controller->selectedGame());
    EXPECT_EQ(controller->selectedGame()->gameId(), std::optional<std::string>("game-1"));
    EXPECT_EQ(controller->playlistName(), std::optional<std::string>("NHS vs East 06.09.13"));
    EXPECT_FALSE(controller->isPlaylistEditable());
    // The game is selected but has no row in the list, so the table shows no selection. Code that
    // read the game back from the row would lose it here.
    EXPECT_EQ(view.rows[int(OrganizeTable::Game)], -1);
}

TEST_F(OrganizeTest, NamesAreCutToTheirLimits) {
    service.withState(
        [](FakeVideoService::State& s) { patch(s.schedules["t1/s13"], 1, "opponent", std::string(30, 'O')); });
    project = makeProject({{localDate(2013, 9, 13, 8), 10}});
    open();
    settle();
    chooseCategory(4);
    // The limit of 20 applies to the opponent alone. The full name is 7 + 20 + 9 = 36 characters,
    // well below the limit of 50 for a typed name, so the cut seen here cannot come from that one.
    EXPECT_EQ(controller->playlistName(), "NHS vs " + std::string(20, 'O') + " 13.09.13");
    chooseCategory(2);
    controller->setPlaylistName(std::string(60, 'x'));
    EXPECT_EQ(controller->playlistName(), std::string(50, 'x'));
    // Cut in UTF-16 units, never inside a character: 49 + one 'é' (1 unit) = 50.
    controller->setPlaylistName(std::string(49, 'x') + "\xc3\xa9\xc3\xa9");
    // The input is 51 UTF-16 units but 53 bytes, since each é takes two bytes. A cut at 50 bytes
    // would fall in the middle of the first é and leave invalid UTF-8; the right result is 50
    // units in 51 bytes.
    EXPECT_EQ(controller->playlistName(), std::string(49, 'x') + "\xc3\xa9");
}

TEST_F(OrganizeTest, NonGameCategoriesClearTheGameAndTheName) {
    // The day before game-2: Practice picks that game although it is not on the recording day,
    // which gives the later category change something to clear.
    project = makeProject({{localDate(2013, 9, 12), 10}});
    open();
    settle();
    chooseCategory(5);
    ASSERT_TRUE(controller->selectedGame());
    ASSERT_GE(view.rows[int(OrganizeTable::Game)], 0);
    // The game list lets go of the game the category cleared.
    chooseCategory(8);
    EXPECT_FALSE(controller->selectedGame());
    EXPECT_EQ(view.rows[int(OrganizeTable::Game)], -1);
    chooseCategory(5);
    ASSERT_TRUE(controller->selectedGame());
    // Moves the season away from the first row, so the checks after the next category change show
    // the season being put back to s13 and not merely left alone.
    controller->tableSelectionDidChange(OrganizeTable::Season, 1);
    settle();
    chooseCategory(8);
    EXPECT_FALSE(controller->selectedGame());
    EXPECT_FALSE(controller->playlistName());
    EXPECT_TRUE(controller->isPlaylistEditable());
    EXPECT_FALSE(controller->isGameCategorySelected());
    EXPECT_EQ(controller->selectedSeason()->seasonId(), std::optional<std::string>("s13"));
    EXPECT_EQ(view.rows[int(OrganizeTable::Season)], 0);
    EXPECT_FALSE(controller->canGoNext());
    // A category without a game gets no automatic name, so a typed one is what enables Next.
    controller->setPlaylistName("Banquet");
    EXPECT_TRUE(controller->canGoNext());
    // Blanks are no name: Next stays off and pressing it publishes nothing.
    for (const char* blank : {"   ", " \t "}) {
        SCOPED_TRACE(::testing::PrintToString(blank));
        controller->setPlaylistName(std::string(blank));
        EXPECT_FALSE(controller->canGoNext());
        // Calls goNext() although canGoNext() is false, because the method must refuse by itself
        // and not rely on a disabled button. Neither a notice nor a category request may follow.
        controller->goNext();
        settle();
        EXPECT_TRUE(posted.empty());
        EXPECT_EQ(requestCount("GET", "/api/v2/teams/*/categories"), 0u);
    }
}

TEST_F(OrganizeTest, CampGamesAreListedOnlyUnderPracticeAndNeedACamp) {
    // Both games lie before this December day, so none is selected automatically and the camp game
    // has to be picked by hand below.
    project = makeProject({{localDate(2013, 12, 1), 10}});
    open();
    settle();
    chooseCategory(6);
    // Opponent Scout shows one game and Practice shows two; the extra one is the camp game, which
    // takes row 0.
    EXPECT_EQ(controller->shownGames().size(), 1u);
    chooseCategory(5);
    ASSERT_EQ(controller->shownGames().size(), 2u);
    controller->tableSelectionDidChange(OrganizeTable::Game, 0);
    settle();
    EXPECT_TRUE(controller->isCampGameSelected());
    EXPECT_EQ(controller->shownCamps().size(), 1u);
    // Picked by hand under Practice, the name takes the "vs" form.
    EXPECT_EQ(controller->playlistName(), std::optional<std::string>("NHS vs East 06.09.13"));
    // Without a camp row the playlist would have no category: Next waits for one.
    EXPECT_FALSE(controller->canGoNext());
    controller->goNext();
    settle();
    EXPECT_TRUE(posted.empty());
    // Next is possible as soon as the row is chosen, with no settling in between, since the camp
    // already brings its category id along.
    controller->tableSelectionDidChange(OrganizeTable::Camp, 0);
    ASSERT_TRUE(controller->canGoNext());
    // The camp gives the category: no lookup on the service.
    controller->goNext();
    settle();
    EXPECT_EQ(posted, (std::vector<std::string>{Notice::OrganizeDidComplete}));
    // The id and name come from the chosen camp, so the settings say Game Footage even though
    // Practice is the category selected on the screen.
    EXPECT_EQ(settings()->categoryId(), std::optional<std::string>("c-gf"));
    EXPECT_EQ(settings()->categoryName(), std::optional<std::string>("Game Footage"));
    EXPECT_EQ(settings()->gameId(), std::optional<std::string>("game-1"));
    EXPECT_EQ(requestCount("GET", "/api/v2/games/*/categories"), 0u);
}

// ---- Next ----

TEST_F(OrganizeTest, NextFillsThePublishSettingsAndCompletes) {
    service.withState([](FakeVideoService::State& s) {
        // The season name carries an extra word here to show that Next stores only "2013-2014". It
        // is patched before open(), because the seasons arrive with the teams.
        patch(s.teams, 0, "seasons", Array{Dict{{"name", "2013-2014 Season"}, {"seasonId", "s13"}, {"year", 2013}}});
    });
    PreferenceController::setLastGroup("g2");
    project = makeProject({{localDate(2013, 9, 13, 8), 10}});
    open();
    settle();
    chooseCategory(4);
    ASSERT_TRUE(controller->canGoNext());
    controller->goNext();
    // Checked before settling: the flag goes up inside goNext() itself, while the lookup and the
    // storage check answer later. Once everything has settled it must be down again.
    EXPECT_TRUE(controller->gettingCategory());
    settle();
    ASSERT_EQ(posted, (std::vector<std::string>{Notice::OrganizeDidComplete}));
    auto s = settings();
    EXPECT_EQ(s->schoolId(), std::optional<std::string>("school-1"));
    EXPECT_EQ(s->sportId(), std::optional<std::string>("1"));
    EXPECT_EQ(s->teamId(), std::optional<std::string>("t1"));
    EXPECT_EQ(s->seasonId(), std::optional<std::string>("s13"));
    EXPECT_EQ(s->seasonName(), std::optional<std::string>("2013-2014"));
    EXPECT_EQ(s->gameId(), std::optional<std::string>("game-2"));
    // The settings take the opponent as the game's name, not the schedule's own title for it.
    EXPECT_EQ(s->gameName(), std::optional<std::string>("West"));
    EXPECT_EQ(s->categoryType(), 4);
    EXPECT_EQ(s->categoryName(), std::optional<std::string>("Game Footage"));
    EXPECT_EQ(s->playlistName(), std::optional<std::string>("NHS vs West 13.09.13"));
    EXPECT_EQ(s->shareGroupId(), std::optional<std::string>("g2"));
    EXPECT_FALSE(s->isStorageUsageAuthorized());
    EXPECT_EQ(PreferenceController::lastTeam(), std::optional<std::string>("t1"));
    EXPECT_FALSE(controller->gettingCategory());
}

// A category without a game has no game of its own to look in, so its id is taken from the team's
// "Other Items" library entry, and that entry's title becomes the game name in the settings.
TEST_F(OrganizeTest, ANonGameCategoryTakesItsIdFromOtherItems) {
    open();
    settle();
    chooseCategory(2);
    controller->setPlaylistName("Clinic night");
    controller->chooseGroup(0);  // Nobody: the stored group goes
    // Stored after "Nobody" was chosen, so it is Next that has to remove it. Set any earlier, the
    // choice itself might have cleared it and the check below would prove less.
    PreferenceController::setLastGroup("g1");
    controller->goNext();
    settle();
    ASSERT_EQ(posted, (std::vector<std::string>{Notice::OrganizeDidComplete}));
    EXPECT_EQ(settings()->categoryId(), std::optional<std::string>("c-cl"));
    EXPECT_EQ(settings()->gameName(), std::optional<std::string>("Other Items"));
    EXPECT_EQ(settings()->categoryName(), std::optional<std::string>("Clinic"));
    EXPECT_FALSE(PreferenceController::hasStoredValue(PreferenceKeys::LastGroup));
    auto sent = service.requests("GET", "/api/v2/teams/t1/categories");
    ASSERT_EQ(sent.size(), 1u);
    // One request must be enough, and it has to carry the selected season, since the library
    // entries are asked for per team and season.
    EXPECT_EQ(sent[0].rawQuery, "seasonId=s13&type=7");
}

TEST_F(OrganizeTest, WithoutAnOtherItemsEntryNextStopsAndSaysSo) {
    // An empty library means there is nowhere to find the id. The category lookup comes before the
    // storage check, so stopping here must leave the usage unasked.
    service.withState([](FakeVideoService::State& s) { s.teamCategories["t1"] = Array{}; });
    open();
    settle();
    chooseCategory(9);
    controller->setPlaylistName("Misc");
    controller->goNext();
    settle();
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(requestCount("GET", "/api/v2/teams/t1/usage"), 0u);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.message, OrganizeController::missingCategoryAlert().message);
    // The flag has to drop on this failure too, or the screen would look as if the lookup were
    // still running after the alert.
    EXPECT_FALSE(controller->gettingCategory());
}

// The uploads wait for the school id: a Next that does not complete must not release them
// with the team it was pressed for, nor leave any other choice in the stored settings.
TEST_F(OrganizeTest, ANextThatStopsLeavesTheSettingsUntouched) {
    struct Case {
        const char* name;
        uint32_t category;
        bool withoutOtherItems;
        std::pair<double, double> usage;  // (current, available)
        OrganizeSheet endedByCoach;       // a storage sheet the coach ends with Back
        // False where Next stops before the storage check; no storage sheet is up then, and the
        // sheet named in the case is not looked at.
        bool sheet;
    } cases[] = {
        {"no category in the library", 9, true, {0, 100}, OrganizeSheet::OutOfSpace, false},
        {"out of space, Back", 2, false, {100, 100}, OrganizeSheet::OutOfSpace, true},
        {"will go over, Back", 5, false, {90, 100}, OrganizeSheet::WillGoOver, true},
    };
    // Keeps the served library, because the first case replaces it with an empty one and the later
    // cases need a category id to get as far as the storage check.
    Array library;
    service.withState([&](FakeVideoService::State& s) { library = s.teamCategories["t1"]; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        view = FakeOrganizeView{};
        project = makeProject({{localDate(2013, 9, 13, 8), 8}, {localDate(2013, 9, 13, 9), 12}});
        service.withState([&](FakeVideoService::State& s) {
            s.teamCategories["t1"] = c.withoutOtherItems ? Array{} : library;
            // The clips add 20 to the current figure. With 100 of 100 the team is already full,
            // and with 90 of 100 it would reach 110, so the last two cases stop at different
            // sheets.
            s.usage["t1"] = Dict{{"current", c.usage.first}, {"available", c.usage.second}};
        });
        open();
        settle();
        chooseCategory(c.category);
        controller->setPlaylistName("Kept out");
        ASSERT_TRUE(controller->canGoNext());
        controller->goNext();
        settle();
        // The code 0 stands for leaving the sheet by Back. The sheet has to be ended before the
        // screen is left, as a coach could not reach the screen under it.
        if (c.sheet) view.coachEnds(c.endedByCoach, 0);
        controller->goBackToReview();
        settle();
        // Compares the whole list, so a completion posted by mistake before the Back notice would
        // fail as well.
        EXPECT_EQ(posted, (std::vector<std::string>{Notice::OrganizeDidGoBack}));
        auto s = settings();
        // The chosen values must be written together on completion. If the school were stored
        // first and the rest later, an upload waiting for the school id could start with a
        // half-filled choice.
        EXPECT_EQ(s->schoolId(), std::nullopt);
        EXPECT_EQ(s->teamId(), std::nullopt);
        EXPECT_EQ(s->seasonId(), std::nullopt);
        EXPECT_EQ(s->categoryType(), 0);
        EXPECT_EQ(s->categoryId(), std::nullopt);
        EXPECT_EQ(s->categoryName(), std::nullopt);
        EXPECT_EQ(s->gameId(), std::nullopt);
        EXPECT_EQ(s->playlistName(), std::nullopt);
        EXPECT_EQ(s->shareGroupId(), std::nullopt);
        EXPECT_FALSE(s->isStorageUsageAuthorized());
        controller->viewInactive();
        settle();
    }
}

// Clinic finds its id in the library, the team is out of space and the coach goes back; Misc,
// which the library lacks, must not be filed under Clinic's id.
TEST_F(OrganizeTest, ACategoryIdFoundByAnEarlierNextIsNotReused) {
    open();
    settle();
    chooseCategory(2);
    controller->setPlaylistName("Clinic night");
    // Full storage stops this Next only after the category lookup has succeeded. That leaves an id
    // found but not used, which is the state the test needs.
    service.withState([](FakeVideoService::State& s) { s.usage["t1"] = Dict{{"current", 100}, {"available", 100}}; });
    controller->goNext();
    settle();
    ASSERT_TRUE(view.up[int(OrganizeSheet::OutOfSpace)]);
    view.coachEnds(OrganizeSheet::OutOfSpace, 0);
    // The storage is freed again so that only the missing library entry can stop the second Next.
    service.withState([](FakeVideoService::State& s) { s.usage["t1"] = Dict{{"current", 0}, {"available", 100}}; });
    chooseCategory(9);
    controller->setPlaylistName("Misc night");
    ASSERT_TRUE(controller->canGoNext());
    controller->goNext();
    settle();
    // An id remembered from Clinic would let this Next complete with the wrong category. It must
    // stop with the alert instead and leave neither Clinic's id nor Misc's type in the settings.
    EXPECT_TRUE(posted.empty());
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.message, OrganizeController::missingCategoryAlert().message);
    EXPECT_NE(settings()->categoryId(), std::optional<std::string>("c-cl"));
    EXPECT_NE(settings()->categoryType(), 9);

    // Clinic again: its own id, found anew.
    alerts.shown.clear();
    chooseCategory(2);
    controller->setPlaylistName("Clinic night");
    controller->goNext();
    settle();
    // The notices are not cleared during the test, so one entry also confirms that neither of the
    // two earlier attempts completed.
    ASSERT_EQ(posted, (std::vector<std::string>{Notice::OrganizeDidComplete}));
    EXPECT_EQ(settings()->categoryId(), std::optional<std::string>("c-cl"));
    EXPECT_EQ(settings()->categoryType(), 2);
    EXPECT_EQ(settings()->schoolId(), std::optional<std::string>("school-1"));
}

// The project adds 20 to the current figure. 50 of 100 becomes 70 and fits; 90 becomes 110 and
// asks first; 100 of 100 is already full and is checked again every ten seconds. An available
// figure of 0 means no limit, and game footage completes whatever the figures say.
TEST_F(OrganizeTest, StorageCheck) {
    struct Case {
        const char* name;
        uint32_t category;
        std::vector<std::pair<double, double>> usages;  // (current, available), one per request
        bool completes;
        // Whether the settings end up allowing storage beyond the limit. In "over, then going
        // over" it is true with no second sheet: the recheck finds 90 of 100, and Next goes on
        // with the authorization set.
        bool authorized;
        size_t willGoOverSheets;
        size_t outOfSpaceSheets;
    } cases[] = {
        {"fits", 5, {{50, 100}}, true, false, 0, 0},
        {"will go over", 5, {{90, 100}}, false, true, 1, 0},
        {"over, then under", 5, {{100, 100}, {100, 100}, {50, 100}}, true, false, 0, 1},
        {"over, then going over", 5, {{100, 100}, {90, 100}}, true, true, 0, 1},
        {"no limit", 5, {{500, 0}}, true, false, 0, 0},
        {"game footage skips the figures", 4, {{100, 100}}, true, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        view = FakeOrganizeView{};
        // Clips of 20 seconds in all; recorded the day of game-2, so both game categories find it.
        project = makeProject({{localDate(2013, 9, 13, 8), 8}, {localDate(2013, 9, 13, 9), 12}});
        open();
        settle();
        chooseCategory(c.category);
        ASSERT_TRUE(controller->canGoNext());
        // The first figures are served just before Next, because the usage is asked for by Next
        // itself and not while the screen loads.
        service.withState([&](FakeVideoService::State& s) {
            s.usage["t1"] = Dict{{"current", c.usages[0].first}, {"available", c.usages[0].second}};
        });
        controller->goNext();
        settle();
        // Each further pair of figures is what the next recheck will find. The sheet must still be
        // up before each one and is begun only once in all, so a recheck that stays over the limit
        // must not open it again.
        for (size_t i = 1; i < c.usages.size(); ++i) {
            EXPECT_TRUE(view.up[int(OrganizeSheet::OutOfSpace)]);
            EXPECT_TRUE(view.spinner);
            service.withState([&](FakeVideoService::State& s) {
                s.usage["t1"] = Dict{{"current", c.usages[i].first}, {"available", c.usages[i].second}};
            });
            advance(10);
        }
        EXPECT_EQ(!posted.empty(), c.completes);
        EXPECT_EQ(view.begunCount(OrganizeSheet::WillGoOver), c.willGoOverSheets);
        EXPECT_EQ(view.begunCount(OrganizeSheet::OutOfSpace), c.outOfSpaceSheets);
        EXPECT_FALSE(view.up[int(OrganizeSheet::OutOfSpace)]);
        if (c.willGoOverSheets) {
            // Nothing is written while the coach decides.
            EXPECT_FALSE(settings()->isStorageUsageAuthorized());
            EXPECT_EQ(settings()->schoolId(), std::nullopt);
            // Going on from the sheet is the coach's consent. Only this call writes the settings,
            // authorization included, and posts the completion.
            controller->manageContinue();
            EXPECT_EQ(posted, (std::vector<std::string>{Notice::OrganizeDidComplete}));
        }
        EXPECT_EQ(settings()->isStorageUsageAuthorized(), c.authorized);
        controller->viewInactive();
        settle();
    }
}

TEST_F(OrganizeTest, EndingTheOutOfSpaceSheetStopsTheRechecks) {
    open();
    settle();
    chooseCategory(5);
    controller->tableSelectionDidChange(OrganizeTable::Camp, 0);  // the recording day's game is a camp
    // The team is full when Next is pressed, which starts the repeated checks that this test ends
    // through the sheet.
    service.withState([](FakeVideoService::State& s) { s.usage["t1"] = Dict{{"current", 100}, {"available", 100}}; });
    controller->goNext();
    settle();
    ASSERT_TRUE(view.up[int(OrganizeSheet::OutOfSpace)]);
    view.coachEnds(OrganizeSheet::OutOfSpace, 0);
    EXPECT_FALSE(controller->gettingCategory());
    // Counted after the sheet has ended. The storage is freed next, so a recheck that survived
    // would not only raise this count but also complete the Next the coach had given up.
    size_t asked = requestCount("GET", "/api/v2/teams/t1/usage");
    service.withState([](FakeVideoService::State& s) { s.usage["t1"] = Dict{{"current", 0}, {"available", 100}}; });
    advance(10);
    advance(10);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams/t1/usage"), asked);
    EXPECT_TRUE(posted.empty());
    // Remains true after the sheet is gone: ending the sheet stops the rechecks but does not erase
    // that the limit was hit.
    EXPECT_TRUE(controller->wasOverLimit());
}

// ---- Probes ----

TEST_F(OrganizeTest, ATeamWithPrivilege42CannotGoOn) {
    service.withState([](FakeVideoService::State& s) { s.privileges["t1/42"] = true; });
    // Recorded on the day of game-2, so game footage fills in game and name. With nothing else
    // missing, the privilege is what keeps Next off.
    project = makeProject({{localDate(2013, 9, 13, 8), 10}});
    open();
    settle();
    chooseCategory(4);
    EXPECT_EQ(controller->basketballWarningHeight(), 41.0);
    EXPECT_TRUE(controller->selectedTeam()->isBasketballV2Team());
    EXPECT_FALSE(controller->canGoNext());
    controller->chooseTeam(0);  // t2, sorted first
    settle();
    EXPECT_EQ(controller->basketballWarningHeight(), 0.0);

    // A late answer about the team left behind stays with that team.
    service.failNext("GET", "/api/v2/teams/t1/privileges/42", Fault::delayed(std::chrono::milliseconds(300)));
    controller->chooseTeam(1);  // t1: its answer is slow
    // Both choices are made without settling in between, so the answer about t1 is still due when
    // t2 is selected. Applied to the current selection, it would wrongly mark t2 and bring the
    // warning back.
    controller->chooseTeam(0);  // t2 again, answered at once
    settle();
    EXPECT_EQ(controller->selectedTeam()->teamId(), std::optional<std::string>("t2"));
    EXPECT_FALSE(controller->selectedTeam()->isBasketballV2Team());
    EXPECT_EQ(controller->basketballWarningHeight(), 0.0);
}

// A game without a score turns the stats sheet on and has its import link fetched. The two results
// are separate: with a refused link the sheet still shows, only without an address. A game with a
// score gets neither.
TEST_F(OrganizeTest, ScoreProbeAndStatsLink) {
    struct Case {
        const char* name;
        bool hasScore;
        std::string link;
        bool showStatsSheet;
        std::optional<std::string> statsUrl;
    } cases[] = {
        {"no score yet: the stats link is fetched", false, "https://stats.example/import/game-2", true,
         "https://stats.example/import/game-2"},
        {"a link that is not a web address is refused", false, "javascript:alert(1)", true, std::nullopt},
        {"scored game", true, "https://stats.example/import/game-2", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.withState([&](FakeVideoService::State& s) {
            s.hasScore["game-2"] = c.hasScore;
            s.statsLinks["t1/game-2"] = c.link;
        });
        project = makeProject({{localDate(2013, 9, 13, 8), 10}});
        open();
        settle();
        chooseCategory(4);
        // These two values reach the settings as soon as the answers arrive, before Next is
        // pressed, unlike the rest of the choice.
        EXPECT_EQ(settings()->showStatsSheet(), c.showStatsSheet);
        EXPECT_EQ(settings()->statsUrl(), c.statsUrl);
        // The answer is about game footage of that game: another category forgets it.
        chooseCategory(8);
        EXPECT_FALSE(settings()->showStatsSheet());
        EXPECT_EQ(settings()->statsUrl(), std::nullopt);
        controller->viewInactive();
    }
}

TEST_F(OrganizeTest, TheScoreSheetFollowsTheCategoryAndGameFinallyChosen) {
    service.withState([](FakeVideoService::State& s) {
        s.schedules["t1/s13"].push_back(
            Dict{{"name", "Week 3"}, {"gameId", "game-3"}, {"opponent", "North"}, {"date", "2013-09-20T19:00:00"}});
        s.gameCategories["game-3"] = Array{Dict{{"name", "Game"}, {"categoryId", "c-g3-gf"}, {"classification", 4}}};
    });
    // game-2 has no score yet; game-3's score cannot be asked.
    service.failNext("GET", "/api/v2/games/game-3/score", Fault::withStatus(500), 100);
    struct Case {
        const char* name;
        std::optional<uint32_t> thenCategory;
        std::optional<std::string> thenGame;
        bool showStatsSheet;
    } cases[] = {
        {"game footage of the game without a score", std::nullopt, std::nullopt, true},
        {"then Clinic", Classification::Clinic, std::nullopt, false},
        {"then Practice of the same game", Classification::Practice, std::nullopt, false},
        {"then a game whose score is unknown", std::nullopt, "game-3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        project = makeProject({{localDate(2013, 9, 13, 8), 10}});
        open();
        settle();
        chooseCategory(Classification::GameFootage);
        // The probe must have turned the sheet on before the choice changes. Only then does a
        // false at the end show that the answer was withdrawn.
        ASSERT_TRUE(settings()->showStatsSheet());
        if (c.thenCategory) chooseCategory(*c.thenCategory);
        if (c.thenGame) {
            // Takes a copy of the list, because choosing a game can make the controller rebuild
            // what it shows. The row is found by id, so the test does not depend on the sort
            // order.
            const auto games = controller->shownGames();
            for (size_t i = 0; i < games.size(); ++i)
                if (games[i].gameId() == c.thenGame) controller->tableSelectionDidChange(OrganizeTable::Game, int(i));
            settle();
            ASSERT_EQ(controller->selectedGame()->gameId(), c.thenGame);
        }
        // Clinic gets no automatic name, so one is typed in for it. Where game or practice already
        // filled in a name, it is left as it is.
        if (!controller->canGoNext()) controller->setPlaylistName("Banquet");
        ASSERT_TRUE(controller->canGoNext());
        controller->goNext();
        settle();
        ASSERT_EQ(posted, (std::vector<std::string>{Notice::OrganizeDidComplete}));
        EXPECT_EQ(settings()->showStatsSheet(), c.showStatsSheet);
        if (!c.showStatsSheet) EXPECT_EQ(settings()->statsUrl(), std::nullopt);
        controller->viewInactive();
    }
}

// ---- Sheets, repeats, cancel and back ----

TEST_F(OrganizeTest, FailingLoadsShowOneSheetAndRepeatEveryTenSeconds) {
    // Three failures mean requests at 0, 10 and 20 seconds fail and the one at 30 succeeds. The
    // log is captured from before open(), since the first failure already writes a line.
    service.failNext("GET", "/api/v2/teams", Fault::withStatus(500), 3);
    ScopedLogCapture log;
    open();
    settle();
    EXPECT_TRUE(controller->isErrorVisible());
    advance(10);
    advance(10);
    EXPECT_EQ(view.begunCount(OrganizeSheet::ConnectionError), 1u);
    EXPECT_TRUE(controller->shownTeams().empty());
    // Splits the third wait into 9 seconds and 1, which shows the repeat coming at ten seconds and
    // not earlier.
    advance(9);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams"), 3u);
    advance(1);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams"), 4u);
    EXPECT_FALSE(controller->isErrorVisible());
    EXPECT_FALSE(view.up[int(OrganizeSheet::ConnectionError)]);
    EXPECT_EQ(controller->shownTeams().size(), 2u);
    // Called from another thread, the sheet still comes up once, on the main thread.
    std::thread([this] { controller->showConnectionError(); }).join();
    std::thread([this] { controller->showConnectionError(); }).join();
    RunLoop::runUntilIdle();
    EXPECT_TRUE(controller->isErrorVisible());
    EXPECT_EQ(view.begunCount(OrganizeSheet::ConnectionError), 2u);
    auto lines = log.sink().containing("Failed to load teams");
    // One line for each failed load; the fourth, successful one adds none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("URL=/api/v2/teams"), std::string::npos);
}

TEST_F(OrganizeTest, ARepeatOfAFailedTeamsLoadDoesNothingAfterANewerLoadSucceeded) {
    // Only the first load fails. Its repeat is due ten seconds later in virtual time, and that
    // time does not advance until the explicit call further down.
    service.failNext("GET", "/api/v2/teams", Fault::withStatus(500), 1);
    project = makeProject({{localDate(2013, 9, 13, 8), 10}});
    open();
    settle();
    ASSERT_TRUE(controller->shownTeams().empty());
    // Switch User logs in again before the repeat is due; its load succeeds.
    controller->switchUser();
    ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->shown == 1; }));
    sheet->login("coach", "secret");
    ASSERT_TRUE(RunLoop::runUntil([&] { return !controller->loggingIn(); }));
    settle();
    chooseCategory(Classification::GameFootage);
    ASSERT_TRUE(controller->canGoNext());
    // The team, the name and the request count are recorded before the clock moves, so every
    // difference found after the ten seconds comes from the old repeat.
    const auto team = controller->selectedTeam();
    const auto name = controller->playlistName();
    const size_t teamLoads = requestCount("GET", "/api/v2/teams");

    // The repeat comes due here and has to notice that teams have been loaded since. Loading again
    // would rebuild the list and replace the coach's category, game and name with the automatic
    // ones.
    advance(10);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams"), teamLoads);
    EXPECT_EQ(controller->shownTeams().size(), 2u);
    EXPECT_EQ(controller->selectedTeam(), team);
    ASSERT_TRUE(controller->selectedCategory());
    EXPECT_EQ(controller->selectedCategory()->classification(), Classification::GameFootage);
    ASSERT_TRUE(controller->selectedGame());
    EXPECT_EQ(controller->selectedGame()->gameId(), std::optional<std::string>("game-2"));
    EXPECT_EQ(controller->playlistName(), name);
    EXPECT_TRUE(controller->canGoNext());
}

TEST_F(OrganizeTest, ARepeatOfAFailedGroupsLoadDoesNothingAfterANewerLoadSucceeded) {
    service.failNext("GET", "/api/v2/teams/t1/groups", Fault::withStatus(500), 1);
    open();
    settle();
    ASSERT_EQ(controller->selectedTeam()->teamId(), std::optional<std::string>("t1"));
    // With the groups load failed, only the screen's own "Nobody" row is there. This confirms that
    // a repeat is owed before the coach starts switching teams.
    ASSERT_EQ(groupNames(*controller), (std::vector<std::string>{"Nobody"}));
    // The coach goes to the other team and back before the repeat is due; the groups load,
    // and the coach picks one that is not the preferred one.
    auto choose = [&](const char* teamId) {
        const auto& shown = controller->shownTeams();
        for (size_t i = 0; i < shown.size(); ++i)
            if (shown[i]->teamId() == std::optional<std::string>(teamId)) controller->chooseTeam(int(i));
        settle();
    };
    // t2 is exchange-only and asks for no groups, so the load that succeeds is the one made on
    // returning to t1.
    choose("t2");
    choose("t1");
    ASSERT_EQ(groupNames(*controller), (std::vector<std::string>{"Nobody", "Coaches", "Players"}));
    // Row 2 is "Players", while the automatic preference would be "Coaches" in row 1. A late
    // repeat that selected again would therefore be seen.
    controller->chooseGroup(2);
    const size_t groupLoads = requestCount("GET", "/api/v2/teams/*/groups");

    advance(10);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams/*/groups"), groupLoads);
    EXPECT_EQ(controller->selectedGroupRow(), 2);
    EXPECT_EQ(controller->selectedGroup()->groupId(), std::optional<std::string>("g2"));
}

TEST_F(OrganizeTest, ARepeatAfterTheScreenWasLeftDoesNothing) {
    service.failNext("GET", "/api/v2/teams/*/schedule", Fault::withStatus(503), 1);
    open();
    settle();
    // The failed load waits for its repeat (another call's success may have hidden the sheet).
    ASSERT_GE(clock->pendingCount(), 1u);
    size_t before = requestCount("GET", "/api/v2/teams/*/schedule");
    // Leaving the screen has to drop the waiting repeat, so moving the clock past its time must
    // send nothing.
    controller->viewInactive();
    advance(10);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams/*/schedule"), before);
    // A login through the sheet elsewhere no longer loads teams here.
    size_t teamLoads = requestCount("GET", "/api/v2/teams");
    NotificationCenter::defaultCenter().post(Notice::LoginServiceUserLoginInfoStored);
    settle();
    EXPECT_EQ(requestCount("GET", "/api/v2/teams"), teamLoads);
    // Destroys the controller and lets time pass again: nothing left on the clock may call into an
    // object that no longer exists.
    controller.reset();
    advance(10);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams/*/schedule"), before);
}

// Back (and a completed Next) leave the screen: the loads still in flight are cancelled,
// not left to run with nobody to take their replies, and their cancel shows nothing.
TEST_F(OrganizeTest, LeavingTheScreenCancelsItsLoadsInFlight) {
    // A client that waits for the stalled schedule longer than the test does: only a cancel
    // ends that request in time.
    client = makeClientFor(service, std::chrono::seconds(60));
    // Replaces the shared client before open(), so that the controller's requests go through the
    // one with the long timeout.
    KorvelClient::setSharedInstanceForTesting(client);
    // The stall of 8 seconds is longer than the 4 seconds allowed below and shorter than the
    // client's 60. A request that was only left to run would therefore miss the limit, and only a
    // cancel meets it.
    service.failNext("GET", "/api/v2/teams/*/schedule", Fault::stall(std::chrono::seconds(8)), 1);
    open();
    // Waits until the fake has received the request and the client still counts it as running.
    // Leaving earlier could cancel something that was never sent.
    ASSERT_TRUE(RunLoop::runUntil(
        [&] { return requestCount("GET", "/api/v2/teams/*/schedule") >= 1 && client->operationCount() >= 1; }));
    // Taken before leaving, so that a repeat scheduled in response to the cancel would show up as
    // one timer more.
    const size_t timers = clock->pendingCount();
    controller->goBackToReview();
    controller->viewInactive();
    EXPECT_TRUE(RunLoop::runUntil([&] { return client->operationCount() == 0; }, std::chrono::seconds(4)));
    RunLoop::runUntilIdle();
    EXPECT_FALSE(view.up[int(OrganizeSheet::ConnectionError)]);
    EXPECT_LE(clock->pendingCount(), timers) << "no repeat of a cancelled load";
}

// Next's lookups and the questions about the choice are cancelled as well when the screen is
// left: the request ends at once, and its end is neither logged, shown nor asked again.
TEST_F(OrganizeTest, LeavingTheScreenCancelsNextsRequestsAndTheQuestionsInFlight) {
    const Date gameDay = localDate(2013, 9, 13, 8);  // game-2, no score yet
    struct Case {
        const char* name;
        std::optional<Date> recorded;   // none: the fixture's day (a camp game)
        std::function<void()> prepare;  // settles
        const char* method;
        const char* stalled;
        std::function<void()> send;  // does not settle: the stalled request is in flight
        bool leavesByNext = false;   // else by Back
    } cases[] = {
        {"the team's library lookup of a Next", std::nullopt,
         [&] {
             chooseCategory(Classification::Clinic);
             controller->setPlaylistName("Clinic night");
         },
         "GET", "/api/v2/teams/t1/categories", [&] { controller->goNext(); }},
        {"the game's library lookup of a Next", gameDay, [&] { chooseCategory(Classification::GameFootage); }, "GET",
         "/api/v2/games/game-2/categories", [&] { controller->goNext(); }},
        {"the storage check of a Next", gameDay, [&] { chooseCategory(Classification::Practice); }, "GET",
         "/api/v2/teams/t1/usage", [&] { controller->goNext(); }},
        {"the score question", gameDay, [] {}, "GET", "/api/v2/games/game-2/score",
         [&] {
             // Selects the row directly instead of through chooseCategory(), which settles and
             // would wait on the very reply that is being stalled.
             controller->tableSelectionDidChange(OrganizeTable::Category, categoryRow(Classification::GameFootage));
         }},
        {"the stats privilege question", gameDay, [] {}, "GET", "/api/v2/teams/t1/privileges/104",
         [&] {
             controller->tableSelectionDidChange(OrganizeTable::Category, categoryRow(Classification::GameFootage));
         }},
        {"the stats link request", gameDay, [] {}, "GET", "/api/v2/teams/t1/games/game-2/stats-import-link",
         [&] {
             controller->tableSelectionDidChange(OrganizeTable::Category, categoryRow(Classification::GameFootage));
         }},
        {"the basketball question", std::nullopt, [] {}, "GET", "/api/v2/teams/t2/privileges/42",
         [&] { controller->chooseTeam(0); }},
        {"the stats link request, left by a completed Next", gameDay, [] {}, "GET",
         "/api/v2/teams/t1/games/game-2/stats-import-link",
         [&] {
             controller->tableSelectionDidChange(OrganizeTable::Category, categoryRow(Classification::GameFootage));
         },
         true},
    };
    // A client that waits for a stalled reply longer than the test does: only a cancel ends
    // that request in time.
    client = makeClientFor(service, std::chrono::seconds(60));
    KorvelClient::setSharedInstanceForTesting(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        view = FakeOrganizeView{};
        if (c.recorded) project = makeProject({{c.recorded, 10}});
        open();
        settle();
        c.prepare();
        // Queued after the preparation, so the stall meets the request made by send() and not an
        // earlier one to the same path.
        service.failNext(c.method, c.stalled, Fault::stall(std::chrono::seconds(8)), 1);
        ScopedLogCapture log;
        // The screen may already have made this request while opening or preparing, so the wait
        // looks for one more than before and not for a fixed number.
        const size_t asked = requestCount(c.method, c.stalled);
        c.send();
        // The last condition allows one reply fewer than there are requests: everything except the
        // stalled request has been parsed. Otherwise an ordinary request still under way could be
        // mistaken for the stalled one.
        ASSERT_TRUE(RunLoop::runUntil([&] {
            return requestCount(c.method, c.stalled) > asked && client->operationCount() >= 1 &&
                   size_t(parsedReplies.load()) + 1 >= service.requests().size();
        }));
        const size_t timers = clock->pendingCount();
        if (c.leavesByNext) {
            // Next does not wait for the stats link, so it can complete while that request hangs.
            // The completion is awaited before the screen is left.
            controller->goNext();
            ASSERT_TRUE(RunLoop::runUntil([&] { return !posted.empty(); }));
        } else {
            controller->goBackToReview();
        }
        // The window makes the screen inactive as it moves on.
        controller->viewInactive();
        EXPECT_TRUE(RunLoop::runUntil([&] { return client->operationCount() == 0; }, std::chrono::seconds(4)));
        RunLoop::runUntilIdle();
        EXPECT_EQ(posted,
                  (std::vector<std::string>{c.leavesByNext ? Notice::OrganizeDidComplete : Notice::OrganizeDidGoBack}));
        EXPECT_FALSE(view.up[int(OrganizeSheet::ConnectionError)]);
        EXPECT_LE(clock->pendingCount(), timers) << "no repeat of a cancelled request";
        EXPECT_EQ(log.sink().containing("Failed to"), std::vector<std::string>{});
        // Only a completed Next writes the choice; after Back the school id must still be empty.
        // The stats address stays empty in both, since its reply never arrived.
        EXPECT_EQ(settings()->schoolId(), c.leavesByNext ? std::optional<std::string>("school-1") : std::nullopt);
        EXPECT_EQ(settings()->statsUrl(), std::nullopt);
    }
}

// A Next cut short by Back is over: back on the screen, the coach's next Next runs and completes.
TEST_F(OrganizeTest, ANextCutShortByBackCanBeMadeAgainOnReturn) {
    client = makeClientFor(service, std::chrono::seconds(60));
    KorvelClient::setSharedInstanceForTesting(client);
    open();
    settle();
    chooseCategory(Classification::Clinic);
    controller->setPlaylistName("Clinic night");
    // The stall applies to a single request, so the lookup made after the return is answered
    // normally.
    service.failNext("GET", "/api/v2/teams/t1/categories", Fault::stall(std::chrono::seconds(8)), 1);
    controller->goNext();
    ASSERT_TRUE(RunLoop::runUntil([&] { return requestCount("GET", "/api/v2/teams/t1/categories") == 1; }));
    controller->goBackToReview();
    controller->viewInactive();
    // Checked before the cancelled request has ended: leaving clears the flag by itself and does
    // not depend on a reply coming in.
    EXPECT_FALSE(controller->gettingCategory());
    ASSERT_TRUE(RunLoop::runUntil([&] { return client->operationCount() == 0; }, std::chrono::seconds(4)));
    posted.clear();
    // Makes the same controller active again instead of opening a new one, because what an
    // interrupted Next leaves behind in the object is the point here.
    controller->viewActive();
    settle();
    chooseCategory(Classification::Clinic);
    controller->setPlaylistName("Clinic night");
    ASSERT_TRUE(controller->canGoNext());
    controller->goNext();
    settle();
    EXPECT_EQ(posted, (std::vector<std::string>{Notice::OrganizeDidComplete}));
    EXPECT_EQ(settings()->categoryId(), std::optional<std::string>("c-cl"));
}

TEST_F(OrganizeTest, NoInternetSheet) {
    // Set before open(), so the screen finds the network down from the start. Later changes go
    // through set(), after which the sheet reacts without any settling.
    network.reachable = false;
    open();
    settle();
    ASSERT_TRUE(view.up[int(OrganizeSheet::NoInternet)]);
    // Escape is no way out while the network is down: the sheet is up again at once.
    view.coachEnds(OrganizeSheet::NoInternet, 0);
    settle();
    EXPECT_TRUE(view.up[int(OrganizeSheet::NoInternet)]);
    EXPECT_EQ(view.begunCount(OrganizeSheet::NoInternet), 2u);
    // Escape must not be taken for the sheet's button, so no question about cancelling may be
    // waiting.
    EXPECT_EQ(alerts.waiting(), 0u);
    // Its button asks to cancel; continuing brings the sheet back while the network is down.
    view.coachEnds(OrganizeSheet::NoInternet, OrganizeSheetCode::FirstButton);
    ASSERT_EQ(alerts.waiting(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.buttons,
              (std::vector<std::string>{"Cancel & Start Over", "Continue with Organize"}));
    alerts.answer("Continue with Organize");
    EXPECT_TRUE(view.up[int(OrganizeSheet::NoInternet)]);
    EXPECT_EQ(view.begunCount(OrganizeSheet::NoInternet), 3u);
    network.set(true);
    EXPECT_FALSE(view.up[int(OrganizeSheet::NoInternet)]);
    // The closing code tells the screen's own ending apart from an answer by the coach. Without
    // that difference, the returning network could be taken for a press of the button and raise
    // the cancel question.
    EXPECT_EQ(view.ended.back(), std::make_pair(OrganizeSheet::NoInternet, OrganizeSheetCode::EndedByScreen));
    network.set(false);
    view.coachEnds(OrganizeSheet::NoInternet, OrganizeSheetCode::FirstButton);
    alerts.answer("Cancel & Start Over");
    // The whole list is compared, so choosing to continue earlier must not have posted anything.
    EXPECT_EQ(posted, (std::vector<std::string>{Notice::ProjectDidCancel}));
}

TEST_F(OrganizeTest, CancelAsksAndBackDoesNot) {
    open();
    settle();
    // cancel() only raises the question; the notice depends on the button. Back posts its notice
    // straight away, before any answer is given.
    controller->cancel();
    alerts.answer("Continue with Organize");
    EXPECT_TRUE(posted.empty());
    controller->goBackToReview();
    EXPECT_EQ(posted, (std::vector<std::string>{Notice::OrganizeDidGoBack}));
    controller->cancel();
    alerts.answer("Cancel & Start Over");
    EXPECT_EQ(posted.back(), Notice::ProjectDidCancel);
}

// ---- Web pages and the schedule refresh ----

TEST_F(OrganizeTest, WebPagesAreHttpsWithEncodedIds) {
    // The ids contain characters that would change the address if left raw: a slash would add a
    // path segment, a question mark would start the query early, and a hash would cut the rest off
    // as a fragment.
    Team plain = Team::initWithJsonData(Dict{{"teamId", "t 1/x"}, {"isExchangeOnly", false}});
    Season season = Season::initWithJsonData(Dict{{"seasonId", "s?13"}});
    EXPECT_EQ(OrganizeController::manageSchedulePage("h.example", plain, &season),
              "https://h.example/manage/schedule/t%201%2Fx?SeasonID=s%3F13");
    Team exchange = Team::initWithJsonData(Dict{{"teamId", "t2"}, {"isExchangeOnly", true}});
    // An exchange-only team has a page of its own without a season, which is why a null season is
    // accepted here.
    EXPECT_EQ(OrganizeController::manageSchedulePage("h.example", exchange, nullptr), "https://h.example/exchange/t2");
    EXPECT_EQ(OrganizeController::eventsPage("h.example", std::string("a#b")), "https://h.example/events/teams/a%23b");
    EXPECT_EQ(OrganizeController::storagePage("h.example", std::string("t1")), "https://h.example/manage/storage/t1");
    // The scheme is compared without regard to case. Besides other schemes, the refused list holds
    // addresses with no host and one with a space in the host.
    for (const char* ok : {"https://a.example/x", "HTTP://a.example"}) EXPECT_TRUE(OrganizeController::isWebLink(ok));
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "https:///x", "http://a b"})
        EXPECT_FALSE(OrganizeController::isWebLink(bad)) << bad;
}

TEST_F(OrganizeTest, TheSchedulePageStartsARefreshThatKeepsTheSelection) {
    project = makeProject({{localDate(2013, 9, 13, 8), 10}});
    open();
    settle();
    chooseCategory(4);
    ASSERT_EQ(controller->selectedGame()->gameId(), std::optional<std::string>("game-2"));
    controller->goToManageSchedule();
    // The second call opens the page again but must not start a second refresh: after 20 seconds
    // the request count has risen by one, not two.
    controller->goToManageSchedule();
    ASSERT_EQ(urls.pages.size(), 2u);
    EXPECT_EQ(urls.pages[0], "https://korvel.example/manage/schedule/t1?SeasonID=s13");
    size_t loads = requestCount("GET", "/api/v2/teams/t1/schedule");
    // The game moved to another day and a new one was added: the selection follows the id.
    service.withState([](FakeVideoService::State& s) {
        // The new day no longer matches the recording on the 13th, so choosing by date again would
        // lose game-2. Only its id can keep it selected, now with the new date.
        patch(s.schedules["t1/s13"], 1, "date", "2013-09-20T19:00:00");
        s.schedules["t1/s13"].push_back(Dict{{"name", "Week 3"}, {"gameId", "game-3"}, {"opponent", "Far"}});
    });
    advance(20);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams/t1/schedule"), loads + 1);
    EXPECT_EQ(controller->selectedGame()->gameId(), std::optional<std::string>("game-2"));
    EXPECT_EQ(controller->selectedGame()->date(), Game::parseServiceDate("2013-09-20T19:00:00"));
    // A refresh without the game leaves the old selection in place.
    service.withState(
        [](FakeVideoService::State& s) { s.schedules["t1/s13"].erase(s.schedules["t1/s13"].begin() + 1); });
    advance(20);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams/t1/schedule"), loads + 2);
    EXPECT_EQ(controller->selectedGame()->gameId(), std::optional<std::string>("game-2"));
    controller->viewInactive();
    // Leaving the screen ends the refresh as well, so the request count must stay where it was.
    advance(20);
    EXPECT_EQ(requestCount("GET", "/api/v2/teams/t1/schedule"), loads + 2);
}

TEST_F(OrganizeTest, TheConnectionSheetsHelpOpensTheFirewallPage) {
    open();
    EXPECT_TRUE(controller->alertShowHelp());
    ASSERT_EQ(urls.pages.size(), 1u);
    EXPECT_EQ(urls.pages[0], "https://www.korvel.example/support/troubleshooting/uploading-video/firewall-information");
    // The host goes into the message and the alert carries a single button. The function is
    // static, so it can be checked without going through the controller.
    auto alert = OrganizeController::connectionAlert("korvel.example", "https://www.korvel.example/support");
    EXPECT_EQ(alert.message, "Sorry, there was a problem connecting to korvel.example");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"OK"}));
    // Nothing was settled after open(), so the loads it started are given a chance to finish
    // before the fixture is torn down.
    settle();
}
