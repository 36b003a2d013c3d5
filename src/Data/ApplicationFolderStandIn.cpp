/*
 * Finds the per-user data folder and deletes trees inside it; the delete refuses bad paths, links
 * and anything outside that folder before removing a thing.
 */
#include "Data/ApplicationFolderStandIn.h"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace store_stand_in {
fs::path applicationFilesDirectory() {
    const char* data = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // A relative XDG_DATA_HOME is ignored; with HOME=/home/ann the result is then
    // /home/ann/.local/share/Korvel Velmoor.
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/") / ".local" / "share";
    }
    return base / "Korvel Velmoor";
}

bool removeInsideApplicationFolder(const fs::path& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::error_code ec;
    // Refuses "/a/../b", so the folders walked below are exactly the ones the path names.
    if (!path.is_absolute() || path.lexically_normal() != path) return fail("not an absolute normal path");
    fs::path root = fs::weakly_canonical(applicationFilesDirectory(), ec);
    if (ec) return fail("no application folder");
    // Every folder on the way must be a real folder, not a link.
    fs::path walk;
    for (auto& part : path) {
        walk /= part;
        if (fs::is_symlink(fs::symlink_status(walk, ec))) return fail("passes through a symbolic link");
    }
    // Nothing at the path counts as already deleted.
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    auto rel = canonical.lexically_relative(root);
    // The root itself gives "." and a sibling "../x"; both are refused.
    if (rel.empty() || rel == "." || *rel.begin() == "..") return fail("not inside the application folder");
    fs::remove_all(canonical, ec);
    if (ec) return fail(ec.message());
    return true;
}
}  // namespace store_stand_in
