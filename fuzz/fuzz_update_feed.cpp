// The update feed's body, as the updater reads it (the caps of a service reply), and the
// version it names compared as the updater compares it with the running one.
#include <string>

#include "Platform/Updater.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FeedReading reading = readUpdateFeed(std::string(reinterpret_cast<const char*>(data), size));
    if (reading.version) {
        (void)compareVersions(*reading.version, "1.4.2");
        (void)compareVersions("0.9", *reading.version);
    }
    return 0;
}
