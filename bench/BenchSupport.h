#pragma once
// Set-up shared by the benchmarks that run the application's own chain in a scratch folder.
// Main thread only, like the preferences and the shared store they touch.
#include <filesystem>

namespace korvel::bench {

// Points the XDG data, config and state folders at `root` and loads the standard preferences
// from there.
void pointDataFoldersAt(const std::filesystem::path& root);

// Empties the application folder and installs a new shared project store in it.
void openFreshProjectStore();

}  // namespace korvel::bench
