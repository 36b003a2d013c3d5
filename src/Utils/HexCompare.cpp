#include "Utils/HexCompare.h"

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sys/random.h>

namespace {

const std::regex& guidPattern() {
    static const std::regex pattern(
        "^([{]?([0-9a-fA-F]){8}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){12}[}]?)[.].+$");
    return pattern;
}

const std::regex& hexNamePattern() {
    static const std::regex pattern("^(.*?)([0-9a-fA-F]+)[.].+$");
    return pattern;
}

ComparisonResult literalCompare(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? OrderedAscending : c > 0 ? OrderedDescending : OrderedSame;
}

// The digits' value; a run too long for 64 bits saturates at the largest value.
uint64_t hexValue(std::string_view digits) {
    uint64_t value = 0;
    for (char c : digits) {
        unsigned d = (c >= '0' && c <= '9') ? unsigned(c - '0') : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10) : unsigned(c - 'A' + 10);
        if (value > (UINT64_MAX >> 4)) return UINT64_MAX;
        value = (value << 4) | d;
    }
    return value;
}

void fillRandom(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(bytes, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        bytes += n;
        size -= size_t(n);
    }
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool HexCompare::isGuid(std::string_view name) {
    return std::regex_match(name.begin(), name.end(), guidPattern());
}

ComparisonResult HexCompare::compareHexFilename(std::string_view self, std::string_view other) {
    if (isGuid(self) && isGuid(other)) return OrderedSame;
    std::match_results<std::string_view::const_iterator> a, b;
    if (!std::regex_match(self.begin(), self.end(), a, hexNamePattern()) ||
        !std::regex_match(other.begin(), other.end(), b, hexNamePattern()))
        return literalCompare(self, other);
    auto view = [](const auto& group) { return std::string_view(&*group.first, size_t(group.length())); };
    std::string_view prefixA = a[1].length() ? view(a[1]) : std::string_view();
    std::string_view prefixB = b[1].length() ? view(b[1]) : std::string_view();
    if (auto byPrefix = literalCompare(prefixA, prefixB); byPrefix != OrderedSame) return byPrefix;
    uint64_t x = hexValue(view(a[2])), y = hexValue(view(b[2]));
    return x < y ? OrderedAscending : x > y ? OrderedDescending : OrderedSame;
}

std::string HexCompare::randomAlphanumericStringOfLength(long length) {
    if (length <= 0) return {};
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::vector<uint32_t> draws(static_cast<size_t>(length));
    fillRandom(draws.data(), draws.size() * sizeof(uint32_t));
    std::string result;
    result.reserve(draws.size());
    for (uint32_t draw : draws) result += kAlphabet[draw % 62];
    return result;
}

std::string HexCompare::stringWithWCharString(const uint32_t* units) {
    std::string out;
    if (!units) return out;
    for (; *units; ++units) appendUtf8(out, *units);
    return out;
}

std::string HexCompare::stringWithWCharString(const wchar_t* units) {
    static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wide characters are UTF-32 here");
    return stringWithWCharString(reinterpret_cast<const uint32_t*>(units));
}
