#pragma once
// The record of a login reply.
#include <optional>
#include <string>

#include "Platform/Value.h"

namespace korvel {

class UserDto {
public:
    UserDto() = default;
    static UserDto initWithDictionary(const Dict& reply);

    const std::optional<std::string>& token() const { return token_; }
    const std::optional<std::string>& userId() const { return userId_; }
    // Coach or administrator (exact texts) on at least one team.
    bool isCoach() const { return isCoach_; }

private:
    std::optional<std::string> token_;
    std::optional<std::string> userId_;
    bool isCoach_ = false;
};

}  // namespace korvel
