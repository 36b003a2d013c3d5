#include "Utils/HexCompare.h"

#include <cerrno>
#include <optional>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sys/random.h>

namespace korvel {

namespace {

const std::regex& guidPattern() {
    static const std::regex pattern(
        "^([{]?([0-9a-fA-F]){8}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){12}[}]?)[.].+$");
    return pattern;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the text holds a line terminator (LF, CR, U+2028, U+2029), which "." never matches.
bool hasLineTerminator(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') return true;
        if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))
            return true;
    }
    return false;
}

struct HexName {
    std::string_view prefix;
    std::string_view digits;
};

// The match of "^(.*?)([0-9a-fA-F]+)[.].+$", without a regular-expression engine (sorting
// a card compares names many times). The shortest prefix wins; from a start the run of
// digits can only end at its full length, since a dot is no hexadecimal digit.
std::optional<HexName> matchHexName(std::string_view s) {
    if (hasLineTerminator(s)) return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
        if (!isHexDigit(s[i])) continue;
        size_t j = i;
        while (j < s.size() && isHexDigit(s[j])) ++j;
        if (j + 1 < s.size() && s[j] == '.') return HexName{s.substr(0, i), s.substr(i, j - i)};
    }
    return std::nullopt;
}

ComparisonResult literalCompare(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? OrderedAscending : c > 0 ? OrderedDescending : OrderedSame;
}

// The digits' value; a run too long for 64 bits saturates at the largest value.
uint64_t hexValue(std::string_view digits) {
    uint64_t value = 0;
    for (char c : digits) {
        unsigned d = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                     : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                                              : unsigned(c - 'A' + 10);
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
    // Cheap refusal first: a match is at least 38 characters with a hyphen after the first
    // eight digits (nine with the brace).
    if (name.size() < 38 || (name[8] != '-' && name[9] != '-')) return false;
    return std::regex_match(name.begin(), name.end(), guidPattern());
}

ComparisonResult HexCompare::compareHexFilename(std::string_view self, std::string_view other) {
    if (isGuid(self) && isGuid(other)) return OrderedSame;
    auto a = matchHexName(self), b = matchHexName(other);
    if (!a || !b) return literalCompare(self, other);
    if (auto byPrefix = literalCompare(a->prefix, b->prefix); byPrefix != OrderedSame) return byPrefix;
    uint64_t x = hexValue(a->digits), y = hexValue(b->digits);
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

}  // namespace korvel
