#pragma once
// The maker's web pages that the screens and sheets point the coach to, on the maker's web
// host of the build.
#include <string>

namespace korvel::SupportPages {

// The support page named at the end of the error texts.
std::string supportPage();
// The firewall help page behind the Help button of the connection and uploading alerts.
std::string firewallHelpPage();
// The help page on tagging a game (the score sheet).
std::string tagAGamePage();

}  // namespace korvel::SupportPages
