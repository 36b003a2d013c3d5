/*
 * Turns seconds into text, cutting fractions and dropping the seconds once there is a full hour:
 * 3725 gives "1 Hours 2 Minutes".
 */
#include "Utils/Duration.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace korvel {

std::string Duration::durationString(double d) {
    // Converting NaN or infinity to an integer is undefined, so both count as 0.
    if (!std::isfinite(d)) d = 0;
    const int64_t t = int64_t(d);
    const int64_t h = int64_t(d / 3600);
    const int64_t r = t % 3600;
    const int64_t m = r / 60;
    const int64_t s = t % 60;
    if (h >= 1) return fmt::format("{} Hours {} Minutes", h, m);
    if (r < 60) return fmt::format("{} Seconds", s);
    return fmt::format("{} Minutes {} Seconds", m, s);
}

}  // namespace korvel
