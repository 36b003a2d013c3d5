#pragma once
// Software updates. On this system the package manager installs updates, so the shipped
// updater only reads the update feed and tells its delegate what it found; it never
// downloads or installs anything. The delegate's three callbacks are those an installing
// updater would also call (found, installing, install on quit with an install-now action),
// so an updater that installs could take its place behind the same interface.
//
// The feed is fetched over HTTPS from an address built from the configured service host:
// "https://<update host><path>/<service host, percent-encoded>/<feed file>", so every
// service host has a feed of its own. The feed is JSON: {"version": "<version>"} (further
// keys are ignored). A version above the running one is an update.
//
// Thread-safety: main thread only; the delegate is called on the main queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Error.h"
#include "Platform/HttpClient.h"

namespace korvel {

struct UpdateItem {
    std::string version;
};

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual void updaterDidFindUpdate(const UpdateItem& update) = 0;
    virtual void updaterWillInstallUpdate(const UpdateItem& update) = 0;
    // installNow installs the update at once when run; the delegate may keep it for later.
    virtual void updaterWillInstallUpdateOnQuit(const UpdateItem& update, std::function<void()> installNow) = 0;
};

class Updater {
public:
    virtual ~Updater() = default;
    virtual void setDelegate(UpdaterDelegate* delegate) = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
    virtual void setFeedURL(const std::string& url) = 0;
    virtual void checkForUpdatesInBackground() = 0;
};

// The feed address for a service host (see above). updatePath starts with "/" or is empty.
std::string updateFeedURL(const std::string& updateHost, const std::string& updatePath, const std::string& serviceHost,
                          const std::string& feedFile);

// Orders dotted version texts numerically part by part ("1.10" > "1.9"; a missing part is 0;
// a non-numeric part compares as text). Negative, zero or positive.
int compareVersions(const std::string& a, const std::string& b);

// The version the feed offers, or an error for a reply that is not a feed.
struct FeedReading {
    std::optional<std::string> version;
    std::optional<Error> error;
};
FeedReading readUpdateFeed(const std::string& body);

class FeedUpdater : public Updater {
public:
    FeedUpdater(std::string currentVersion, HttpClientConfig http = {});
    ~FeedUpdater() override;

    void setDelegate(UpdaterDelegate* delegate) override { delegate_ = delegate; }
    void setAutomaticallyDownloadsUpdates(bool on) override { automaticDownload_ = on; }
    void setFeedURL(const std::string& url) override { feedURL_ = url; }
    // Fetches the feed; an update above the running version reaches updaterDidFindUpdate.
    // Failures are logged and go no further.
    void checkForUpdatesInBackground() override;

    const std::string& feedURL() const { return feedURL_; }
    // Runs after every check has ended, however it ended.
    void setCheckFinishedHandlerForTesting(std::function<void()> handler) { checkFinished_ = std::move(handler); }
    bool automaticallyDownloadsUpdates() const { return automaticDownload_; }

private:
    std::string currentVersion_;
    std::unique_ptr<HttpClient> client_;
    UpdaterDelegate* delegate_ = nullptr;
    std::string feedURL_;
    bool automaticDownload_ = false;
    std::function<void()> checkFinished_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel
