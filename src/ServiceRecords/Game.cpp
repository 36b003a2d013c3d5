/*
 * Turns one JSON dictionary of the service into a game record and formats it for the log. Missing
 * or mistyped fields do not fail the read: they stay empty or false, and a date that does not
 * parse stays unset. The date text is read as local time but logged in UTC, so the logged hour can
 * differ from the one the service sent.
 */
#include "ServiceRecords/Game.h"

#include <ctime>

#include <fmt/format.h>

#include "ServiceRecords/JsonRead.h"

namespace korvel {

Game Game::initWithJsonData(const Dict& json) {
    Game g;
    g.name_ = jsonread::text(json, "name");
    g.gameId_ = jsonread::text(json, "gameId");
    g.opponent_ = jsonread::text(json, "opponent");
    g.isHome_ = jsonread::flag(json, "isHome");
    if (auto d = json["date"].asString()) g.date_ = parseServiceDate(*d);
    // Entries that are not dictionaries are skipped; the others keep the service's order.
    for (const Value& c : jsonread::array(json, "categories"))
        if (const Dict* cd = c.asDict()) g.categories_.push_back(TreeCategory::initWithJsonData(*cd));
    return g;
}

std::optional<Game::Date> Game::parseServiceDate(const std::string& s) {
    // Exactly "dddd-dd-ddTdd:dd:dd".
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    // sizeof counts the closing zero byte, so the required length is 19; a trailing "Z" or
    // fraction is refused.
    if (s.size() != sizeof(pattern) - 1) return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
        if (pattern[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i]) return std::nullopt;
    }
    // Relies on the pattern check above for digits: "2024-03-09T18:30:00" gives num(5, 2) = 3,
    // stored as month 2.
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // Negative lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    // mktime rewrites tm in place, so the requested fields are kept for the comparison after it.
    const std::tm asked = tm;
    // Month 00 becomes -1 and passes here; mktime turns it into December, so the month comparison
    // below refuses it.
    if (asked.tm_mon > 11 || asked.tm_mday < 1 || asked.tm_mday > 31 || asked.tm_hour > 23 || asked.tm_min > 59 ||
        asked.tm_sec > 59)
        return std::nullopt;
    std::time_t t = std::mktime(&tm);
    // -1 is mktime's error value but also the second before the epoch, hence the look at the date.
    if (t == std::time_t(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return std::nullopt;
    // mktime normalises a day that does not exist (30 February) into another month: refuse it.
    if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return std::nullopt;
    // A year the clock's ticks cannot hold (past 2262) would overflow in the conversion.
    using std::chrono::duration_cast;
    constexpr auto clockSeconds =
        duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
    if (t > clockSeconds || t < -clockSeconds) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

std::string Game::dateDescription(const Date& date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Game::descriptionForLog() const {
    return fmt::format("Name={},Game={},Opponent={},Date={}", jsonread::orNull(name_), jsonread::orNull(gameId_),
                       jsonread::orNull(opponent_), date_ ? dateDescription(*date_) : std::string("(null)"));
}

}  // namespace korvel
