/*
 * Makes a group from the service's JSON, with its id, or from a name alone.
 */
#include "Services/Group.h"

#include "Services/JsonRead.h"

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
