/*
 * Finds files with given extensions below one folder of a volume and hands their paths to a
 * callback. searchVolume first resolves the starting folder through rootOn, then walks it depth
 * first with its own stack of open folder listings. Each entry passes the housekeeping, link and
 * type tests before its extension is compared. Unreadable entries are passed over, and the
 * completion callback follows the loop even when no starting folder was found.
 */
#include "VideoInfo/DriveSearchRule.h"

#include <filesystem>
#include <system_error>

namespace korvel {

namespace fs = std::filesystem;

namespace {

// Folds ASCII letters only, so the bytes of accented UTF-8 names stay as they are and must match
// exactly.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// ".Trash-1000" matches, while ".Trash-" without a number and ".Trash-old" do not.
bool isLinuxTrash(const std::string& name) {
    if (name == ".Trash") return true;
    if (!startsWith(name, ".Trash-") || name.size() == 7) return false;
    for (size_t i = 7; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Whether path equals folder or lies inside it (both canonical).
bool isInside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
        ++p;
    }
    return true;
}

}  // namespace

DriveSearchRule::DriveSearchRule(std::optional<std::string> basePath, std::vector<std::string> extensions,
                                 uint64_t driveType)
    : basePath_(std::move(basePath)), extensions_(std::move(extensions)), driveType_(driveType) {
    // Folded once here, so that matchesExtension only has to fold the file's own extension.
    for (const auto& e : extensions_) lowerExtensions_.push_back(lower(e));
}

bool DriveSearchRule::matchesExtension(const std::string& fileName) const {
    std::string ext = fs::path(fileName).extension().string();
    // Rejects names with no extension as well as "clip.", whose extension is a lone dot. A name
    // such as ".mts" also has none, as its leading dot marks a hidden file.
    if (ext.size() < 2) return false;
    ext = lower(ext.substr(1));
    for (const auto& e : lowerExtensions_)
        if (e == ext) return true;
    return false;
}

// Descends one component of the base path at a time. An exact name is tried first, which saves
// listing the folder and wins over a sibling differing only in case. Otherwise the first folder
// whose folded name agrees is taken: "PRIVATE" finds "private".
std::optional<std::string> DriveSearchRule::rootOn(const std::string& volumePath) const {
    fs::path root(volumePath);
    if (!basePath_) return root.string();
    std::error_code ec;
    for (const auto& part : fs::path(*basePath_)) {
        if (part.empty() || part == ".") continue;
        fs::path exact = root / part;
        if (fs::is_directory(fs::symlink_status(exact, ec))) {
            root = exact;
            continue;
        }
        std::optional<fs::path> found;
        std::string wanted = lower(part.string());
        fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code statEc;
            // symlink_status does not follow links, so a linked folder cannot serve as part of the
            // base path.
            if (lower(it->path().filename().string()) == wanted && fs::is_directory(it->symlink_status(statEc))) {
                found = it->path();
                break;
            }
        }
        if (!found) return std::nullopt;
        root = *found;
    }
    return root.string();
}

void DriveSearchRule::searchVolume(const std::string& volumePath, const MatchHandler& match,
                                   const ContinueHandler& shouldContinue, const std::function<void()>& completion) {
    canceled_.store(false);
    bool goOn = !canceled_.load();
    auto root = rootOn(volumePath);
    std::error_code ec;
    // Link targets are compared in canonical form, so the volume needs the same form; a mount path
    // that itself runs through a link would otherwise match none of them.
    fs::path volume = fs::weakly_canonical(fs::path(volumePath), ec);
    if (ec) volume = fs::path(volumePath);

    struct Frame {
        fs::directory_iterator it;
        // The folder's path below the starting folder, empty for that folder itself. An entry
        // "b.mts" in frame "A" becomes "A/b.mts".
        fs::path relative;
    };
    std::vector<Frame> stack;
    if (root) {
        fs::directory_iterator first(*root, fs::directory_options::skip_permission_denied, ec);
        if (!ec) stack.push_back({std::move(first), fs::path()});
    }
    const fs::directory_iterator end;
    while (goOn && !stack.empty()) {
        Frame& frame = stack.back();
        if (frame.it == end) {
            stack.pop_back();
            continue;
        }
        // Copied, because the iterator moves on before the entry is examined.
        fs::directory_entry entry = *frame.it;
        fs::path relative = frame.relative / entry.path().filename();
        bool atTop = frame.relative.empty();
        // Advancing here lets each continue below go on to the next entry, and finishes the work
        // on frame before push_back may move the stack's elements.
        frame.it.increment(ec);
        if (ec) frame.it = end;  // a folder that fails mid-listing yields what it gave

        // Leaves the loop only, so the completion still runs.
        if (shouldContinue && !(goOn = shouldContinue())) break;
        if (atTop) {
            // Deeper entries begin with their top-level folder's name, so the test is only
            // needed at the top.
            std::string name = relative.generic_string();
            if (startsWith(name, ".fseventsd") || startsWith(name, ".Spotlight-V100") || startsWith(name, ".Trashes"))
                continue;
            // Applies only when the whole volume is walked; a rule with a base folder keeps such
            // names.
            if (!basePath_ && isLinuxTrash(name)) continue;
        }

        // The entry's type comes from the folder listing where the file system gives it.
        bool isLink = entry.is_symlink(ec);
        if (ec) continue;
        if (isLink) {
            fs::file_status target = entry.status(ec);
            if (ec || !fs::is_regular_file(target)) continue;  // linked folders are not entered
            // Resolves the complete chain of links, so the test below judges where the file really
            // lies.
            fs::path resolved = fs::canonical(entry.path(), ec);
            if (ec || !isInside(resolved, volume)) continue;
        } else {
            bool isFolder = entry.is_directory(ec);
            if (ec) continue;
            if (isFolder) {
                fs::directory_iterator inner(entry.path(), fs::directory_options::skip_permission_denied, ec);
                if (!ec) stack.push_back({std::move(inner), relative});  // `frame` is not used past here
                continue;
            }
            bool isFile = entry.is_regular_file(ec);
            if (ec || !isFile) continue;
        }
        if (!matchesExtension(relative.filename().string())) continue;
        // For a linked file this reports the link's own path, not its target's.
        if (match) match((fs::path(*root) / relative).string());
        if (shouldContinue) goOn = shouldContinue();
    }
    if (completion) completion();
}

}  // namespace korvel
