/*
 * Creates folders and opens files so that a symbolic link in the last place is refused rather than
 * followed. makeFolders walks down from the root holding one open folder at a time, and the file
 * functions put O_NOFOLLOW on their open calls. readFile gets its descriptor from openForReading
 * and so inherits its checks. Failures come back as an Error, as -1 with errno set, or as an empty
 * optional.
 */
#include "Platform/PrivateFiles.h"
#include "Platform/UniqueFd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace fs = std::filesystem;

namespace PrivateFiles {

namespace {

Error refused(int errnum, const fs::path& path, const std::string& why) {
    Error e = Error::fromErrno(errnum);
    e.description = why + ": " + path.string();
    e.userInfo.set("Path", path.string());
    return e;
}

}  // namespace

std::optional<Error> makeFolders(const fs::path& root, const fs::path& folder) {
    const fs::path base = root.lexically_normal();
    const fs::path target = folder.lexically_normal();
    const fs::path relative = target.lexically_relative(base);
    // With root /a/data, the folder /a/data/x/y gives x/y and is walked, while /a/other gives
    // ../other and is refused. The root itself gives ".", which the loop skips.
    if (base.empty() || relative.empty() || *relative.begin() == "..")
        return refused(EINVAL, folder, "The folder is not inside the application's folder");

    std::error_code ec;
    fs::create_directories(base, ec);
    UniqueFd dir;
    dir.fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) return refused(errno, base, "Cannot open the application's folder");
    fs::path walked = base;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return refused(EINVAL, folder, "The folder is not inside the application's folder");
        walked /= part;
        // EEXIST is no failure here: the openat below decides whether what stands there is a real
        // folder.
        if (::mkdirat(dir.fd, name.c_str(), kFolderMode) != 0 && errno != EEXIST)
            return refused(errno, walked, "Cannot create the folder");
        UniqueFd next;
        next.fd = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next.fd < 0) {
            int err = errno;
            // O_NOFOLLOW on a link gives ELOOP, O_DIRECTORY on a file ENOTDIR.
            return refused(err, walked,
                           err == ELOOP || err == ENOTDIR ? "A link or a file stands where a folder belongs"
                                                          : "Cannot open the folder");
        }
        ::fchmod(next.fd, kFolderMode);
        // The child becomes the base of the next step and the parent is closed. Resolving one name
        // against an open folder means that a rename higher up cannot redirect the walk.
        dir.reset(next.release());
    }
    return std::nullopt;
}

int createFile(const fs::path& path, int extraFlags) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags, kFileMode);
}

int openForReading(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // Asking the descriptor rather than the path checks the very file that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK only kept a fifo from holding the open; reads of a regular file block.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<std::string> readFile(const fs::path& path) {
    UniqueFd in;
    in.fd = openForReading(path);
    if (in.fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read that fails midway drops what was gathered, so a caller never takes a truncated
        // text for the whole.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

bool isPlainFile(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace PrivateFiles

}  // namespace korvel
