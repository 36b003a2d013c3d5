/*
 * Builds library categories from the service's JSON or from a local name and code, and gives them
 * comparison, hashing and a log line. A category made locally never gets an id, so all three have
 * to cope with unset texts.
 */
#include "ServiceRecords/TreeCategory.h"

#include <fmt/format.h>

#include "ServiceRecords/JsonRead.h"

namespace korvel {

TreeCategory TreeCategory::initWithJsonData(const Dict& json) {
    TreeCategory c;
    c.name_ = jsonread::text(json, "name");
    c.categoryId_ = jsonread::text(json, "categoryId");
    c.classification_ = jsonread::unsigned32(json, "classification");
    return c;
}

TreeCategory TreeCategory::initWithName(std::string name, uint32_t classification) {
    TreeCategory c;
    c.name_ = std::move(name);
    c.classification_ = classification;
    return c;
}

std::optional<std::string> TreeCategory::getCategoryDescription(uint32_t classification) {
    // The codes have gaps: 3 and 7, for instance, give no text, so a caller must handle none.
    switch (classification) {
    case 2: return "Clinic";
    case 4: return "Game Footage";
    case 5: return "Practice";
    case 6: return "Opponent Scout";
    case 8: return "End of Season";
    case 9: return "Misc";
    default: return std::nullopt;
    }
}

bool TreeCategory::isEqualToTreeCategory(const TreeCategory& other) const {
    if (this == &other) return true;
    // A local "Practice" with code 5 equals a service category "Practice" with code 5 and an id,
    // because the missing id is skipped.
    if (name_ && other.name_ && *name_ != *other.name_) return false;
    if (categoryId_ && other.categoryId_ && *categoryId_ != *other.categoryId_) return false;
    return classification_ == other.classification_;
}

// An unset text contributes 0: with neither name nor id, code 4 gives 0 * 31 + 4 + 961 = 965.
uint64_t TreeCategory::hash() const {
    auto textHash = [](const std::optional<std::string>& s) -> uint64_t {
        return s ? std::hash<std::string>{}(*s) : 0;
    };
    // Unsigned arithmetic wraps, as the hash is meant to.
    return (textHash(name_) + textHash(categoryId_)) * 31u + uint64_t(classification_) + 961u;
}

std::string TreeCategory::descriptionForLog() const {
    // The code is printed as signed, so 4294967295 appears as -1.
    return fmt::format("Name={},Category={},Classification{}", jsonread::orNull(name_), jsonread::orNull(categoryId_),
                       int32_t(classification_));
}

}  // namespace korvel
