#pragma once
// Lenient reads of the service's JSON records: a key that is missing, or holds a value
// of an unexpected type, reads as empty, false or 0 instead of failing.
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Value.h"

namespace korvel {

namespace jsonread {

// A text as sent; a number is kept as its decimal text.
std::optional<std::string> text(const Dict& d, const std::string& key);
bool flag(const Dict& d, const std::string& key);
uint32_t unsigned32(const Dict& d, const std::string& key);
// The dictionary under key, or an empty one.
const Dict& object(const Dict& d, const std::string& key);
// The array under key, or an empty one.
const Array& array(const Dict& d, const std::string& key);
// "(null)" for none, as a log line prints a missing text.
inline std::string orNull(const std::optional<std::string>& s) { return s ? *s : "(null)"; }

}  // namespace jsonread

}  // namespace korvel
