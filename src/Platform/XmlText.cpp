/*
 * Converts text to and from XML entities, each way in one pass that never rescans its own output,
 * so "&amp;lt;" unescapes to "&lt;" and not to "<".
 */
#include "Platform/XmlText.h"

#include <cstring>
#include <utility>

namespace korvel {

std::string xmlUnescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        static const std::pair<const char*, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool matched = false;
        for (const auto& [name, c] : entities) {
            if (s.compare(i, std::strlen(name), name) == 0) {
                out += c;
                // The loop's ++i takes the last step: "&lt;" at 0 moves i to 3, then 4.
                i += std::strlen(name) - 1;
                matched = true;
                break;
            }
        }
        if (!matched) out += '&';
    }
    return out;
}

std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // An apostrophe passes through unescaped, so attribute values need double quotes.
        default: out += c;
        }
    }
    return out;
}

}  // namespace korvel
