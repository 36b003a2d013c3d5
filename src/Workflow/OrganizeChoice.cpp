/*
 * Turns the coach's choices into decisions, with no state beyond one constant table. rulesFor maps
 * a category to flags and a kind of game search, and sameDayGame and futureGame search a list of
 * games, giving an index or none. The naming functions combine the choice with a NamingContext,
 * whose callback formats the dates. canGoNext tests the finished choice, while categorySourceOf
 * and storageVerdict answer questions about publishing it. Calendar days and season years go
 * through localParts, so they depend on the local time zone.
 */
#include "Workflow/OrganizeChoice.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace korvel {

namespace {

// localtime_r fills the caller's own buffer, where localtime would share one between threads.
std::tm localParts(const Date& date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    localtime_r(&t, &parts);
    return parts;
}

int64_t secondsSince1970(const std::optional<Date>& date) {
    if (!date) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
}

}  // namespace

// The index is checked on each call because it is stored apart from the team. The pointer leads
// into the team's own list, so it must not be kept across a change to that list.
const Season* OrganizeChoice::season() const {
    if (!team || !seasonIndex || *seasonIndex >= team->seasons().size()) return nullptr;
    return &team->seasons()[*seasonIndex];
}

// Shares the bounds checks of the const overload. Casting const away is allowed because team
// points to a non-const Team.
Season* OrganizeChoice::season() { return const_cast<Season*>(std::as_const(*this).season()); }

namespace OrganizeChoiceRules {

const std::vector<TreeCategory>& fixedCategories() {
    // Built once, on the first call. The order matters: rowOfClassification returns positions in
    // this list as table rows.
    static const std::vector<TreeCategory> categories{
        TreeCategory::initWithName("Game Footage", Classification::GameFootage),
        TreeCategory::initWithName("Opponent Scout", Classification::OpponentScout),
        TreeCategory::initWithName("Practice", Classification::Practice),
        TreeCategory::initWithName("Clinic", Classification::Clinic),
        TreeCategory::initWithName("End of Season", Classification::EndOfSeason),
        TreeCategory::initWithName("Misc", Classification::Misc),
    };
    return categories;
}

std::optional<size_t> rowOfClassification(uint32_t classification) {
    const auto& c = fixedCategories();
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].classification() == classification) return i;
    return std::nullopt;
}

bool isGameClassification(uint32_t c) {
    return c == Classification::GameFootage || c == Classification::Practice || c == Classification::OpponentScout;
}

CategoryRules rulesFor(const std::optional<TreeCategory>& category) {
    CategoryRules rules;
    if (!category) {
        // Nothing chosen yet: the recording day may still choose Game Footage.
        rules.clearsGame = true;
        // A search is set although clearsGame is true, so a caller has to clear the old game
        // before it searches, or it would drop the game just found.
        rules.gameSearch = GameSearch::SameDayOrFuture;
        return rules;
    }
    const uint32_t c = category->classification();
    rules.isGameCategory = isGameClassification(c);
    rules.isPlaylistEditable = c != Classification::GameFootage;
    rules.listsCampGames = c == Classification::Practice;
    rules.clearsGame = !rules.isGameCategory;
    if (c == Classification::GameFootage)
        rules.gameSearch = GameSearch::SameDay;
    else if (c == Classification::Practice || c == Classification::OpponentScout)
        rules.gameSearch = GameSearch::Future;
    return rules;
}

// In local time, 15 March 2024 has month 3 and gives 2023, while 1 July 2024 has month 7 and gives
// 2024.
int seasonYearOf(const Date& recordingDate) {
    std::tm parts = localParts(recordingDate);
    int year = parts.tm_year + 1900;
    int month = parts.tm_mon + 1;
    return month < 7 ? year - 1 : year;
}

