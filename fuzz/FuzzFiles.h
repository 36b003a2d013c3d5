#pragma once
// The parsers read files, so each fuzz input is written to a private folder in memory
// (/dev/shm when there is one) that lives as long as the process.
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel {

// The private folder, made on first use.
const std::string& fuzzFolder();
// Writes size bytes to name inside the folder; returns the path.
std::string fuzzWrite(const std::string& name, const uint8_t* data, size_t size);
void fuzzRemove(const std::string& name);

}  // namespace korvel
