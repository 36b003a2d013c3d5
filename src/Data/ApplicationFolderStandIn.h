#pragma once
// Stand-in for the application folder helpers until the shared ones are in the tree:
// the data folder and the checked recursive delete the store needs.
#include <filesystem>
#include <string>

namespace store_stand_in {
std::filesystem::path applicationFilesDirectory();
bool removeInsideApplicationFolder(const std::filesystem::path& path, std::string* error = nullptr);
}  // namespace store_stand_in
