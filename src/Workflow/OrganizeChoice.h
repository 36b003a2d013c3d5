#pragma once
// The organise screen's rules as pure functions of the service's records and the coach's
// choices: the fixed categories and what each one decides, the season of a recording date,
// the game chosen from the recording day, the playlist names and whether Next is enabled.
//
// Nothing here talks to the service, the store or a screen; the organise screen's controller
// and the developer probe drive these through that controller, and the tests call them
// directly.
//
// Thread-safety: the functions are pure (the local time zone is read, never written) and may
// be called on any thread; an OrganizeChoice is a plain value, guarded by whoever holds it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServiceRecords/Game.h"
#include "ServiceRecords/Group.h"
#include "ServiceRecords/Team.h"
#include "ServiceRecords/TreeCategory.h"

namespace korvel {

using Date = std::chrono::system_clock::time_point;

// The classifications of the library's categories.
namespace Classification {
inline constexpr uint32_t Clinic = 2;
inline constexpr uint32_t GameFootage = 4;
inline constexpr uint32_t Practice = 5;
inline constexpr uint32_t OpponentScout = 6;
inline constexpr uint32_t EndOfSeason = 8;
inline constexpr uint32_t Misc = 9;
}  // namespace Classification

// The coach's choices on the organise screen. The team is shared with the screen's team list
// (its seasons carry the schedules read so far); the season is an index into its seasons.
struct OrganizeChoice {
    std::shared_ptr<Team> team;
    std::optional<size_t> seasonIndex;
    std::optional<Group> group;
    std::optional<TreeCategory> category;
    std::optional<Game> game;
    std::optional<TreeCategory> camp;  // one of the game's categories, for a camp game
    std::optional<std::string> playlistName;

