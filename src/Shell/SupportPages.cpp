/*
 * Builds the https addresses of the help pages by joining the build's web host and a path, which
 * must therefore begin with a slash.
 */
#include "Shell/SupportPages.h"

#include "BuildConfig.h"

namespace korvel::SupportPages {

namespace {
std::string onWebHost(const char* path) { return std::string("https://") + KORVEL_WEB_HOST + path; }
}  // namespace

std::string supportPage() { return onWebHost("/support"); }
std::string firewallHelpPage() { return onWebHost("/support/solutions/korvel-firewall-information/"); }
std::string tagAGamePage() { return onWebHost("/support/tag-a-game"); }

}  // namespace korvel::SupportPages
