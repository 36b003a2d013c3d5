/*
 * Turns a login reply into a user record, scanning the roles of the team entries until one makes
 * the user a coach; without such a role the record is still returned, with isCoach false.
 */
#include "ServiceRecords/UserDto.h"

#include "ServiceRecords/JsonRead.h"

namespace korvel {

UserDto UserDto::initWithDictionary(const Dict& reply) {
    UserDto u;
    u.token_ = jsonread::text(reply, "token");
    u.userId_ = jsonread::text(reply, "userId");
    for (const Value& teamRole : jsonread::array(reply, "teamRoles")) {
        const Dict* d = teamRole.asDict();
        // An entry that is not an object is skipped, so later entries still count.
        if (!d) continue;
        for (const Value& role : jsonread::array(*d, "roles")) {
            auto text = role.asString();
            if (text && (*text == "Coach" || *text == "Administrator")) {
                u.isCoach_ = true;
                return u;
            }
        }
    }
    return u;
}

}  // namespace korvel
