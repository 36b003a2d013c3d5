#pragma once
// Dates of the video readers, built from the fields a file or a library text gives, in
// the user's time zone (the TZ of the process).
#include <chrono>
#include <optional>

namespace korvel {

namespace localdate {

using Date = std::chrono::system_clock::time_point;

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The date of the fields in the local time zone; fields out of range roll over into the
// next unit as a calendar does (month 13 is January of the next year). Nothing when the
// result is beyond what the clock can hold.
std::optional<Date> make(const Fields& fields);
// The local calendar fields of a date.
std::optional<Fields> fieldsOf(Date date);
// The fields name a real calendar day and time (no roll-over needed).
bool inRange(const Fields& fields);
// seconds as a clock duration, held to what the clock can add without overflow.
std::chrono::system_clock::duration clampedSeconds(double seconds);

}  // namespace localdate

}  // namespace korvel
