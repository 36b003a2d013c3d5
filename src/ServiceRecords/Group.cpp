/*
 * Builds a group either from a service record, where a missing name or id stays empty, or from a
 * name alone, leaving the id unset.
 */
#include "ServiceRecords/Group.h"

#include "ServiceRecords/JsonRead.h"

namespace korvel {

Group Group::initWithJsonData(const Dict& json) {
    Group g;
    g.name_ = jsonread::text(json, "name");
    g.groupId_ = jsonread::text(json, "groupId");
    return g;
}

Group Group::initWithName(std::string name) {
    Group g;
    g.name_ = std::move(name);
    return g;
}

}  // namespace korvel
