#pragma once
// Files being written under a temporary name beside their final one: a copy, a rip or any
// other long write goes to a partial file and is renamed to its final name only once it is
// whole, so an interrupted write (a killed process, a pulled card, a full disk) never leaves
// a file that looks complete. The partial name carries the writing process's id, so that
// leftovers of a process that is gone can be told from the files of one still writing.
//
// Thread-safe: the functions keep no state apart from an atomic counter.
#include <filesystem>
#include <optional>

#include "Platform/Error.h"

namespace korvel {

namespace PartialFile {

// A fresh partial name for `destination`, in the same folder (so the final rename never
// crosses file systems): ".korvel-partial-<pid>-<n>-<name>".
std::filesystem::path temporaryFor(const std::filesystem::path& destination);

// Whether a folder entry's name is a partial file; its writer's process id when it is.
std::optional<long> writerOf(const std::string& fileName);

// Renames the partial file to its destination. With `replace` false an existing
// destination is kept and the result is EEXIST. The partial file is removed on failure.
std::optional<Error> commit(const std::filesystem::path& partial, const std::filesystem::path& destination,
                            bool replace);

// Removes the partial files in `folder` whose writer is no longer running (never those of
// a running process, this one included). Returns how many were removed.
size_t removeLeftovers(const std::filesystem::path& folder);

}  // namespace PartialFile

}  // namespace korvel
