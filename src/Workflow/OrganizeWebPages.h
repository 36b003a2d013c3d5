#pragma once
// The web pages the organise screen opens, and the check on a link the service gives: https
// addresses on the service's or the maker's web site, with the ids percent-encoded as path
// segments so that an id cannot step into another page.
//
// Thread-safety: pure functions; they may be called on any thread.
#include <optional>
#include <string>

#include "ServiceRecords/Team.h"

namespace korvel::OrganizeWebPages {

// The team's schedule for the season (the exchange page for an exchange-only team).
std::string manageSchedulePage(const std::string& host, const Team& team, const Season* season);
std::string eventsPage(const std::string& host, const std::optional<std::string>& teamId);
std::string storagePage(const std::string& host, const std::optional<std::string>& teamId);
// The maker's help pages on the web host.
std::string firewallHelpPage(const std::string& webHost);
std::string supportPage(const std::string& webHost);

// Whether a link the service gave may be kept for opening: http or https with a host, and no
// blank or control character anywhere.
bool isWebLink(const std::string& url);

}  // namespace korvel::OrganizeWebPages
