// A whole publish through korvel-probe against the fake video service and moto, with faults
// on every route and kills at every stage.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Publish/PublishEndToEnd.h"

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

TEST(PublishProbe, PublishesAnImportedProjectToASharedPlaylistWithItsFilesInStorage) {
    PublishEndToEnd e2e;
    std::string why;
    if (!e2e.ready(&why)) GTEST_SKIP() << why;
    // Under the usual umask, everything of the project stays the user's alone: the store,
    // the copied and encoded videos, the thumbnails and every folder holding them.
    const mode_t previous = ::umask(022);
    auto run = e2e.publish();
    ::umask(previous);
    e2e.expectCompletePublish(run);
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(e2e.data)) {
        const auto mode = unsigned(entry.symlink_status().permissions());
        if (entry.is_directory()) {
            EXPECT_EQ(mode, 0700u) << entry.path();
        } else {
            EXPECT_EQ(mode, 0600u) << entry.path();
            ++files;
        }
    }
    EXPECT_GE(files, 1u + 3u + 3u + 6u);  // the store, the copies, the encodes, the thumbnails
    // A completed project is only reported by a second run.
    const size_t requests = e2e.service.requests().size();
    auto again = e2e.publish();
    EXPECT_EQ(again.exitStatus, 0) << again.standardError;
    EXPECT_EQ(again.result(), run.result());
    EXPECT_LE(e2e.service.requests().size(), requests + 2);  // the login only
}

}  // namespace

