#include "Utils/QZLogFormatter.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// White space and line breaks, ASCII and the Unicode ones in their UTF-8 form.
bool containsWhiteSpaceOrLineBreak(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
        if (c < 0x80) continue;
        auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
        if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return true;           // NEL, no-break space
        if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return true;             // ogham space
        if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) ||   // en quad .. hair space
                                           at(2) == 0xA8 || at(2) == 0xA9 ||      // line, paragraph separator
                                           at(2) == 0xAF))                        // narrow no-break space
            return true;
        if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return true;             // medium mathematical space
        if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return true;             // ideographic space
    }
    return false;
}

Value masked(const Value& v);

Dict maskedDict(const Dict& d) {
    Dict out;
    for (const auto& [key, value] : d)
        out.set(key, QZLogFormatter::isSecretKey(key) ? Value(QZLogFormatter::kMask) : masked(value));
    return out;
}

// Secrets may sit inside nested dictionaries too (the parameters of a failed call).
Value masked(const Value& v) {
    if (const Dict* d = v.asDict()) return Value(maskedDict(*d));
    if (const Array* a = v.asArray()) {
        Array out;
        out.reserve(a->size());
        for (const auto& e : *a) out.push_back(masked(e));
        return Value(std::move(out));
    }
    return v;
}

std::string form(std::string_view head, std::string_view name, const Dict* details) {
    std::string text = QZLogFormatter::stringForLogging(details);
    std::string out;
    out.reserve(head.size() + name.size() + text.size() + 20);
    out += head;
    out += name;
    out += ",Details=[";
    out += text.empty() ? std::string_view("(null)") : std::string_view(text);
    out += ']';
    return out;
}

}  // namespace

bool QZLogFormatter::isSecretKey(std::string_view key) {
    static constexpr std::array<std::string_view, 5> secrets{"password", "secretKey", "sessionToken", "token",
                                                             "Authorization"};
    return std::any_of(secrets.begin(), secrets.end(), [&](std::string_view s) { return equalsIgnoringCase(s, key); });
}

std::string QZLogFormatter::escapeLineBreaks(std::string_view text) {
    if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string QZLogFormatter::stringForLogging(const Dict* d) {
    if (!d || d->empty()) return {};
    std::string out;
    bool first = true;
    for (const auto& [key, value] : *d) {
        std::string text = isSecretKey(key) ? std::string(kMask) : masked(value).description();
        bool quote = containsWhiteSpaceOrLineBreak(text);
        if (!first) out += ',';
        first = false;
        out += escapeLineBreaks(key);
        out += '=';
        if (quote) out += '"';
        out += escapeLineBreaks(text);
        if (quote) out += '"';
    }
    return out;
}

std::string logWorkflow(std::string_view event, const Dict* details) {
    return form("Type=Workflow,Event=", event, details);
}
std::string logNetwork(std::string_view message, const Dict* details) {
    return form("Type=Network,Message=", message, details);
}
std::string logVideoPipeline(std::string_view message, const Dict* details) {
    return form("Type=VideoPipeline,Message=", message, details);
}
std::string logDiskIO(std::string_view message, const Dict* details) {
    return form("Type=DiskIO,Message=", message, details);
}
