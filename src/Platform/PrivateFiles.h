#pragma once
// Folders and files of this user's own data, made without following symbolic links.
//
// The data and state folders hold the store, the coach's videos, logs and crash reports:
// nobody else reads them (folders 0700, files 0600, whatever the umask), and a link put in
// place of one of their folders or files never sends a write, or an upload, somewhere
// else.
//
// Guarantees:
// - makeFolders walks from `root` one component at a time with openat(O_NOFOLLOW): every
//   folder below root is a real folder (made 0700 where missing), never a link; a path
//   that is not inside root, or that meets a link or a file on the way, is refused with an
//   error and nothing is made beyond the point where the walk stopped. root itself and its
//   parents are the user's to arrange (a home folder on another disk is fine); root is made
//   with its parents when missing, and its mode is left as it is. Every folder below root
//   on the way is left 0700.
// - createFile makes a new file 0600 (O_CREAT|O_EXCL|O_NOFOLLOW): it never opens what is
//   there already, a link included.
// - openForReading opens only a regular file that is not a link.
//
// Thread-safety: stateless; every function may be called from any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Error.h"

namespace korvel {

namespace PrivateFiles {

inline constexpr unsigned kFolderMode = 0700;
inline constexpr unsigned kFileMode = 0600;

std::optional<Error> makeFolders(const std::filesystem::path& root, const std::filesystem::path& folder);

// A new file for writing (flags are added to O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC):
// its descriptor, or -1 with errno set.
int createFile(const std::filesystem::path& path, int extraFlags = 0);

// A descriptor for reading a regular file that is not a link, or -1 with errno set (ELOOP
// for a link, EINVAL for anything else that is not a regular file).
int openForReading(const std::filesystem::path& path);

// The content of such a file; none when it cannot be opened or read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Whether the path names a regular file itself, not through a link.
bool isPlainFile(const std::filesystem::path& path);

}  // namespace PrivateFiles

}  // namespace korvel
