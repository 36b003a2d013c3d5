/*
 * Converts between calendar fields and clock time points through the C library's mktime and
 * localtime_r, so both directions follow the process's time zone. make lets mktime normalise
 * fields that are out of range, while inRange tests them without converting. make and
 * clampedSeconds share one bound in seconds, which keeps their results inside the clock's 64 bits.
 */
#include "VideoInfo/LocalDate.h"

#include <cmath>
#include <ctime>

namespace korvel {

namespace localdate {

namespace {
bool isLeap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(long y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}
// A bit more than 290 years either way of 1970 fits nanoseconds in 64 bits; stay well inside.
constexpr long long kMaxSeconds = 9'000'000'000LL;
}  // namespace

std::optional<Date> make(const Fields& f) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    // -1 has mktime work out whether summer time applies on that day; a fixed 0 would move summer
    // times by an hour.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return std::nullopt;
    if (t > kMaxSeconds || t < -kMaxSeconds) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(f.millisecond);
}

std::optional<Fields> fieldsOf(Date date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    Fields f;
    f.year = tm.tm_year + 1900;
    f.month = tm.tm_mon + 1;
    f.day = tm.tm_mday;
    f.hour = tm.tm_hour;
    f.minute = tm.tm_min;
    f.second = tm.tm_sec;
    return f;
}

bool inRange(const Fields& f) {
    // The month is tested before daysIn is called, because daysIn indexes its table with month -
    // 1.
    return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= daysIn(f.year, f.month) && f.hour >= 0 &&
           f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 && f.second <= 59 && f.millisecond >= 0 &&
           f.millisecond <= 999;
}

std::chrono::system_clock::duration clampedSeconds(double seconds) {
    // NaN and infinities give a zero duration. Finite values are clamped before the cast, since
    // converting a double too large for the integer type is undefined: 1e12 becomes 9e9.
    if (!std::isfinite(seconds)) return {};
    double s = std::fmax(-double(kMaxSeconds), std::fmin(double(kMaxSeconds), seconds));
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace localdate

}  // namespace korvel
