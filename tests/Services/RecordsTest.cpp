/*
 * Feeds small JSON texts to the record types and compares the fields, descriptions and hashes they
 * give back. Each text is parsed into a Dict by a helper and handed to a record's init function,
 * so these cases cover the reading of service replies without any network. Missing keys and values
 * of the wrong type are part of the input, since the records read them as empty instead of
 * failing. Most cases sit in tables whose loop prints the input on a mismatch. The only
 * process-wide state touched is the TZ variable, which a scope object sets and puts back.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceRecords/Game.h"
#include "ServiceRecords/Group.h"
#include "ServiceRecords/Team.h"
#include "ServiceRecords/TreeCategory.h"
#include "ServiceRecords/UserDto.h"

using namespace korvel;

namespace {

// A malformed literal makes parse throw, so a typing mistake in a case shows up as an exception
// and not as an empty record.
Dict json(const char* text) { return Dict::fromJson(nlohmann::json::parse(text)); }

std::vector<std::string> seasonNames(const Team& t) {
    std::vector<std::string> names;
    // The placeholder keeps a nameless season in the list, so a comparison still sees its position
    // and the right count.
    for (const auto& s : t.seasons()) names.push_back(s.name().value_or("<none>"));
    return names;
}

// Pins the local time zone for the date cases and restores it afterwards.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        // The value is copied into a string at once, because the pointer from getenv may no longer
        // be valid after the setenv below.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // The C library keeps its own parsed copy of the zone; tzset makes it read TZ again.
        tzset();
    }
    ~LocalZone() {
        // An empty optional means TZ was not set before. It is then removed, as a TZ set to empty
        // text is not the same as none.
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

// The input order 2012, 2013, 2011 is neither the expected order nor its reverse, so only a real
// sort passes. In the exchange-only case just the season with isCurrentSeason true is left.
TEST(RecordsTeam, SeasonsFilteredForExchangeOnlyAndSortedByNameDescending) {
    const char* seasons = R"([{"name":"2012-2013","seasonId":"s12","isCurrentSeason":false,"year":2012},
                              {"name":"2013-2014","seasonId":"s13","isCurrentSeason":true,"year":2013},
                              {"name":"2011-2012","seasonId":"s11","isCurrentSeason":false,"year":2011}])";
    struct Case {
        // A piece of JSON with its trailing comma, pasted in front of "seasons"; the empty piece
        // leaves the key out and the object is still valid.
        const char* exchange;
        std::vector<std::string> expected;
    } cases[] = {
        {R"("isExchangeOnly":true,)", {"2013-2014"}},
        {R"("isExchangeOnly":false,)", {"2013-2014", "2012-2013", "2011-2012"}},
        {"", {"2013-2014", "2012-2013", "2011-2012"}},  // a missing key is not exchange-only
    };
    for (const auto& c : cases) {
        Team t =
            Team::initWithJsonData(json((std::string("{") + c.exchange + R"("seasons":)" + seasons + "}").c_str()));
        EXPECT_EQ(seasonNames(t), c.expected) << c.exchange;
    }
}

TEST(RecordsTeam, ReadsFieldsSchoolAndTexts) {
    Team t = Team::initWithJsonData(json(R"({"name":"Varsity","teamId":"t1","sportId":7,"isExchangeOnly":false,
        "school":{"name":"North High","abbreviatedName":"NHS","schoolId":"sc9"},
        "seasons":[{"name":"2013-2014","seasonId":"s13","isCurrentSeason":true,"year":2013}]})"));
    EXPECT_EQ(t.sportId(), "7");  // a number kept as its decimal text
    EXPECT_EQ(t.school().name(), "North High");
    EXPECT_FALSE(t.isBasketballV2Team());
    // The season in the text has no games key, which reads as an empty list.
    EXPECT_TRUE(t.seasons().front().games().empty());
    EXPECT_EQ(t.description(), "NHS - Varsity");
    EXPECT_EQ(t.descriptionForLog(), "Name=Varsity,Team=t1,Sport=7,School=sc9");
    EXPECT_EQ(t.seasons().front().description(), "Name=2013-2014,Season=s13,Year=2013,isCurrentSeason=1");

    // Nothing is checked: an empty object gives empty fields, and the texts print "(null)".
    Team empty = Team::initWithJsonData(Dict{});
    EXPECT_FALSE(empty.name());
    EXPECT_TRUE(empty.seasons().empty());
    EXPECT_EQ(empty.description(), "(null) - (null)");
    // Values of the wrong type read as empty instead of failing.
    Team wrong = Team::initWithJsonData(json(R"({"name":["x"],"school":"x","seasons":{"a":1},"isExchangeOnly":"x"})"));
    EXPECT_FALSE(wrong.name());
    EXPECT_FALSE(wrong.school().schoolId());
    EXPECT_TRUE(wrong.seasons().empty());
}

TEST(RecordsGame, HomeFlagAndDateForms) {
    // Must stand before the first game is read, since a date without a zone takes its meaning from
    // TZ at that moment. It lives to the end of the test, so the UTC text checked below depends on
    // it too.
    LocalZone zone("America/New_York");
    struct Case {
        const char* json;
        bool home;
        bool hasDate;
    } cases[] = {
        {R"({"isHome":true,"date":"2013-09-14T19:30:00"})", true, true},
        {R"({"date":"2013-09-14T19:30:00"})", false, true},                      // no "isHome": not a home game
        {R"({"isHome":false,"date":"2013-09-14T19:30:00.000"})", false, false},  // fractional seconds
        {R"({"date":"2013-09-14T19:30:00Z"})", false, false},                    // a zone
        {R"({"date":"2013-09-14 19:30:00"})", false, false},
        {R"({"date":"2013-02-30T19:30:00"})", false, false},  // no such day
        {R"({"date":"3717-09-14T19:30:00"})", false, false},  // past what the clock can hold
        {R"({"date":20130914})", false, false},
    };
    for (const auto& c : cases) {
        Game g = Game::initWithJsonData(json(c.json));
        EXPECT_EQ(g.isHome(), c.home) << c.json;
        EXPECT_EQ(g.date().has_value(), c.hasDate) << c.json;
    }
    // Read in the local zone: 19:30 in New York (daylight time) is 23:30 UTC.
    Game g = Game::initWithJsonData(json(R"({"name":"G","gameId":"g1","opponent":"East","date":"2013-09-14T19:30:00",
        "categories":[{"name":"Game Footage","categoryId":"c1","classification":4}]})"));
    EXPECT_EQ(g.descriptionForLog(), "Name=G,Game=g1,Opponent=East,Date=2013-09-14 23:30:00 +0000");
    // Stops the test here if the list is empty, because the next line indexes it.
    ASSERT_EQ(g.categories().size(), 1u);
    EXPECT_EQ(g.categories()[0].classification(), 4u);
    EXPECT_EQ(Game::initWithJsonData(Dict{}).descriptionForLog(),
              "Name=(null),Game=(null),Opponent=(null),Date=(null)");
}

TEST(RecordsTreeCategory, EqualityAndHash) {
    auto fromJson = [](const char* t) { return TreeCategory::initWithJsonData(json(t)); };
    // Built from a name and a classification only, so it has no id; the first row of the table
    // relies on that.
    TreeCategory named = TreeCategory::initWithName("Practice", 5);
    // A text missing on one side is not compared, which is why the first and fourth rows are
    // equal. When both sides have an id, as with c7 and c8, differing ids make them unequal even
    // though name and classification agree.
    struct Case {
        TreeCategory a, b;
        bool equal;
    } cases[] = {
        {named, fromJson(R"({"name":"Practice","categoryId":"c7","classification":5})"), true},  // id does not count
        {fromJson(R"({"name":"Practice","categoryId":"c7","classification":5})"),
         fromJson(R"({"name":"Practice","categoryId":"c8","classification":5})"), false},
        {named, TreeCategory::initWithName("Practice", 6), false},  // classifications differ
        {fromJson(R"({"categoryId":"c7","classification":5})"),
         fromJson(R"({"name":"X","categoryId":"c7","classification":5})"), true},
        {named, TreeCategory::initWithName("Clinic", 5), false},
        {TreeCategory(), TreeCategory(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.descriptionForLog() << " vs " << c.b.descriptionForLog();
        // Compared both ways round, because a text may be missing on either the left or the right
        // side.
        EXPECT_EQ(c.b == c.a, c.equal);
    }

    // (hash(name) + hash(id)) * 31 + classification + 961, wrapping in 64 bits; a missing text hashes to 0.
    EXPECT_EQ(TreeCategory().hash(), 961u);
    uint64_t h = std::hash<std::string>{}("Practice");
    EXPECT_EQ(named.hash(), h * 31u + 5u + 961u);
    TreeCategory full = fromJson(R"({"name":"Practice","categoryId":"c7","classification":5})");
    EXPECT_EQ(full.hash(), (h + std::hash<std::string>{}("c7")) * 31u + 5u + 961u);
    EXPECT_EQ(full.descriptionForLog(), "Name=Practice,Category=c7,Classification5");
}

TEST(RecordsTreeCategory, DescriptionsOfClassifications) {
    // Codes without a text, such as 3, 7 and 0, give an empty optional and not an empty string.
    std::pair<uint32_t, std::optional<std::string>> cases[] = {
        {2, "Clinic"}, {4, "Game Footage"}, {5, "Practice"},   {6, "Opponent Scout"}, {8, "End of Season"},
        {9, "Misc"},   {3, std::nullopt},   {7, std::nullopt}, {0, std::nullopt},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(TreeCategory::getCategoryDescription(code), name) << code;
}

TEST(RecordsGroup, FromJsonAndLocal) {
    Group g = Group::initWithJsonData(json(R"({"name":"Coaches","groupId":"g5"})"));
    EXPECT_EQ(g.groupId(), "g5");
    Group local = Group::initWithName("Nobody");
    EXPECT_EQ(local.name(), "Nobody");
    EXPECT_FALSE(local.groupId());
}

// The scan has to go through every entry and every role: in the first case Coach is the second
// role of the second entry. Administrator counts as a coach as well.
TEST(RecordsUserDto, CoachRoleScan) {
    struct Case {
        const char* json;
        bool coach;
    } cases[] = {
        {R"({"token":"t","userId":"u","teamRoles":[{"roles":["Player"]},{"roles":["Fan","Coach"]}]})", true},
        {R"({"teamRoles":[{"roles":["Administrator"]}]})", true},
        {R"({"teamRoles":[{"roles":["coach","Assistant Coach","Viewer"]}]})", false},  // exact and case-sensitive
        {R"({"token":"t"})", false},                                                   // no "teamRoles"
        {R"({"teamRoles":[]})", false},
        {R"({"teamRoles":[{"roles":"Coach"},{"noRoles":1},"Coach"]})", false},  // wrong shapes are skipped
    };
    for (const auto& c : cases) EXPECT_EQ(UserDto::initWithDictionary(json(c.json)).isCoach(), c.coach) << c.json;
    UserDto u = UserDto::initWithDictionary(json(R"({"token":"tok","userId":42})"));
    EXPECT_EQ(u.token(), "tok");
    // The id came as the number 42 and is kept as text.
    EXPECT_EQ(u.userId(), "42");
}
