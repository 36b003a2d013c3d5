#include "Platform/Updater.h"

#include <cctype>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "Platform/UrlText.h"

namespace korvel {

namespace {

std::vector<std::string> splitVersion(const std::string& v) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : v) {
        if (c == '.') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

std::optional<unsigned long long> asNumber(const std::string& s) {
    if (s.empty()) return 0ull;
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

std::string updateFeedURL(const std::string& updateHost, const std::string& updatePath, const std::string& serviceHost,
                          const std::string& feedFile) {
    return "https://" + updateHost + updatePath + "/" + percentEncodePathSegment(serviceHost) + "/" +
           percentEncodePathSegment(feedFile);
}

int compareVersions(const std::string& a, const std::string& b) {
    auto pa = splitVersion(a), pb = splitVersion(b);
    size_t n = std::max(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        std::string x = i < pa.size() ? pa[i] : "0", y = i < pb.size() ? pb[i] : "0";
        auto nx = asNumber(x), ny = asNumber(y);
        int c = 0;
        if (nx && ny) {
            c = *nx < *ny ? -1 : (*nx > *ny ? 1 : 0);
        } else {
            c = x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
        }
        if (c != 0) return c;
    }
    return 0;
}

FeedReading readUpdateFeed(const std::string& body) {
    FeedReading reading;
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("version") || !json["version"].is_string() ||
        json["version"].get<std::string>().empty()) {
        reading.error = Error("Updater", 1, "The update feed is not readable");
        return reading;
    }
    reading.version = json["version"].get<std::string>();
    return reading;
}

FeedUpdater::FeedUpdater(std::string currentVersion, HttpClientConfig http)
    : currentVersion_(std::move(currentVersion)), client_(std::make_unique<HttpClient>(std::move(http))) {}

FeedUpdater::~FeedUpdater() { *alive_ = false; }

void FeedUpdater::checkForUpdatesInBackground() {
    if (feedURL_.empty()) return;
    HttpRequest request;
    request.url = feedURL_;
    request.headers = {{"Accept", "application/json"}};
    std::weak_ptr<bool> alive = alive_;
    client_->start(std::move(request),
                   [this, alive](const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>& response,
                                 const std::optional<Error>& error) {
                       if (alive.expired()) return;
                       struct Finished {
                           std::function<void()> f;
                           ~Finished() {
                               if (f) f();
                           }
                       } finished{checkFinished_};
                       if (error || !response || response->status != 200) {
                           KLOG_INFO("update check failed: {}",
                                     error ? error->text() : std::to_string(response ? response->status : 0));
                           return;
                       }
                       auto reading = readUpdateFeed(response->body);
                       if (!reading.version) {
                           KLOG_INFO("update check failed: {}", reading.error->text());
                           return;
                       }
                       if (compareVersions(*reading.version, currentVersion_) > 0 && delegate_)
                           delegate_->updaterDidFindUpdate(UpdateItem{*reading.version});
                   });
}

}  // namespace korvel