namespace {

// The last totals the probe printed ("encoding E uploading U").
std::pair<double, double> lastTotals(const std::string& standardError) {
    auto at = standardError.rfind("encoding ");
    if (at == std::string::npos) return {0, 0};
    double e = 0, u = 0;
    if (std::sscanf(standardError.c_str() + at, "encoding %lf uploading %lf", &e, &u) != 2) return {0, 0};
    return {e, u};
}

struct KillPoint {
    const char* name;
    std::function<bool(PublishEndToEnd&, const std::string&)> reached;
};

// A condition that has held for a while: the reply that made it true has been handled.
class Held {
public:
    bool operator()(bool now) {
        if (!now) {
            since_.reset();
            return false;
        }
        if (!since_) since_ = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *since_ > std::chrono::milliseconds(300);
    }

private:
    std::optional<std::chrono::steady_clock::time_point> since_;
};

size_t serviceCount(PublishEndToEnd& e2e, const std::function<size_t(FakeVideoService::State&)>& count) {
    size_t n = 0;
    e2e.service.withState([&](FakeVideoService::State& s) { n = count(s); });
    return n;
}

std::vector<KillPoint> killPoints(bool all) {
    auto clips = [](FakeVideoService::State& s) { return s.clips.size(); };
    auto angles = [](FakeVideoService::State& s) {
        size_t n = 0;
        for (const auto& [id, c] : s.clips) n += c.angles.size();
        return n;
    };
    std::vector<KillPoint> points{
        {"encoding", [](PublishEndToEnd&, const std::string& err) { return lastTotals(err).first > 0.05; }},
        {"uploading", [](PublishEndToEnd&, const std::string& err) { return lastTotals(err).second > 0.05; }},
        {"playlist made",
         [held = std::make_shared<Held>()](PublishEndToEnd& e2e, const std::string&) {
             return (*held)(serviceCount(e2e, [](auto& s) { return s.playlists.size(); }) >= 1);
         }},
        {"one clip made",
         [held = std::make_shared<Held>(), clips](PublishEndToEnd& e2e, const std::string&) {
             return (*held)(serviceCount(e2e, clips) >= 1);
         }},
        {"one angle posted", [held = std::make_shared<Held>(), angles](PublishEndToEnd& e2e, const std::string&) {
             return (*held)(serviceCount(e2e, angles) >= 1);
         }}};
    if (!all) return points;
    std::vector<KillPoint> more{
        {"encoding later", [](PublishEndToEnd&, const std::string& err) { return lastTotals(err).first > 0.5; }},
        {"uploading later", [](PublishEndToEnd&, const std::string& err) { return lastTotals(err).second > 0.3; }},
        {"all clips made",
         [held = std::make_shared<Held>(), clips](PublishEndToEnd& e2e, const std::string&) {
             return (*held)(serviceCount(e2e, clips) >= 3);
         }},
        {"two angles posted",
         [held = std::make_shared<Held>(), angles](PublishEndToEnd& e2e, const std::string&) {
             return (*held)(serviceCount(e2e, angles) >= 2);
         }},
        {"three angles posted", [held = std::make_shared<Held>(), angles](PublishEndToEnd& e2e, const std::string&) {
             return (*held)(serviceCount(e2e, angles) >= 3);
         }}};
    points.insert(points.begin() + 1, more[0]);
    points.insert(points.begin() + 3, more[1]);
    points.insert(points.end(), more.begin() + 2, more.end());
    return points;
}

TEST(PublishProbe, SurvivesAKillAtEveryStageAndResumesWhenRunAgain) {
    PublishEndToEnd e2e;
    std::string why;
    if (!e2e.ready(&why)) GTEST_SKIP() << why;
    // The whole list where there is time for it (KORVEL_LONG_TESTS=1); CI takes five points.
    const bool all = std::getenv("KORVEL_LONG_TESTS") != nullptr;
    auto points = killPoints(all);
    size_t killed = 0;
    for (auto& point : points) {
        auto run = e2e.publish([&](const std::string& err) { return point.reached(e2e, err); });
        if (run.exitStatus == 0) break;  // finished before the point was reached
        ASSERT_EQ(run.signal, SIGKILL) << point.name << ": " << run.standardError;
        ++killed;
        // Its children died with it.
        for (int i = 0; i < 100 && !e2e.processesUsingData().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(e2e.processesUsingData().empty()) << point.name;
    }
    EXPECT_GE(killed, all ? 8u : 4u);
    auto last = e2e.publish();
    e2e.expectCompletePublish(last, killed);
}

// Where the interrupt lands: amid the uploads, or while the service has the clip creations
// and the share and holds their replies back (the service acts once the hold ends, as a slow
// one does). Either way the resumed run makes nothing a second time.
struct InterruptPoint {
    const char* name;
    std::chrono::milliseconds holdClipsAndShare;
    std::function<bool(PublishEndToEnd&, const std::string&)> reached;
};

TEST(PublishProbe, AnInterruptSavesExitsAndResumes) {
    const std::vector<InterruptPoint> points{
        {"uploading", std::chrono::milliseconds(0),
         [](PublishEndToEnd&, const std::string& err) { return lastTotals(err).second > 0.05; }},
        {"clips and share in flight", std::chrono::milliseconds(2000), [](PublishEndToEnd& e2e, const std::string&) {
             return e2e.service.requests("POST", "/api/v2/playlists/*/clips").size() >= 3 &&
                    e2e.service.requests("POST", "/api/v2/playlists/*/share").size() >= 1;
         }}};
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        PublishEndToEnd e2e;
        std::string why;
        if (!e2e.ready(&why)) GTEST_SKIP() << why;
        if (point.holdClipsAndShare.count() > 0) {
            const auto hold = FakeVideoService::Fault::delayed(point.holdClipsAndShare);
            e2e.service.failNext("POST", "/api/v2/playlists/*/clips", hold, 3);
            e2e.service.failNext("POST", "/api/v2/playlists/*/share", hold, 1);
        }
        auto stopped = e2e.publish([&](const std::string& err) { return point.reached(e2e, err); }, SIGTERM);
        EXPECT_EQ(stopped.exitStatus, 4) << stopped.standardError;
        EXPECT_NE(stopped.standardError.find("interrupted"), std::string::npos);
        e2e.expectCompletePublish(e2e.publish());
    }
}

}  // namespace
