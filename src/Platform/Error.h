#pragma once
// An error object: a domain, a code, a description and user info.
#include <string>

#include "Platform/Value.h"

struct Error {
    std::string domain;
    long code = 0;
    std::string description;
    Dict userInfo;

    Error() = default;
    Error(std::string domain, long code, std::string description = {}, Dict userInfo = {})
        : domain(std::move(domain)), code(code), description(std::move(description)), userInfo(std::move(userInfo)) {}

    // "Error Domain=D Code=C \"description\"" as a log prints it.
    std::string text() const;
    bool is(const std::string& d, long c) const { return domain == d && code == c; }
};
