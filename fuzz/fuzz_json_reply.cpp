// A service reply's body: parsed as the client parses it (bounded nesting, text that is not
// UTF-8 refused), into a value, and read by each
// service record (a single object, or a list of them as the list requests read).
#include <nlohmann/json.hpp>

#include "Platform/Value.h"
#include "ServiceRecords/Game.h"
#include "ServiceRecords/Group.h"
#include "ServiceRecords/Team.h"
#include "ServiceRecords/TreeCategory.h"
#include "ServiceRecords/UserDto.h"

using namespace korvel;

namespace {

void readRecords(const Dict& d) {
    (void)Game::initWithJsonData(d).descriptionForLog();
    (void)Group::initWithJsonData(d);
    (void)School::initWithJsonData(d);
    (void)Season::initWithJsonData(d);
    (void)Team::initWithJsonData(d);
    (void)TreeCategory::initWithJsonData(d);
    (void)UserDto::initWithDictionary(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = Value::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const Value& reply = *parsed;
    (void)reply.description();
    (void)reply.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (const Dict* d = reply.asDict()) readRecords(*d);
    if (const Array* a = reply.asArray())
        for (const Value& v : *a)
            if (const Dict* d = v.asDict()) readRecords(*d);
    return 0;
}
