// The kernel's mount table text (/proc/self/mountinfo), as the volume watcher reads it.
#include <string_view>

#include "Platform/MountTable.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto entries = parseMountInfo(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& e : entries) (void)(e == entries.front());
    return 0;
}
