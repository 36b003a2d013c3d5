#pragma once
// The machine's facts: operating-system version, model, processor count and speed, memory.
// Every call asks the system anew; nothing is cached, so any thread may call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class DeviceUtil {
public:
    // Where the facts come from. Tests point root at a folder of fixture files and fix the
    // two numbers that come from sysconf.
    struct Sources {
        std::filesystem::path root = "/";          // prefix of /etc/os-release, /sys/..., /proc/...
        std::function<long()> processorCount;      // default: online processors (sysconf)
        std::function<uint64_t()> physicalMemory;  // default: physical pages * page size, bytes
    };
    static void setSourcesForTesting(Sources sources);
    static Sources sources();

    // VERSION_ID of os-release (e.g. "12"), or none when it cannot be read.
    static std::optional<std::string> osVersion();
    // Online processors, 0 when unknown.
    static int numberOfCpus();
    // The vendor and product name of the machine; kFallbackModel when unreadable.
    static std::string hardwareModel();
    // The highest processor frequency in GHz, 0 when unknown.
    static double cpuSpeedGHz();
    // Physical memory in MiB, 0 when unknown.
    static uint64_t megabytesOfRam();
    // "OSVersion=%@,Model='%@',NumberOfCPUs=%d,CPUSpeedGHz=%.1f,MegabytesMemory=%lld".
    static std::string deviceSummary();

    static constexpr const char* kFallbackModel = "Unknown";

    // The readers of the system's files, over their text (any file of the root may be
    // anything): one KEY=value assignment of os-release, the value bare or in shell quotes
    // (backslash escapes inside double quotes), none when the key is not assigned; and the
    // first usable "cpu MHz" line of /proc/cpuinfo in GHz, 0 when there is none.
    static std::optional<std::string> osReleaseValue(const std::string& text, std::string_view key);
    static double cpuSpeedGHzFromCpuInfo(const std::string& text);
};

class ProcessInfoHelper {
public:
    // The operating-system version as three numbers "x.y.z", missing parts as 0
    // (VERSION_ID "12" gives "12.0.0"); without a numeric VERSION_ID, the kernel release's.
    static std::string operatingSystemVersionStringNumber();
    // The leading decimal numbers of a dotted version text, at most three: "22.04" gives
    // {22, 4}, "6.1.0-13-amd64" {6, 1, 0}.
    static std::vector<long> leadingNumbers(std::string_view text);
};

}  // namespace korvel
