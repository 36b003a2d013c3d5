#pragma once
// A category of a team's library: made from the service's JSON or locally (no id).
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Value.h"

namespace korvel {

class TreeCategory {
public:
    TreeCategory() = default;
    static TreeCategory initWithJsonData(const Dict& json);
    // A local category of the fixed list, without an id.
    static TreeCategory initWithName(std::string name, uint32_t classification);

    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& categoryId() const { return categoryId_; }
    uint32_t classification() const { return classification_; }

    // The display name of a classification code, or none for an unknown code.
    static std::optional<std::string> getCategoryDescription(uint32_t classification);

    // Names and ids count only when both sides have one; classifications always count.
    bool isEqualToTreeCategory(const TreeCategory& other) const;
    bool operator==(const TreeCategory& other) const { return isEqualToTreeCategory(other); }
    uint64_t hash() const;

    std::string descriptionForLog() const;

private:
    std::optional<std::string> name_;
    std::optional<std::string> categoryId_;
    uint32_t classification_ = 0;
};

}  // namespace korvel

template <>
struct std::hash<korvel::TreeCategory> {
    size_t operator()(const korvel::TreeCategory& c) const { return size_t(c.hash()); }
};
