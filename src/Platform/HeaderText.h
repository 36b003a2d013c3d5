#pragma once
// Readers of the header values the HTTP and storage clients take from their peers: a
// Set-Cookie value, an HTTP date, and the region a storage redirect names. Everything here
// comes from outside and is read without trust: a value that does not parse gives nothing.
// Pure functions; safe from any thread.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace korvel {

namespace HeaderText {
// ASCII letters lower-cased, as header names and host names compare.
std::string lower(std::string s);
// Without the spaces, tabs and line ends around it.
std::string trim(const std::string& s);
}  // namespace HeaderText

// One Set-Cookie value ("name=value; Max-Age=60; Path=/"). The cookie is expired (to be
// deleted) when a Max-Age is 0 or negative or an Expires date is at or before now; a
// positive Max-Age, the last one given, is its lifetime, at most kMaxCookieLifetime.
struct SetCookie {
    std::string name;
    std::string value;
    std::optional<std::chrono::seconds> lifetime;
    bool expired = false;
};
// Longer lifetimes are cut to this, so that no clock sum can overflow.
inline constexpr std::chrono::seconds kMaxCookieLifetime{400LL * 24 * 3600};
// Nothing when the value has no name=value pair or an empty name.
std::optional<SetCookie> parseSetCookie(const std::string& value, std::time_t now);

// "Fri, 24 May 2013 00:00:00 GMT" as seconds since the epoch, read without the locale's
// month names; nothing when a field is missing or out of its range (years 1970 to 9999).
std::optional<int64_t> parseHttpDate(const std::string& text);

// Whether a region name may become part of a host name: only lower-case letters, digits
// and hyphens.
bool isPlainRegionName(const std::string& region);
// The region a storage reply names for its bucket: its x-amz-bucket-region header when
// given, else the Region element of its XML body; nothing unless that is a plain name.
std::optional<std::string> namedRegion(const std::optional<std::string>& regionHeader, const std::string& xmlBody);

}  // namespace korvel
