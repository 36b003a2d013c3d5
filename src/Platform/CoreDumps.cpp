/*
 * Turns off core dumps for the process in two steps, returning the first failure as an Error.
 */
#include "Platform/CoreDumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace korvel {

std::optional<Error> disableCoreDumps() {
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) {
        int e = errno;
        return Error(CoreDumpsError::Domain, e, std::string("Cannot limit core files: ") + std::strerror(e));
    }
    // The size limit doesn't bind dumps piped to a program, so the dumpable flag is cleared too.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        int e = errno;
        return Error(CoreDumpsError::Domain, e,
                     std::string("Cannot mark the process not dumpable: ") + std::strerror(e));
    }
    return std::nullopt;
}

}  // namespace korvel
