#pragma once
// The duration text of a number of seconds: "2 Hours 2 Minutes", "1 Minutes 0 Seconds",
// "59 Seconds" (the words are always plural).
#include <string>

namespace korvel {

namespace Duration {
std::string durationString(double seconds);
}

}  // namespace korvel
