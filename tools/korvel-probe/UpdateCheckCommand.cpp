// korvel-probe update-check [--feed URL] [--ca FILE]: reads the update feed (by default the
// one built from the configured service host) and says whether it offers a version above
// this build's. Nothing is downloaded or installed.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "Platform/HttpClient.h"
#include "Platform/Updater.h"
#include "ProbeCommand.h"
#include "Utils/PreferenceController.h"

using namespace korvel;

namespace {

// Fetches one update feed over HTTP and prints, as JSON, the version it offers beside the version
// of this build. runUpdateCheck settles the feed address, makes one request and waits for it,
// hands the body of a 200 reply to readUpdateFeed and compares the two versions. A failed check is
// reported in the same JSON under "error" with a failing exit code, so the feed and current
// version are printed either way.
int runUpdateCheck(const std::vector<std::string>& args) {
    std::string feed;
    HttpClientConfig http;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--feed" && i + 1 < args.size()) {
            feed = args[++i];
        } else if (args[i] == "--ca" && i + 1 < args.size()) {
            http.caFile = args[++i];
        } else {
            fmt::print(stderr, "usage: korvel-probe update-check [--feed URL] [--ca FILE]\n");
            return kProbeUsage;
        }
    }
    // A feed given with --feed is used as it stands. Otherwise the host comes from the environment
    // variable if it is set and not empty, else from the build. host is tested before *host
    // because getenv returns null for an unset variable.
    if (feed.empty()) {
        const char* host = std::getenv("KORVEL_UPDATE_HOST");
        feed = updateFeedURL(host && *host ? host : KORVEL_UPDATE_HOST, KORVEL_UPDATE_PATH,
                             PreferenceController::serverAddress().value_or(""), KORVEL_UPDATE_FEED_FILE);
    }
    nlohmann::json out = nlohmann::json::object();
    out["feed"] = feed;
    out["currentVersion"] = KORVEL_SHORT_VERSION;
    HttpClient client(http);
    HttpRequest request;
    request.url = feed;
    request.headers = {{"Accept", "application/json"}};
    auto reply = client.perform(std::move(request));
    int status = kProbeOk;
    // The order matters: the status is read only once a response is known to exist.
    if (reply.error || !reply.response || reply.response->status != 200) {
        // The client's own error comes first; without one the status is shown, such as HTTP 404,
        // or HTTP 0 when there was no response.
        out["error"] =
            reply.error ? reply.error->text() : fmt::format("HTTP {}", reply.response ? reply.response->status : 0);
        status = kProbeFailed;
    } else {
        auto reading = readUpdateFeed(reply.response->body);
        if (reading.version) {
            out["offeredVersion"] = *reading.version;
            // Only a strictly higher version counts, so a feed offering the current version gives
            // false.
            out["updateAvailable"] = compareVersions(*reading.version, KORVEL_SHORT_VERSION) > 0;
        } else {
            // Relies on readUpdateFeed setting error whenever it gives no version.
            out["error"] = reading.error->text();
            status = kProbeFailed;
        }
    }
    printJson(out, 2);
    return status;
}

const ProbeCommandRegistration registration({"update-check", "[--feed URL] [--ca FILE]", runUpdateCheck,
                                             "what the update feed offers (nothing is installed)"});

}  // namespace
