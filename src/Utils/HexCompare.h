#pragma once
// File-name helpers: the ordering of camera recordings by their hexadecimal counters, the
// GUID file-name test, random alphanumeric text and wide-string decoding.
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

enum ComparisonResult : int { OrderedAscending = -1, OrderedSame = 0, OrderedDescending = 1 };

namespace HexCompare {

// True when the whole name is a GUID (optionally in braces) followed by a dot and an
// extension, e.g. "{0A1B2C3D-...}.mov".
bool isGuid(std::string_view name);

// Orders two file names: two GUID names are the same; names of the form
// <shortest prefix><hexadecimal digits>.<extension> compare by prefix and then by the
// value of the digits; anything else compares as plain text.
ComparisonResult compareHexFilename(std::string_view self, std::string_view other);

// length characters, each drawn from 0-9, a-z and A-Z with the system's cryptographic
// random source; 0 or less gives the empty string.
std::string randomAlphanumericStringOfLength(long length);

// UTF-8 text from zero-terminated UTF-32 code units (the terminator is not included);
// units that are no Unicode scalar value become U+FFFD.
std::string stringWithWCharString(const uint32_t* units);
std::string stringWithWCharString(const wchar_t* units);

}  // namespace HexCompare

}  // namespace korvel
