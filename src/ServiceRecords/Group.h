#pragma once
// A share group of a team.
#include <optional>
#include <string>

#include "Platform/Value.h"

namespace korvel {

class Group {
public:
    Group() = default;
    static Group initWithJsonData(const Dict& json);
    // A local group without an id (sharing with nobody).
    static Group initWithName(std::string name);

    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& groupId() const { return groupId_; }

private:
    std::optional<std::string> name_;
    std::optional<std::string> groupId_;
};

}  // namespace korvel
