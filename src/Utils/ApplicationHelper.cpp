#include "Utils/ApplicationHelper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "Platform/Log.h"
#include "Platform/UniqueFd.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are
// to be ignored), else the fallback below the home folder.
fs::path xdgBase(const char* variable, const char* fallbackBelowHome) {
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    return homeDirectory() / fallbackBelowHome;
}

std::string errnoText(int err) { return std::strerror(err); }

// The current errno as an error whose description names what failed on which entry.
Error systemError(const char* what, const char* name) {
    int err = errno;
    return Error(ErrorDomain::Posix, err, fmt::format("{} {}: {}", what, name, errnoText(err)));
}

// Removes the entry name inside the folder dirFd without following any link: a folder is
// emptied through descriptors opened with O_NOFOLLOW, so a link swapped in meanwhile is
// never entered.
std::optional<Error> removeEntryAt(int dirFd, const char* name) {
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return std::nullopt;
    if (errno != EISDIR && errno != EPERM) return systemError("cannot remove", name);
    UniqueFd child(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) return systemError("cannot open", name);
    DIR* dir = ::fdopendir(child.get());
    if (!dir) return systemError("cannot read", name);
    child.release();  // owned by dir now
    std::optional<Error> failure;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    for (const auto& n : names) {
        if ((failure = removeEntryAt(::dirfd(dir), n.c_str()))) break;
    }
    ::closedir(dir);
    if (failure) return failure;
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return systemError("cannot remove folder", name);
    return std::nullopt;
}

}  // namespace

fs::path ApplicationHelper::applicationFilesDirectory() {
    return xdgBase("XDG_DATA_HOME", ".local/share") / KORVEL_APP_NAME;
}

std::string ApplicationHelper::applicationFilesDirectoryString() { return applicationFilesDirectory().string(); }

fs::path ApplicationHelper::logsDirectory() { return xdgBase("XDG_STATE_HOME", ".local/state") / KORVEL_APP_NAME; }

fs::path ApplicationHelper::preferencesFile() {
    return xdgBase("XDG_CONFIG_HOME", ".config") / KORVEL_APP_NAME / "preferences.json";
}

fs::path ApplicationHelper::resourcesDirectory() {
    if (const char* value = std::getenv("KORVEL_RESOURCES"); value && *value) return value;
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return KORVEL_RESOURCES_DIR;
    return resourcesDirectoryForExecutable(executable);
}

fs::path ApplicationHelper::resourcesDirectoryForExecutable(const fs::path& executable) {
    // The install's data folder, named relative to its bin folder so that an install moved
    // to another prefix (cmake --install --prefix) still finds its own.
    const fs::path installed = (executable.parent_path() / KORVEL_INSTALL_RESOURCES_FROM_BIN).lexically_normal();
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
    return KORVEL_RESOURCES_DIR;
}

namespace {

// How far a path below the application folder could be followed without passing a link: the
// folder that holds its last part (opened with O_NOFOLLOW all the way), or missing when a
// folder on the way is not there.
struct WalkBelow {
    UniqueFd folder;
    std::string last;
    bool missing = false;
};

// Follows path from the application folder down to the folder holding its last part, refusing
// (with "Refused to <verb> ...", logged) every path that is not absolute and normal, not
// strictly inside the folder, or that passes through a symbolic link.
std::optional<Error> walkBelowApplicationFolder(const fs::path& path, const char* verb, WalkBelow& walk) {
    auto refuse = [&](const std::string& why) {
        std::string text = fmt::format("Refused to {} \"{}\": {}", verb, path.string(), why);
        KLOG_ERROR("{}", text);
        return Error(ApplicationHelperError::Domain, ApplicationHelperError::Refused, std::move(text),
                     Dict{{"Path", path.string()}});
    };

    if (!path.is_absolute()) return refuse("not an absolute path");
    for (const auto& part : path) {
        if (part == "." || part == "..") return refuse("the path holds . or ..");
    }
    if (path.lexically_normal() != path || !path.has_filename()) return refuse("not a normal path");

    std::error_code ec;
    const fs::path folder = ApplicationHelper::applicationFilesDirectory();
    const fs::path canonicalFolder = fs::canonical(folder, ec);
    if (ec) return refuse(fmt::format("the application folder is not there ({})", ec.message()));

    // The part of the path below the application folder, named either by its usual path or
    // by its canonical one.
    auto below = [&](const fs::path& root) -> std::optional<fs::path> {
        auto p = path.begin();
        for (auto r = root.begin(); r != root.end(); ++r, ++p) {
            if (r->empty()) continue;  // a trailing separator of root
            if (p == path.end() || *p != *r) return std::nullopt;
        }
        fs::path rest;
        for (; p != path.end(); ++p) rest /= *p;
        return rest;
    };
    std::optional<fs::path> rest = below(canonicalFolder);
    if (!rest) rest = below(folder.lexically_normal());
    if (!rest) return refuse("not inside the application folder");
    if (rest->empty()) return refuse("it is the application folder itself");

    walk.folder.reset(::open(canonicalFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (walk.folder.get() < 0) return refuse(fmt::format("cannot open the application folder: {}", errnoText(errno)));

    std::vector<fs::path> parts(rest->begin(), rest->end());
    walk.last = parts.back().string();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(walk.folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ENOENT) {
                walk.missing = true;
                return std::nullopt;
            }
            if (errno == ELOOP || errno == ENOTDIR) {
                struct stat st {};
                if (::fstatat(walk.folder.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    return refuse("the path passes through a symbolic link");
            }
            return refuse(fmt::format("cannot open {}: {}", parts[i].string(), errnoText(errno)));
        }
        walk.folder.reset(next.release());
    }
    struct stat st {};
    if (::fstatat(walk.folder.get(), walk.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            walk.missing = true;
            return std::nullopt;
        }
        return refuse(fmt::format("cannot read it: {}", errnoText(errno)));
    }
    if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
    return std::nullopt;
}

}  // namespace

std::optional<Error> ApplicationHelper::checkInsideApplicationFolder(const fs::path& path) {
    WalkBelow walk;
    return walkBelowApplicationFolder(path, "use", walk);
}

std::optional<Error> ApplicationHelper::removeInsideApplicationFolder(const fs::path& path) {
    WalkBelow walk;
    if (auto refusal = walkBelowApplicationFolder(path, "delete", walk)) return refusal;
    if (walk.missing) return std::nullopt;  // nothing there to delete
    if (auto failure = removeEntryAt(walk.folder.get(), walk.last.c_str())) {
        std::string text = fmt::format("Failed to delete \"{}\": {}", path.string(), failure->description);
        KLOG_ERROR("{}", text);
        return Error(ApplicationHelperError::Domain, ApplicationHelperError::DeleteFailed, std::move(text),
                     Dict{{"Path", path.string()}});
    }
    return std::nullopt;
}

}  // namespace korvel
