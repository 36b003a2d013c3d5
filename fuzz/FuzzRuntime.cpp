// What the parsers need of the log formatter, without its preferences and machine facts.
#include <string>
#include <string_view>

#include "Platform/Value.h"

std::string logDiskIO(std::string_view message, const Dict* details) {
    return "Type=DiskIO,Message=" + std::string(message);
}
