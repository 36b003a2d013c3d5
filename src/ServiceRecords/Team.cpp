/*
 * Builds a team with its school and seasons from nested service dictionaries, and formats teams
 * and seasons as text. The team's reader hands each nested dictionary to the reader of its own
 * type, then filters and sorts the seasons. Missing texts stay empty in the records and print as
 * "(null)".
 */
#include "ServiceRecords/Team.h"

#include <algorithm>

#include <fmt/format.h>

#include "ServiceRecords/JsonRead.h"

namespace korvel {

using jsonread::orNull;

School School::initWithJsonData(const Dict& json) {
    School s;
    s.name_ = jsonread::text(json, "name");
    s.abbreviatedName_ = jsonread::text(json, "abbreviatedName");
    s.schoolId_ = jsonread::text(json, "schoolId");
    return s;
}

Season Season::initWithJsonData(const Dict& json) {
    Season s;
    s.name_ = jsonread::text(json, "name");
    s.seasonId_ = jsonread::text(json, "seasonId");
    s.isCurrentSeason_ = jsonread::flag(json, "isCurrentSeason");
    s.year_ = jsonread::unsigned32(json, "year");
    return s;
}

std::string Season::description() const {
    // The signed cast prints a year above 2147483647 as negative: 4294967295 appears as -1.
    return fmt::format("Name={},Season={},Year={},isCurrentSeason={}", orNull(name_), orNull(seasonId_), int32_t(year_),
                       isCurrentSeason_ ? 1 : 0);
}

Team Team::initWithJsonData(const Dict& json) {
    Team t;
    t.name_ = jsonread::text(json, "name");
    t.teamId_ = jsonread::text(json, "teamId");
    t.sportId_ = jsonread::text(json, "sportId");
    // Must be read before the seasons, since the loop below filters by it.
    t.isExchangeOnly_ = jsonread::flag(json, "isExchangeOnly");
    // A missing school gives a School with its texts unset, so the descriptions can read it
    // without a check.
    t.school_ = School::initWithJsonData(jsonread::object(json, "school"));
    for (const Value& v : jsonread::array(json, "seasons")) {
        const Dict* d = v.asDict();
        if (!d) continue;
        Season s = Season::initWithJsonData(*d);
        // An exchange-only team keeps just its current seasons; other teams keep them all.
        if (t.isExchangeOnly_ && !s.isCurrentSeason()) continue;
        t.seasons_.push_back(std::move(s));
    }
    // Plain byte-wise comparison of the names, descending; a season without a name sorts last.
    std::stable_sort(t.seasons_.begin(), t.seasons_.end(),
                     [](const Season& a, const Season& b) { return a.name().value_or("") > b.name().value_or(""); });
    // Seasons with equal names are still in the service's order, as the sort is stable. Names
    // compare as text: "2024" precedes "2023", but "9" precedes "10".
    return t;
}

std::string Team::description() const {
    return fmt::format("{} - {}", orNull(school_.abbreviatedName()), orNull(name_));
}

std::string Team::descriptionForLog() const {
    return fmt::format("Name={},Team={},Sport={},School={}", orNull(name_), orNull(teamId_), orNull(sportId_),
                       orNull(school_.schoolId()));
}

}  // namespace korvel
