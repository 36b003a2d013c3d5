#pragma once
// An error object: a domain, a code, a description and user info; the one form every
// failure takes.
//
// How failures are carried:
// - An operation that can fail returns `std::optional<Error>` (empty: it succeeded), or a
//   result struct with a `std::optional<Error> error` member next to what it produced.
//   No errno ints, bare strings or string out-parameters carry failures.
// - The object store's calls (save, addStore, the persistent store's load and write) keep
//   the `bool f(Error* error)` form: false when they failed, with the error filled in when
//   the caller passed somewhere to put it.
// - Each component names its domain once, as a constant next to its codes (for example
//   `HttpClientError::Domain`, `SQLiteStore::ErrorDomain`); callers compare against the
//   constant, never against a spelt-out text.
// - A system call's failure is `Error::fromErrno(errno)`: domain `ErrorDomain::Posix`, the
//   errno as the code, strerror's text as the description.
// - `text()` is the form a log line prints.
#include <string>

#include "Platform/Value.h"

namespace korvel {

namespace ErrorDomain {
// Errors of the operating system: the code is the errno value.
inline constexpr const char* Posix = "POSIX";
}  // namespace ErrorDomain

struct Error {
    std::string domain;
    long code = 0;
    std::string description;
    Dict userInfo;

    Error() = default;
    Error(std::string domain, long code, std::string description = {}, Dict userInfo = {})
        : domain(std::move(domain)), code(code), description(std::move(description)), userInfo(std::move(userInfo)) {}

    // A system error: ErrorDomain::Posix, the errno value and its strerror text.
    static Error fromErrno(int errnum, Dict userInfo = {});

    // "Error Domain=D Code=C \"description\"" as a log prints it.
    std::string text() const;
    bool is(const std::string& d, long c) const { return domain == d && code == c; }
    // A system error with this errno value.
    bool isErrno(int errnum) const { return is(ErrorDomain::Posix, errnum); }
};

}  // namespace korvel
