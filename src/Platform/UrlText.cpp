/*
 * Encodes byte by byte, so a UTF-8 character becomes one %XX group per byte: "/" gives %2F and "é"
 * gives %C3%A9.
 */
#include "Platform/UrlText.h"

#include <cctype>

namespace korvel {

std::string percentEncodePathSegment(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up non-negative, as isalnum and the index into hex
    // require.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace korvel
