/*
 * Turns header text from a peer into checked values. The two string helpers, which lower-case and
 * trim, carry the cookie reader. It splits at semicolons and skips attributes it does not know or
 * cannot read, while the date and region readers give nothing at the first part that fails. No
 * state is kept between calls, and the caller supplies the current time where expiry matters.
 */
#include "Platform/HeaderText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Platform/S3Client.h"

namespace korvel {

namespace HeaderText {

// The lambda takes an unsigned char because std::tolower is undefined for the negative values a
// plain char may hold.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace HeaderText

using HeaderText::lower;
using HeaderText::trim;

std::optional<SetCookie> parseSetCookie(const std::string& value, std::time_t now) {
    // name=value; Attr=...; Attr
    size_t semi = value.find(';');
    std::string pair = value.substr(0, semi);
    // Only the first equals sign splits, so "a=b=c" gives the name "a" and the value "b=c".
    size_t eq = pair.find('=');
    if (eq == std::string::npos) return std::nullopt;
    SetCookie cookie;
    cookie.name = trim(pair.substr(0, eq));
    if (cookie.name.empty()) return std::nullopt;
    cookie.value = trim(pair.substr(eq + 1));
    while (semi != std::string::npos) {
        size_t next = value.find(';', semi + 1);
        std::string attr =
            trim(value.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1));
        // Must move on before the attribute is read: the continue after a failed number would
        // otherwise meet the same attribute forever.
        semi = next;
        size_t aeq = attr.find('=');
        std::string aname = lower(trim(attr.substr(0, aeq)));
        std::string avalue = aeq == std::string::npos ? "" : trim(attr.substr(aeq + 1));
        if (aname == "max-age") {
            long long secs = 0;
            try {
                secs = std::stoll(avalue);
            } catch (...) { continue; }
            if (secs <= 0)
                cookie.expired = true;
            else
                cookie.lifetime = std::chrono::seconds(std::min(secs, (long long)kMaxCookieLifetime.count()));
        } else if (aname == "expires") {
            // The zone text after the seconds is not read; timegm takes the fields as UTC. A date
            // still ahead sets no lifetime.
            struct tm tm {};
            if (strptime(avalue.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) && timegm(&tm) <= now) cookie.expired = true;
        }
    }
    return cookie;
}

std::optional<int64_t> parseHttpDate(const std::string& text) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char mon[4] = {0};
    int day = 0, year = 0, h = 0, m = 0, s = 0;
    auto comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    // Reading starts after the comma, so the weekday is not checked. The width in %3s keeps the
    // month within mon's four bytes.
    if (std::sscanf(text.c_str() + comma + 1, " %d %3s %d %d:%d:%d", &day, mon, &year, &h, &m, &s) != 6)
        return std::nullopt;
    // A field out of its range would be carried into the next one by timegm (or overflow).
    if (day < 1 || day > 31 || year < 1970 || year > 9999 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60)
        return std::nullopt;
    for (int i = 0; i < 12; ++i) {
        if (std::strcmp(mon, months[i]) != 0) continue;
        // Nor is a day past its month's end (31 April, 29 February of a common year).
        static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // 2000 is a leap year and 2100 is not, so 29 February 2100 gives nothing.
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        if (day > monthDays[i] + (i == 1 && leap ? 1 : 0)) return std::nullopt;
        struct tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mon = i;
        tm.tm_mday = day;
        tm.tm_hour = h;
        tm.tm_min = m;
        tm.tm_sec = s;
        return int64_t(timegm(&tm));
    }
    return std::nullopt;
}

bool isPlainRegionName(const std::string& region) {
    return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::optional<std::string> namedRegion(const std::optional<std::string>& regionHeader, const std::string& xmlBody) {
    // A header that is present but not a plain name is not replaced by the XML element: the result
    // is nothing.
    std::optional<std::string> named = regionHeader ? regionHeader : xmlElement(xmlBody, "Region");
    if (!named || !isPlainRegionName(*named)) return std::nullopt;
    return named;
}

}  // namespace korvel