std::optional<size_t> seasonOfRecording(const std::vector<Season>& seasons, const std::optional<Date>& recorded) {
    if (!recorded) return std::nullopt;
    const int year = seasonYearOf(*recorded);
    for (size_t i = 0; i < seasons.size(); ++i)
        if (int64_t(seasons[i].year()) == year) return i;
    return std::nullopt;
}

// Compares calendar fields, not elapsed time: a game at 23:00 does not match a recording made at
// 01:00 the next day, though they are two hours apart.
std::optional<size_t> sameDayGame(const std::vector<Game>& games, const Date& recorded) {
    const std::tm day = localParts(recorded);
    for (size_t i = 0; i < games.size(); ++i) {
        const auto& gameDate = games[i].date();
        if (!gameDate) continue;
        const std::tm g = localParts(*gameDate);
        if (g.tm_year == day.tm_year && g.tm_mon == day.tm_mon && g.tm_mday == day.tm_mday) return i;
    }
    return std::nullopt;
}

// One pass that keeps the earliest date so far, so the list need not be sorted. With a recording
// at second 1000 and games at 900, 3000 and 2000, the first is skipped, the second becomes best
// and the third replaces it: index 2. On equal dates the first game stays.
std::optional<size_t> futureGame(const std::vector<Game>& games, const Date& recorded) {
    const int64_t after = secondsSince1970(recorded);
    std::optional<size_t> best;
    for (size_t i = 0; i < games.size(); ++i) {
        const int64_t t = secondsSince1970(games[i].date());
        if (t <= after) continue;
        if (!best || t < secondsSince1970(games[*best].date())) best = i;
    }
    return best;
}

bool isGameListed(const Game& game, const std::optional<TreeCategory>& category) {
    return rulesFor(category).listsCampGames || game.categories().empty();
}

// Positions in this filtered copy can differ from those in the full list, so an index from one
// must not be used in the other.
std::vector<Game> listedGames(const std::vector<Game>& games, const std::optional<TreeCategory>& category) {
    std::vector<Game> out;
    for (const Game& g : games)
        if (isGameListed(g, category)) out.push_back(g);
    return out;
}

// Walks the UTF-8 text one character at a time and stops before the one that would pass the limit.
// An "a" followed by an emoji weighs 1 + 2 units: a limit of 2 gives "a", a limit of 3 gives both,
// which is 5 bytes.
std::string cutToUtf16Units(const std::string& text, size_t units) {
    size_t count = 0, i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length in bytes. A byte that cannot lead a character
        // counts as one, so the loop still moves on.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        size_t weight = len == 4 ? 2 : 1;  // outside the basic plane: a surrogate pair
        if (count + weight > units) break;
        count += weight;
        // A character cut off at the end of the text would carry i past the end without the min.
        i = std::min(text.size(), i + len);
    }
    return text.substr(0, i);
}

std::optional<std::string> cutPlaylistName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    return cutToUtf16Units(*name, kPlaylistNameLimit);
}

// A game-footage name needs a game; without one (while the schedule loads, or when no game
// matches) there is no name yet.
std::optional<std::string> gameFootagePlaylistName(const OrganizeChoice& choice, const NamingContext& context) {
    if (!choice.game || !choice.team) return std::nullopt;
    // Only the opponent is shortened here. The 50-unit limit on the whole name is applied
    // separately, by cutPlaylistName.
    std::string name = choice.team->school().abbreviatedName().value_or("") + " vs " +
                       cutToUtf16Units(choice.game->opponent().value_or(""), kOpponentLimit);
    if (choice.game->date()) name += " " + context.shortDate(*choice.game->date());
    return name;
}

std::optional<std::string> defaultPlaylistName(const OrganizeChoice& choice, const NamingContext& context) {
    const uint32_t c = choice.classification();
    if (c == Classification::OpponentScout) {
        std::string name = choice.game
                               ? "TEAM1 v " + cutToUtf16Units(choice.game->opponent().value_or(""), kOpponentLimit)
                               : std::string("TEAM1 v TEAM2");
        // The date is the recording's, not the game's as in gameFootagePlaylistName.
        if (context.recorded) name += " " + context.shortDate(*context.recorded);
        return name;
    }
    if (c == Classification::Practice)
        return context.shortDate(context.recorded ? *context.recorded : context.now) + " Practice";
    return std::nullopt;
}