    // The season at seasonIndex, or none when there is no team or the index is past its seasons.
    const Season* season() const;
    Season* season();
    // The classification of the category, 0 without one.
    uint32_t classification() const { return category ? category->classification() : 0; }
    // A game with categories of its own is a camp: its category comes from a camp row.
    bool isCampGameSelected() const { return game && !game->categories().empty(); }
};

// How the recording date picks a game when a category is chosen or the schedule arrives.
enum class GameSearch {
    None,             // the category is not tied to a game
    SameDay,          // the first game on the recording day
    Future,           // the earliest game after the recording time
    SameDayOrFuture,  // no category yet: a game on the day (which then picks Game Footage), else a later one
};

// What choosing a category (or none) decides.
struct CategoryRules {
    bool isGameCategory = false;     // tied to a schedule entry: Next needs a game
    bool isPlaylistEditable = true;  // the coach may type the name
    bool listsCampGames = false;     // the game list shows games with categories too
    bool clearsGame = false;         // a non-game category (or none): no game, the first season row
    GameSearch gameSearch = GameSearch::None;
};

namespace OrganizeChoiceRules {

inline constexpr size_t kPlaylistNameLimit = 50;  // UTF-16 units
inline constexpr size_t kOpponentLimit = 20;      // UTF-16 units of the opponent in a name
// The game name of a playlist that belongs to no game, and the library entry of such playlists.
inline constexpr const char* kOtherItems = "Other Items";

// The category table's rows, in order: Game Footage, Opponent Scout, Practice, Clinic,
// End of Season, Misc (local categories, without service ids).
const std::vector<TreeCategory>& fixedCategories();
// The row of the first fixed category of the classification; none for another number.
std::optional<size_t> rowOfClassification(uint32_t classification);

// Game Footage, Opponent Scout and Practice are tied to a game.
bool isGameClassification(uint32_t classification);
CategoryRules rulesFor(const std::optional<TreeCategory>& category);

// The season year of a recording date in the local time zone: the year, less one from
// January to June.
int seasonYearOf(const Date& recordingDate);
// The first of the seasons whose year is the recording's season year; none without a date
// or without such a season.
std::optional<size_t> seasonOfRecording(const std::vector<Season>& seasons, const std::optional<Date>& recorded);

// The first game of the list on the recording's calendar day (local time); games without a
// date are skipped.
std::optional<size_t> sameDayGame(const std::vector<Game>& games, const Date& recorded);
// The game with the earliest date strictly later than the recording, to the second (a game
// later the same day counts; a game without a date counts as 1970).
std::optional<size_t> futureGame(const std::vector<Game>& games, const Date& recorded);
// Whether the game list shows the game under the category's filter.
bool isGameListed(const Game& game, const std::optional<TreeCategory>& category);
// The games the list shows, in the season's order.
std::vector<Game> listedGames(const std::vector<Game>& games, const std::optional<TreeCategory>& category);

// At most `units` UTF-16 units of the text; a character is never cut in half.
std::string cutToUtf16Units(const std::string& text, size_t units);
// A playlist name as it is kept: at most 50 UTF-16 units; none stays none.
std::optional<std::string> cutPlaylistName(const std::optional<std::string>& name);

// What a generated name is made of besides the choice.
struct NamingContext {
    std::optional<Date> recorded;                       // the first clip's recording date
    Date now;                                           // Practice names without a recording date
    std::function<std::string(const Date&)> shortDate;  // the user's short date style, no time
};
// "<school abbreviation> vs <opponent, 20 units>" and the game's short date when it has one;
// none without a team or a game.
std::optional<std::string> gameFootagePlaylistName(const OrganizeChoice& choice, const NamingContext& context);
// The Opponent Scout ("TEAM1 v ...") and Practice ("<date> Practice") names; none otherwise.
std::optional<std::string> defaultPlaylistName(const OrganizeChoice& choice, const NamingContext& context);
// The name made when a category is chosen: the game-footage name under Game Footage, else
// the default name.
std::optional<std::string> playlistNameForCategory(const OrganizeChoice& choice, const NamingContext& context);
// The name made when a game is chosen: the "vs" name under Game Footage and, with a game,
// under the other game categories; else the default name.
std::optional<std::string> playlistNameForGame(const OrganizeChoice& choice, const NamingContext& context);

// A name of nothing but white space is no name: nothing is published under it.
bool isBlankPlaylistName(const std::optional<std::string>& name);
// Next is enabled for a supported team (not blocked by its feature privilege) with a
// category and then: a camp for a camp game (under any category); else a game under a game
// category; else a season and a playlist name that is not blank.
bool canGoNext(const OrganizeChoice& choice);

// Where Next finds the playlist's category id.
enum class CategorySource {
    Camp,         // the chosen camp's id (none when no camp row was chosen)
    GameLibrary,  // the game's categories on the service
    TeamLibrary,  // the "Other Items" entry of the team's library for the season
};
CategorySource categorySourceOf(const OrganizeChoice& choice);
// The id of the first category of the list with the chosen category's classification.
std::optional<std::string> categoryIdIn(const std::vector<TreeCategory>& categories, uint32_t classification);

// The share group chosen when the team's groups arrive ("Nobody" first): the first whose id
// is the stored last group, else the first named "All Coaches" or "Coaches", else "Nobody".
size_t preferredGroup(const std::vector<Group>& groups, const std::optional<std::string>& lastGroup);

// What the team's storage figures (seconds used and available) say about this upload.
enum class StorageVerdict {
    Unchecked,   // no limit, or game footage, which skips the figures
    OutOfSpace,  // already at or over the limit: ask again until there is room
    WillGoOver,  // this upload takes the team over: the coach authorises it
    Fits,
};
StorageVerdict storageVerdict(double current, double available, double uploadSeconds, uint32_t classification);

// The season's name as the settings keep it: every " Season" removed.
std::optional<std::string> seasonNameOf(const Season* season);

}  // namespace OrganizeChoiceRules

}  // namespace korvel
