/*
 * Tries candidate paths for a program in a fixed order and returns the first one that passes the
 * file test. The short overload fills in the application's resources folder and the PATH variable.
 */
#include "Utils/ExecutableLookup.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <unistd.h>

#include "Utils/ApplicationHelper.h"

namespace korvel {

namespace fs = std::filesystem;

namespace ExecutableLookup {

namespace {
// Folders can carry execute permission too, hence the regular-file test; its error-code form keeps
// an unreadable path from throwing.
bool isExecutableFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::string find(const std::string& name, const std::string& resourcesDirectory, const char* searchPath) {
    if (!resourcesDirectory.empty()) {
        fs::path candidate = fs::path(resourcesDirectory) / name;
        if (isExecutableFile(candidate)) return fs::absolute(candidate).string();
    }
    std::string_view path = searchPath ? searchPath : "";
    while (!path.empty()) {
        size_t colon = path.find(':');
        std::string_view folder = path.substr(0, colon);
        // Takes the first entry off the list; without another colon the rest becomes empty and
        // this turn is the last.
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;
        fs::path candidate = fs::path(folder) / name;
        if (isExecutableFile(candidate)) return candidate.lexically_normal().string();
    }
    fs::path system = fs::path("/usr/bin") / name;
    if (isExecutableFile(system)) return system.string();
    return {};
}

std::string find(const std::string& name) {
    return find(name, ApplicationHelper::resourcesDirectory().string(), ::getenv("PATH"));
}

}  // namespace ExecutableLookup

}  // namespace korvel
