#pragma once
// Dates of the organise tests: local times as the service writes them and the clips carry
// them, and a fixed short date style ("dd.mm.yy") in place of the user's.
#include <chrono>
#include <ctime>
#include <string>

namespace korvel::testing {

inline std::chrono::system_clock::time_point localDate(int year, int month, int day, int hour = 12, int minute = 0,
                                                       int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

inline std::string shortTestDate(const std::chrono::system_clock::time_point& d) {
    std::time_t t = std::chrono::system_clock::to_time_t(d);
    std::tm parts{};
    localtime_r(&t, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%d.%m.%y", &parts);
    return text;
}

}  // namespace korvel::testing
