/*
 * Builds the feed address, reads the feed's JSON and tells the delegate when its version is above
 * the running one. A check sends one HTTP request, whose reply passes through readUpdateFeed and
 * then compareVersions; a failed request or an unreadable feed ends in a log line. The feed
 * address must be set before a check starts, while the delegate and the finished handler are
 * looked up when the reply arrives.
 */
#include "Platform/Updater.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "Platform/Log.h"
#include "Platform/UrlText.h"
#include "Platform/Value.h"

namespace korvel {

namespace {

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part.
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

// An empty part counts as 0, so "1." equals "1.0". Otherwise the whole part must be digits that
// fit: "3b" stops from_chars before the end and gives nullopt, which makes the caller compare as
// text.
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
    // Host and path go in as given; the last two segments are encoded, so a service host "a:1"
    // becomes "a%3A1".
    return "https://" + updateHost + updatePath + "/" + percentEncodePathSegment(serviceHost) + "/" +
           percentEncodePathSegment(feedFile);
}

int compareVersions(const std::string& a, const std::string& b) {
    auto pa = splitVersion(a), pb = splitVersion(b);
    size_t n = std::max(pa.size(), pb.size());
    // The first differing part decides. For "2" against "2.0.1" the parts compare 2=2, 0=0, 0<1,
    // which gives -1.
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
    // The feed comes from outside: read with the caps of a service reply, so that a huge or
    // deeply nested body is refused before it costs memory.
    if (body.size() > Value::kMaxJsonBytes) {
        reading.error = Error(
            "Updater", 1, fmt::format("The update feed is larger than {} bytes and is not read", Value::kMaxJsonBytes));
        return reading;
    }
    auto parsed = Value::parseJson(body);
    const Dict* feed = parsed ? parsed->asDict() : nullptr;
    // A missing key reads as a null Value, and asString converts no numbers, so {"version": 2} is
    // refused like a feed without a version.
    std::optional<std::string> version = feed ? (*feed)["version"].asString() : std::nullopt;
    if (!version || version->empty()) {
        reading.error = Error("Updater", 1,
                              fmt::format("The update feed is not readable (not a JSON object with a version, or "
                                          "nested deeper than {} levels)",
                                          Value::kMaxJsonDepth));
        return reading;
    }
    reading.version = *version;
    return reading;
}

FeedUpdater::FeedUpdater(std::string currentVersion, HttpClientConfig http)
    : currentVersion_(std::move(currentVersion)) {
    // Lowers the client's own limit to what readUpdateFeed accepts; a smaller configured limit
    // stays.
    http.maxResponseBytes = std::min(http.maxResponseBytes, Value::kMaxJsonBytes);
    client_ = std::make_unique<HttpClient>(std::move(http));
}

FeedUpdater::~FeedUpdater() { *alive_ = false; }

void FeedUpdater::checkForUpdatesInBackground() {
    if (feedURL_.empty()) return;
    HttpRequest request;
    request.url = feedURL_;
    request.headers = {{"Accept", "application/json"}};
    // The callback may run after this object is gone. alive_ is the last member and so is
    // destroyed before client_, which means the weak pointer has expired by the time the client
    // goes down.
    std::weak_ptr<bool> alive = alive_;
    client_->start(std::move(request),
                   [this, alive](const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>& response,
                                 const std::optional<Error>& error) {
                       if (alive.expired()) return;
                       // Its destructor runs the handler on each return below, after the delegate
                       // call. It holds a copy, so the handler survives even if the delegate
                       // destroys the updater.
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
