// Seeded SIGKILLs of `korvel-probe publish` across its encodes, uploads, clip creations and
// completion, each followed by a new run, against the fake video service and moto.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "Data/KorvelCoreData.h"
#include "Publish/PublishEndToEnd.h"
#include "support/StoreFileReader.h"

using namespace korvel;
using namespace korvel::test;

namespace {

enum class Phase { Encode, Upload, Clips, Completion };

const char* nameOf(Phase p) {
    switch (p) {
    case Phase::Encode: return "encode";
    case Phase::Upload: return "upload";
    case Phase::Clips: return "clip creation";
    case Phase::Completion: return "completion";
    }
    return "?";
}

// The last totals the probe printed ("encoding E uploading U"), if any.
std::optional<std::pair<double, double>> lastTotals(const std::string& standardError) {
    auto at = standardError.rfind("encoding ");
    if (at == std::string::npos) return std::nullopt;
    double e = 0, u = 0;
    if (std::sscanf(standardError.c_str() + at, "encoding %lf uploading %lf", &e, &u) != 2) return std::nullopt;
    return std::make_pair(e, u);
}

struct Counts {
    size_t credentials = 0, clipPosts = 0, anglePosts = 0, statusTwo = 0;
};

Counts countsOf(const FakeVideoService& service) {
    Counts c;
    for (const auto& r : service.requests("PUT", "/api/v2/playlists/*")) {
        const Value body = r.json();
        const Dict* d = body.asDict();
        const auto status = d ? (*d)["status"].intOr() : 0;
        c.statusTwo += status == 2;
    }
    c.credentials = service.requests("POST", "/api/v2/upload-requests/move").size();
    c.clipPosts = service.requests("POST", "/api/v2/playlists/*/clips").size();
    c.anglePosts = service.requests("POST", "/api/v2/playlists/*/clips/*/angles").size();
    return c;
}

// Whether the run, since it started (its counts then), has reached the phase.
bool reached(Phase phase, const std::string& standardError, const Counts& before, const Counts& now) {
    auto totals = lastTotals(standardError);
    switch (phase) {
    case Phase::Encode: return totals && totals->first < 0.999;
    case Phase::Upload: return now.credentials > before.credentials && totals && totals->second < 0.999;
    case Phase::Clips: return now.clipPosts > before.clipPosts;
    case Phase::Completion: return now.anglePosts > before.anglePosts || now.statusTwo > before.statusTwo;
    }
    return false;
}

// No creation is in flight: the service has finished every playlist, clip and angle request
// it took, and the probe's store file holds every id it handed out.
bool nothingInFlight(PublishEndToEnd& e2e, StoreFileReader& disk) {
    const size_t playlistPosts = e2e.service.requests("POST", "/api/v2/playlists").size();
    const Counts counts = countsOf(e2e.service);
    std::set<std::string> playlists, clips, angles;
    e2e.service.withState([&](FakeVideoService::State& s) {
        for (const auto& [id, p] : s.playlists) playlists.insert(id);
        for (const auto& [id, c] : s.clips) {
            clips.insert(id);
            angles.insert(c.angleIds.begin(), c.angleIds.end());
        }
    });
    if (playlistPosts != playlists.size() || counts.clipPosts != clips.size() || counts.anglePosts != angles.size())
        return false;
    auto onDisk = [&](const std::set<std::string>& ids, const char* entity, const char* attribute) {
        auto stored = disk.values(entity, attribute);
        std::set<std::string> have(stored.begin(), stored.end());
        for (const auto& id : ids)
            if (!have.count(id)) return false;
        return true;
    };
    return onDisk(playlists, "PublishSettings", "playlistId") && onDisk(clips, "VideoClip", "korvelClipId") &&
           onDisk(angles, "VideoClip", "korvelClipAngleId");
}

// A kill lands only while no creation is in flight (nothingInFlight): what such a call made is
// the one thing a new run may make again, so the end is exactly one playlist, complete and
// shared, each clip and angle made once, and no object in storage that no file names.
TEST(PublishKillLoop, SeededKillsAcrossThePublishMakeNothingTwice) {
    PublishEndToEnd e2e;
    std::string why;
    if (!e2e.ready(&why)) GTEST_SKIP() << why;
    const char* seedText = std::getenv("KORVEL_KILL_SEED");
    const unsigned seed = seedText ? unsigned(std::strtoul(seedText, nullptr, 10)) : 20261219u;
    SCOPED_TRACE(fmt::format("KORVEL_KILL_SEED={}", seed));
    std::mt19937 rng(seed);

    // The clips are made once, as soon as the first upload has the bucket (during the first
    // encodes), so that kill comes first; then most at the encodes, which a kill only sets
    // back; then the uploads (their credentials held back a little, so that they last) and
    // the completion. A point whose phase has passed takes the next phase the run reaches.
    e2e.service.failNext("POST", "/api/v2/upload-requests/move",
                         FakeVideoService::Fault::delayed(std::chrono::milliseconds(300)), 60);
    std::vector<Phase> points;
    for (auto [phase, n] : {std::pair{Phase::Clips, 1}, {Phase::Encode, 9}, {Phase::Upload, 4}, {Phase::Completion, 4}})
        for (int i = 0; i < n; ++i) points.push_back(phase);
    // The probe's application folder under its data home, as the application names it.
    const std::string storeFile =
        (std::filesystem::path(e2e.data) / KORVEL_APP_NAME / KorvelCoreData::kStoreFilename).string();
    StoreFileReader disk(storeFile);

    std::map<Phase, int> killedIn;
    int kills = 0, unsettled = 0;
    for (Phase point : points) {
        const Counts before = countsOf(e2e.service);
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(rng));
        std::optional<Phase> landed;
        std::optional<std::chrono::steady_clock::time_point> due;
        auto run = e2e.publish([&](const std::string& standardError) {
            const Counts now = countsOf(e2e.service);
            if (!due) {
                for (Phase p : {Phase::Encode, Phase::Upload, Phase::Clips, Phase::Completion})
                    if (p >= point && reached(p, standardError, before, now)) {
                        landed = p;
                        due = std::chrono::steady_clock::now() + delay;
                        break;
                    }
                return false;
            }
            const auto now2 = std::chrono::steady_clock::now();
            if (now2 < *due) return false;
            if (nothingInFlight(e2e, disk)) return true;
            if (now2 - *due < std::chrono::seconds(10)) return false;
            ++unsettled;
            return true;
        });
        if (run.exitStatus == 0) break;  // finished before the points ran out: the run below reports it
        ASSERT_EQ(run.signal, SIGKILL) << nameOf(point) << ": " << run.standardError;
        ++kills;
        ++killedIn[*landed];
    }
    std::string spread;
    for (const auto& [phase, n] : killedIn) spread += fmt::format(" {} {}", nameOf(phase), n);
    SCOPED_TRACE("kills:" + spread);
    fmt::print("{} kills:{}\n", kills, spread);
    EXPECT_GE(kills, 15);
    for (Phase p : {Phase::Encode, Phase::Upload, Phase::Clips, Phase::Completion})
        EXPECT_GE(killedIn[p], 1) << nameOf(p);
    EXPECT_EQ(unsettled, 0) << "kills that had to land with a creation in flight";

    auto last = e2e.publish();
    e2e.expectCompletePublish(last, size_t(kills));
    auto result = last.result();
    ASSERT_TRUE(result.is_object());
    std::set<std::string> named;
    for (const auto& clip : result["clips"])
        for (const auto& file : clip["files"])
            if (file["key"].is_string()) named.insert(file["key"].get<std::string>());
    e2e.service.withState([&](FakeVideoService::State& s) {
        EXPECT_EQ(s.playlists.size(), 1u);
        EXPECT_EQ(s.clips.size(), 3u);
        for (const auto& [id, clip] : s.clips) EXPECT_EQ(clip.angles.size(), 1u) << id;
        for (const auto& [id, playlist] : s.playlists) {
            EXPECT_EQ(playlist.status, 2) << id;
            EXPECT_EQ(std::set<std::string>(playlist.sharedWith.begin(), playlist.sharedWith.end()),
                      std::set<std::string>{"g1"});
        }
    });
    const auto keys = e2e.moto->keys(PublishEndToEnd::kBucket);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), named) << "orphaned or missing objects";
    EXPECT_EQ(keys.size(), named.size());
}

}  // namespace
