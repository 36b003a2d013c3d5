#pragma once
// Path text operations of the readers, on the last component only.
#include <string>

namespace korvel {

namespace pathtext {

// The text after the last "." of the last component; empty when it has none.
std::string extension(const std::string& path);
// path without ".extension" (unchanged when the last component has none).
std::string deletingExtension(const std::string& path);

}  // namespace pathtext

}  // namespace korvel
