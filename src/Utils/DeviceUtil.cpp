/*
 * Reads facts about the machine from small system text files and from sysconf, and turns them into
 * plain values or one summary line. A reader takes a copy of the installed sources under a lock
 * and then works without it, so tests can swap the root folder and the two number callbacks while
 * other threads read. A fact that cannot be read becomes none, 0 or a fallback text instead of an
 * exception. The three-part version number builds on the os-release value and turns to the kernel
 * release when that has no leading number.
 */
#include "Utils/DeviceUtil.h"

#include "Platform/Mutex.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace korvel {

namespace {

struct InstalledSources {
    Mutex mutex;
    DeviceUtil::Sources sources GUARDED_BY(mutex);
};
InstalledSources& installedSources() {
    static InstalledSources installed;
    return installed;
}

// Joining an absolute path would replace the root, so the leading slash is dropped first: "/tmp/x"
// and "/etc/os-release" give "/tmp/x/etc/os-release".
std::filesystem::path under(const std::filesystem::path& root, const char* absolute) {
    return root / std::filesystem::path(absolute).relative_path();
}

// Reads at most limit bytes and cuts a longer file there. Files in /proc and /sys do not report a
// useful size, so the buffer is filled by one bounded read and then shrunk to the count received.
std::optional<std::string> readFile(const std::filesystem::path& p, size_t limit = 1 << 20) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit, '\0');
    in.read(text.data(), std::streamsize(limit));
    text.resize(size_t(in.gcount()));
    // Reaching the end early sets the fail and end bits but not the bad bit, so a short file is
    // still a success.
    if (in.bad()) return std::nullopt;
    return text;
}

// Zero bytes count as blanks too, because device-tree strings end with one.
std::string trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (std::isspace(static_cast<unsigned char>(s[b])) || s[b] == '\0')) ++b;
    while (e > b && (std::isspace(static_cast<unsigned char>(s[e - 1])) || s[e - 1] == '\0')) --e;
    return std::string(s.substr(b, e - b));
}

std::optional<std::string> firstLine(const std::filesystem::path& p) {
    auto text = readFile(p, 4096);
    if (!text) return std::nullopt;
    std::string t = trimmed(text->substr(0, text->find('\n')));
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

void DeviceUtil::setSourcesForTesting(Sources sources) {
    auto& installed = installedSources();
    MutexLock g(installed.mutex);
    installed.sources = std::move(sources);
}

DeviceUtil::Sources DeviceUtil::sources() {
    auto& installed = installedSources();
    MutexLock g(installed.mutex);
    return installed.sources;
}

// The first assignment of the key wins, and the key is compared with the text before the first
// '='. An assignment without a value gives an empty string, not none.
std::optional<std::string> DeviceUtil::osReleaseValue(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string l = trimmed(line);
        if (l.empty() || l[0] == '#') continue;
        size_t eq = l.find('=');
        if (eq == std::string::npos || std::string_view(l).substr(0, eq) != key) continue;
        std::string_view raw = std::string_view(l).substr(eq + 1);
        std::string value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            char q = raw[0];
            for (size_t i = 1; i < raw.size() && raw[i] != q; ++i) {
                // Drops the backslash and takes the next character as it is, so an escaped quote
                // does not end the value.
                if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = std::string(raw);
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> DeviceUtil::osVersion() {
    auto root = sources().root;
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        auto text = readFile(under(root, file));
        if (!text) continue;
        auto v = osReleaseValue(*text, "VERSION_ID");
        if (v && !v->empty()) return v;
        // The first file that can be read decides; the second is not consulted when VERSION_ID is
        // absent or empty in it.
        return std::nullopt;
    }
    return std::nullopt;
}

int DeviceUtil::numberOfCpus() {
    auto s = sources();
    long n = s.processorCount ? s.processorCount() : sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure, which ends up as 0 here.
    return n > 0 ? int(n) : 0;
}

std::string DeviceUtil::hardwareModel() {
    auto root = sources().root;
    auto product = firstLine(under(root, "/sys/class/dmi/id/product_name"));
    auto vendor = firstLine(under(root, "/sys/class/dmi/id/sys_vendor"));
    if (product) {
        // The vendor goes in front unless the product name already begins with it, so vendor
        // "Acme" and product "Acme Box" stay "Acme Box".
        if (vendor && product->rfind(*vendor, 0) != 0) return *vendor + " " + *product;
        return *product;
    }
    // Machines without firmware tables (ARM boards) name themselves in the device tree.
    if (auto model = firstLine(under(root, "/proc/device-tree/model"))) return *model;
    if (vendor) return *vendor;
    return kFallbackModel;
}

double DeviceUtil::cpuSpeedGHz() {
    auto root = sources().root;
    if (auto khz = firstLine(under(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))) {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(khz->data(), khz->data() + khz->size(), v);
        // The file holds kHz, so 3600000 becomes 3.6. Text that is no number, or 0, falls through
        // to /proc/cpuinfo.
        if (ec == std::errc() && v > 0) return double(v) / 1e6;
    }
    // Virtual machines often have no cpufreq: take the first "cpu MHz" of /proc/cpuinfo.
    if (auto info = readFile(under(root, "/proc/cpuinfo"), 1 << 22)) return cpuSpeedGHzFromCpuInfo(*info);
    return 0;
}

double DeviceUtil::cpuSpeedGHzFromCpuInfo(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("cpu MHz", 0) != 0) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = trimmed(std::string_view(line).substr(colon + 1));
        double mhz = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), mhz);
        if (ec == std::errc() && mhz > 0) return mhz / 1000.0;
    }
    return 0;
}

uint64_t DeviceUtil::megabytesOfRam() {
    auto s = sources();
    uint64_t bytes = 0;
    if (s.physicalMemory) {
        bytes = s.physicalMemory();
    } else {
        long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && size > 0) bytes = uint64_t(pages) * uint64_t(size);
    }
    // The shift divides by 1048576 and rounds down: 8589934592 bytes give 8192.
    return bytes >> 20;
}

std::string DeviceUtil::deviceSummary() {
    // fmt never follows the user's locale, so the speed always has a decimal point.
    return fmt::format("OSVersion={},Model='{}',NumberOfCPUs={},CPUSpeedGHz={:.1f},MegabytesMemory={}",
                       osVersion().value_or("(null)"), hardwareModel(), numberOfCpus(), cpuSpeedGHz(),
                       static_cast<long long>(megabytesOfRam()));
}

std::vector<long> ProcessInfoHelper::leadingNumbers(std::string_view s) {
    std::vector<long> out;
    const char* p = s.data();
    const char* end = s.data() + s.size();
    while (p < end && out.size() < 3) {
        long n = 0;
        auto [next, ec] = std::from_chars(p, end, n);
        // Stops at the first part that is not a number, keeping those already read; "12.x" gives
        // {12}.
        if (ec != std::errc() || next == p) break;
        out.push_back(n);
        p = next;
        if (p < end && *p == '.')
            ++p;
        else
            break;
    }
    return out;
}

std::string ProcessInfoHelper::operatingSystemVersionStringNumber() {
    std::vector<long> parts;
    if (auto v = DeviceUtil::osVersion()) parts = leadingNumbers(*v);
    if (parts.empty()) {
        utsname u{};
        if (uname(&u) == 0) parts = leadingNumbers(u.release);
    }
    parts.resize(3, 0);
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

}  // namespace korvel
