// The system files the device summary reads, any of which may hold anything: the input as
// os-release (its version, and the numbers the version string takes from it) and as
// /proc/cpuinfo.
#include <string>

#include "Utils/DeviceUtil.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto version = DeviceUtil::osReleaseValue(text, "VERSION_ID"))
        (void)ProcessInfoHelper::leadingNumbers(*version);
    (void)ProcessInfoHelper::leadingNumbers(text);
    (void)DeviceUtil::cpuSpeedGHzFromCpuInfo(text);
    return 0;
}
