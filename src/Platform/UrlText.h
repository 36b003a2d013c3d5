#pragma once
// Text of URLs: one path segment percent-encoded, so that an id or a host name given as a
// segment can never add a segment, a query or a fragment.
#include <string>

namespace korvel {

// Everything but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex digits).
std::string percentEncodePathSegment(const std::string& text);

}  // namespace korvel
