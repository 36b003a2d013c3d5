/*
 * Builds page addresses by joining a host, a fixed path and percent-encoded ids, and tests links
 * by their text alone, without a request. The builders take the host without a scheme and put an
 * empty string for a missing id.
 */
#include "Workflow/OrganizeWebPages.h"

#include <algorithm>
#include <cctype>

#include "Platform/UrlText.h"

namespace korvel::OrganizeWebPages {

std::string manageSchedulePage(const std::string& host, const Team& team, const Season* season) {
    const std::string teamId = percentEncodePathSegment(team.teamId().value_or(""));
    if (team.isExchangeOnly()) return "https://" + host + "/exchange/" + teamId;
    // No season, or one without an id, leaves the address ending in "?SeasonID=".
    std::string seasonId = season ? season->seasonId().value_or("") : std::string();
    return "https://" + host + "/manage/schedule/" + teamId + "?SeasonID=" + percentEncodePathSegment(seasonId);
}

std::string eventsPage(const std::string& host, const std::optional<std::string>& teamId) {
    return "https://" + host + "/events/teams/" + percentEncodePathSegment(teamId.value_or(""));
}

std::string storagePage(const std::string& host, const std::optional<std::string>& teamId) {
    return "https://" + host + "/manage/storage/" + percentEncodePathSegment(teamId.value_or(""));
}

std::string firewallHelpPage(const std::string& webHost) {
    return "https://" + webHost + "/support/troubleshooting/uploading-video/firewall-information";
}

std::string supportPage(const std::string& webHost) { return "https://" + webHost + "/support"; }

bool isWebLink(const std::string& url) {
    auto lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    size_t start = 0;
    if (lower.rfind("https://", 0) == 0)
        start = 8;
    else if (lower.rfind("http://", 0) == 0)
        start = 7;
    else
        return false;
    if (url.size() <= start) return false;
    char first = url[start];
    if (first == '/' || first == '?' || first == '#' || first == '@' || first == ':') return false;
    // Unsigned, since a signed char would make UTF-8 bytes negative and so refuse them.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace korvel::OrganizeWebPages
