#pragma once
// Keeping secrets out of core files.
//
// The process holds the coach's password while it logs in and the session token and
// storage credentials while it runs; a core file would carry them to wherever cores are
// collected. The application calls disableCoreDumps() first thing in main, before any
// secret is read; a crash is still reported by the crash reporter, which writes its own
// report without the process memory.
#include <optional>

#include "Platform/Error.h"

namespace korvel {

namespace CoreDumpsError {
inline constexpr const char* Domain = "com.korvel.velmoor.CoreDumps";
}

// Sets the core file size limit to 0 (soft and hard, so no child can raise it again) and
// marks the process not dumpable, which also keeps other processes of the user from
// reading its memory through ptrace or /proc. Returns why either step failed.
std::optional<Error> disableCoreDumps();

}  // namespace korvel
