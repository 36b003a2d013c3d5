// The preference file's text, as the preferences read it (the caps of a service reply),
// and the stored service address checked as the preferences check it before use.
#include <string_view>

#include <nlohmann/json.hpp>

#include "Utils/PreferenceController.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto reading =
        PreferenceController::readFileText(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.json");
    if (const Value* address = reading.stored.find(PreferenceKeys::ServerAddress))
        if (auto text = address->asString()) (void)PreferenceController::isValidServerAddress(*text);
    (void)Value(reading.stored).toJson().dump(2);
    return 0;
}
