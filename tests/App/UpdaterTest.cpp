// The update check: the feed address per service host, version order, feed reading, and the
// check against a feed on loopback, which reports what it found and installs nothing.
#include <gtest/gtest.h>

#include "Platform/RunLoop.h"
#include "Platform/Updater.h"
#include "support/LoopbackHttpsServer.h"

using namespace korvel;

namespace {

class RecordingDelegate : public UpdaterDelegate {
public:
    void updaterDidFindUpdate(const UpdateItem& u) override { found.push_back(u.version); }
    void updaterWillInstallUpdate(const UpdateItem& u) override { installing.push_back(u.version); }
    void updaterWillInstallUpdateOnQuit(const UpdateItem& u, std::function<void()>) override {
        onQuit.push_back(u.version);
    }
    std::vector<std::string> found, installing, onQuit;
};

TEST(Updater, FeedAddressHasTheServiceHostAsOneSegment) {
    EXPECT_EQ(updateFeedURL("updates.korvel.example", "/velmoor", "www.korvel.example", "feed.json"),
              "https://updates.korvel.example/velmoor/www.korvel.example/feed.json");
    // An empty prefix adds no second slash, and the port's colon becomes %3A so that host and port
    // stay within one segment.
    EXPECT_EQ(updateFeedURL("u.example", "", "staging.example:8443", "feed.json"),
              "https://u.example/staging.example%3A8443/feed.json");
    // With its slashes and question mark escaped, the host can neither add path levels nor begin a
    // query.
    EXPECT_EQ(updateFeedURL("u.example", "/p", "evil/../x?y", "feed.json"),
              "https://u.example/p/evil%2F..%2Fx%3Fy/feed.json");
}

TEST(Updater, VersionsCompareNumericallyPartByPart) {
    struct Case {
        const char *a, *b;
        // Only the sign counts, since the result is reduced to -1, 0 or 1 below. 1.10 beats 1.9
        // because 10 is more than 9, though as text it would sort lower, and 1.0 equals 1 because
        // a missing part counts as zero.
        int sign;
    } cases[] = {{"1.10", "1.9", 1},  {"1.0", "1", 0},     {"1.0.1", "1.0", 1},
                 {"2.0", "10.0", -1}, {"1.0b", "1.0a", 1}, {"1.2.3", "1.2.3", 0}};
    for (const auto& c : cases) {
        int r = compareVersions(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(Updater, FeedReadingRefusesWhatIsNotAFeed) {
    EXPECT_EQ(readUpdateFeed(R"({"version":"1.2.0","notes":"x"})").version, "1.2.0");
    for (const char* bad : {"", "[]", "{}", R"({"version":3})", R"({"version":""})", "<rss/>"})
        EXPECT_TRUE(readUpdateFeed(bad).error) << bad;
}

TEST(Updater, TheCheckReportsANewerVersionOnlyAndInstallsNothing) {
    LoopbackHttpsServer feed;
    HttpClientConfig http;
    http.caFile = feed.caFile();
    struct Case {
        int status;
        const char* body;
        std::vector<std::string> found;
    } cases[] = {
        {200, R"({"version":"1.1.0"})", {"1.1.0"}},
        {200, R"({"version":"1.0.0"})", {}},
        {200, "not json", {}},
        {404, R"({"version":"9.0"})", {}},
    };
    for (const auto& c : cases) {
        feed.respondWith(c.status, c.body);
        RecordingDelegate delegate;
        FeedUpdater updater("1.0.0", http);
        updater.setDelegate(&delegate);
        // Automatic downloading is switched on, so the empty install lists below show that even
        // then the check only reports.
        updater.setAutomaticallyDownloadsUpdates(true);
        updater.setFeedURL(feed.baseURL() + "/velmoor/www.korvel.example/feed.json");
        bool finished = false;
        updater.setCheckFinishedHandlerForTesting([&] { finished = true; });
        updater.checkForUpdatesInBackground();
        ASSERT_TRUE(RunLoop::runUntil([&] { return finished; }));
        // Only the first case reports. The same version, an unreadable body and a 404 whose body
        // names 9.0 all finish the check with nothing found.
        EXPECT_EQ(delegate.found, c.found) << c.body;
        EXPECT_TRUE(delegate.installing.empty());
        EXPECT_TRUE(delegate.onQuit.empty());
        EXPECT_EQ(feed.requests().back().path, "/velmoor/www.korvel.example/feed.json");
    }
}

}  // namespace
