/*
 * Builds temporary names that carry the writer's process id, moves finished files onto their final
 * names and sweeps up what dead processes left. A writer takes a name from temporaryFor, fills the
 * file and hands both paths to commit, which renames it or, on failure, unlinks it.
 * removeLeftovers parses names through writerOf, which expects the layout temporaryFor writes, so
 * those two must change together.
 */
#include "Platform/PartialFile.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace fs = std::filesystem;

namespace PartialFile {

namespace {
constexpr std::string_view kPrefix = ".korvel-partial-";
std::atomic<unsigned long> gCounter{0};

bool isRunning(long pid) {
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only tests that the process exists. EPERM means it exists
    // under another user, so it counts as running.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}
}  // namespace

fs::path temporaryFor(const fs::path& destination) {
    const auto name = fmt::format("{}{}-{}-{}", kPrefix, long(::getpid()), ++gCounter, destination.filename().string());
    return destination.parent_path() / name;
}

std::optional<long> writerOf(const std::string& fileName) {
    std::string_view name = fileName;
    if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    long pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // A dash must follow the digits: ".korvel-partial-812-3-a.mov" gives 812, while
    // ".korvel-partial-812" ends at the number and gives none.
    if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') return std::nullopt;
    return pid;
}

std::optional<Error> commit(const fs::path& partial, const fs::path& destination, bool replace) {
    int rc = replace ? ::rename(partial.c_str(), destination.c_str())
                     : ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && !replace && errno == EINVAL) {
        // A file system without the no-replace rename: the same test, not atomic.
        struct stat st {};
        if (::lstat(destination.c_str(), &st) == 0) {
            errno = EEXIST;
        } else {
            rc = ::rename(partial.c_str(), destination.c_str());
        }
    }
    if (rc == 0) return std::nullopt;
    // Saved first, because the unlink may overwrite errno.
    const int error = errno;
    ::unlink(partial.c_str());
    return Error::fromErrno(error);
}

size_t removeLeftovers(const fs::path& folder) {
    size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (const auto& entry : it) {
        auto writer = writerOf(entry.path().filename().string());
        if (!writer || isRunning(*writer)) continue;
        std::error_code removeError;
        if (fs::remove(entry.path(), removeError)) ++removed;
    }
    return removed;
}

}  // namespace PartialFile

}  // namespace korvel