std::optional<std::string> playlistNameForCategory(const OrganizeChoice& choice, const NamingContext& context) {
    if (choice.classification() == Classification::GameFootage) return gameFootagePlaylistName(choice, context);
    return defaultPlaylistName(choice, context);
}

std::optional<std::string> playlistNameForGame(const OrganizeChoice& choice, const NamingContext& context) {
    // Under Practice or Opponent Scout a chosen game switches the name to the "vs" form, whereas
    // playlistNameForCategory would give the default name for the same choice.
    const bool gameCategory = choice.category && isGameClassification(choice.classification());
    if (choice.classification() == Classification::GameFootage || (choice.game && gameCategory))
        return gameFootagePlaylistName(choice, context);
    return defaultPlaylistName(choice, context);
}

bool isBlankPlaylistName(const std::optional<std::string>& name) {
    // all_of is true for an empty range, so an empty name is blank too.
    return !name || std::all_of(name->begin(), name->end(), [](unsigned char c) { return std::isspace(c); });
}

bool canGoNext(const OrganizeChoice& choice) {
    if (!choice.team || choice.team->isBasketballV2Team() || !choice.category) return false;
    // A camp game's playlist goes into the camp's category: without a camp row there is no
    // category id to file it under, whatever the category.
    if (choice.isCampGameSelected()) return choice.camp.has_value();
    if (isGameClassification(choice.classification())) return choice.game.has_value();
    // Reached only by categories not tied to a game, since the others have returned above; for
    // those the season and the name do not hold Next back.
    return choice.season() != nullptr && !isBlankPlaylistName(choice.playlistName);
}

CategorySource categorySourceOf(const OrganizeChoice& choice) {
    if (!choice.game) return CategorySource::TeamLibrary;
    return choice.isCampGameSelected() ? CategorySource::Camp : CategorySource::GameLibrary;
}

std::optional<std::string> categoryIdIn(const std::vector<TreeCategory>& categories, uint32_t classification) {
    for (const auto& c : categories)
        if (c.classification() == classification) return c.categoryId();
    return std::nullopt;
}

size_t preferredGroup(const std::vector<Group>& groups, const std::optional<std::string>& lastGroup) {
    // Testing lastGroup first keeps a group without an id from matching when nothing is stored.
    for (size_t i = 0; i < groups.size(); ++i)
        if (lastGroup && groups[i].groupId() == lastGroup) return i;
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& name = groups[i].name();
        if (name == "All Coaches" || name == "Coaches") return i;
    }
    // Also the result for an empty list, so check for groups before using it as an index.
    return 0;
}

// The order of the tests decides. With 100 available, 90 used and an upload of 5 fits, an upload
// of 10 reaches 100 exactly and goes over, and 100 already used is out of space whatever the
// upload.
StorageVerdict storageVerdict(double current, double available, double uploadSeconds, uint32_t classification) {
    if (available <= 0 || classification == Classification::GameFootage) return StorageVerdict::Unchecked;
    if (current >= available) return StorageVerdict::OutOfSpace;
    if (current + uploadSeconds >= available) return StorageVerdict::WillGoOver;
    return StorageVerdict::Fits;
}

std::optional<std::string> seasonNameOf(const Season* season) {
    if (!season || !season->name()) return std::nullopt;
    std::string n = *season->name();
    const std::string suffix = " Season";
    // Each round shortens the name, so the loop ends. "Fall Season 2024" becomes "Fall 2024".
    for (size_t at; (at = n.find(suffix)) != std::string::npos;) n.erase(at, suffix.size());
    return n;
}

}  // namespace OrganizeChoiceRules

}  // namespace korvel
