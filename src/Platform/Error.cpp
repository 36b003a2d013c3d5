#include "Platform/Error.h"

#include <cstring>

#include <fmt/format.h>

namespace korvel {

Error Error::fromErrno(int errnum, Dict userInfo) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return Error(ErrorDomain::Posix, errnum, text, std::move(userInfo));
}

std::string Error::text() const {
    if (description.empty()) return fmt::format("Error Domain={} Code={}", domain, code);
    return fmt::format("Error Domain={} Code={} \"{}\"", domain, code, description);
}

}  // namespace korvel
