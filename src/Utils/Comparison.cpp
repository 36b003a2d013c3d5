#include "Utils/Comparison.h"

#include <ctime>

namespace korvel {

namespace {

struct Day {
    int year, month, day;
    bool operator==(const Day&) const = default;
    bool operator<(const Day& o) const {
        if (year != o.year) return year < o.year;
        if (month != o.month) return month < o.month;
        return day < o.day;
    }
};

Day localDay(time_t t) {
    tm parts{};
    localtime_r(&t, &parts);
    return {parts.tm_year, parts.tm_mon, parts.tm_mday};
}

}  // namespace

std::chrono::system_clock::time_point Comparison::dateWithNoTime(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    const time_t t = system_clock::to_time_t(floor<seconds>(date));
    tzset();
    tm parts{};
    localtime_r(&t, &parts);
    const Day target{parts.tm_year, parts.tm_mon, parts.tm_mday};
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    parts.tm_isdst = -1;  // let the zone's rules decide, so a change since midnight counts
    time_t midnight = mktime(&parts);
    if (midnight == time_t(-1)) return date;
    // Where midnight does not exist, mktime may land before or after the gap; settle on the
    // first second that lies in the target day.
    time_t low = midnight - 3 * 3600, high = midnight + 3 * 3600;
    if (localDay(midnight) == target && !(localDay(midnight - 1) == target)) return system_clock::from_time_t(midnight);
    if (high > t) high = t;
    while (localDay(low) == target) low -= 3600;
    // localDay(low) < target and localDay(high) == target
    while (high - low > 1) {
        time_t mid = low + (high - low) / 2;
        if (localDay(mid) < target)
            low = mid;
        else
            high = mid;
    }
    return system_clock::from_time_t(high);
}

}  // namespace korvel
