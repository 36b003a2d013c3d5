#pragma once
// The calendar day of a date.
#include <chrono>

namespace korvel {

namespace Comparison {
// The first instant of the same calendar day in the local time zone: midnight, or on a day
// whose midnight is skipped by a daylight-saving change, the first time that exists.
std::chrono::system_clock::time_point dateWithNoTime(std::chrono::system_clock::time_point date);
}  // namespace Comparison

}  // namespace korvel
