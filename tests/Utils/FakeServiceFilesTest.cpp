// The fake video service's files, as tools/korvel-fake-service uses them: the state it
// writes after each request reads back to the same state, and a faults file takes effect
// when it changes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/FakeVideoService.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace {

std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

struct Peer {
    FakeVideoService service;
    httplib::SSLClient client;
    Peer() : client("127.0.0.1", std::stoi(service.host().substr(service.host().find(':') + 1))) {
        client.set_ca_cert_path(service.caFile().c_str());
        client.enable_server_certificate_verification(true);
    }
    int status(const char* method, const char* path, const std::string& body = "{}") {
        auto result = std::string(method) == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
        return result ? result->status : -1;
    }
};

}  // namespace

TEST(FakeServiceFiles, TheStateFileAfterAPublishReadsBackToTheSameState) {
    MediaTempDir dir("korvel-fake-state");
    const auto file = dir.path() / "state.json";
    Peer peer;
    peer.service.seedStandardData();
    peer.service.setStateFile(file);
    // A playlist with a clip, an angle, a share and a score: every kind of record the
    // routes add; and every other member of the state away from its default, so that one
    // the file leaves out reads back different.
    FakeVideoService::State seeded;
    peer.service.withState([&](FakeVideoService::State& s) {
        s.users.front().token = "token-1";
        s.playlists["p1"] = {"p1", "NHS vs East", "c-gf", "t1", "game-1", 2, {"g1"}, {"clip-1"}};
        s.clips["clip-1"] = {"clip-1", "p1", 1, 1, 0, {Dict{{"angleName", "Sideline"}}}, {"angle-1"}};
        s.gamePlaylists["game-1"] = "p1";
        s.scores["game-1"] = {21, 14};
        s.hasScore["game-1"] = true;
        s.logFiles.push_back({"logfile", "a.log", "text/plain", "x"});
        s.keysCarrySessionIdentifier = true;
        s.nextId = 4321;
        seeded = s;
    });
    ASSERT_EQ(peer.status("POST", "/api/v2/login", R"({"username":"coach","password":"secret"})"), 200);

    auto written = Value::parseJson(readText(file));
    ASSERT_TRUE(written && written->asDict());
    Value expected;
    peer.service.withState([&](FakeVideoService::State& s) { expected = FakeVideoService::stateToJson(s); });
    EXPECT_EQ(written->toJson(), expected.toJson());
    EXPECT_EQ(FakeVideoService::stateToJson(FakeVideoService::stateFromJson(*written)).toJson(), expected.toJson());

    // Member by member against what was seeded: a member neither written nor read would
    // pass the comparisons of JSON above, not this one.
    using State = FakeVideoService::State;
    const State read = FakeVideoService::stateFromJson(*written);
    const State defaults;
    auto member = [&](auto State::*m, const char* name) {
        EXPECT_FALSE(seeded.*m == defaults.*m) << name << " is seeded with its default";
        EXPECT_TRUE(read.*m == seeded.*m) << name << " does not read back as written";
    };
    member(&State::users, "users");
    member(&State::teams, "teams");
    member(&State::groups, "groups");
    member(&State::schedules, "schedules");
    member(&State::teamCategories, "teamCategories");
    member(&State::gameCategories, "gameCategories");
    member(&State::usage, "usage");
    member(&State::hasScore, "hasScore");
    member(&State::scores, "scores");
    member(&State::privileges, "privileges");
    member(&State::statsLinks, "statsLinks");
    member(&State::angleNames, "angleNames");
    member(&State::playlists, "playlists");
    member(&State::gamePlaylists, "gamePlaylists");
    member(&State::clips, "clips");
    member(&State::storageCredentials, "storageCredentials");
    member(&State::keysCarrySessionIdentifier, "keysCarrySessionIdentifier");
    member(&State::nextId, "nextId");
    // Of a log file only its names: its content is not part of the file.
    auto names = [](const std::vector<FakeVideoService::UploadedFile>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.field + "/" + f.fileName + "/" + f.contentType);
        return out;
    };
    EXPECT_EQ(names(read.logFiles), names(seeded.logFiles));
    EXPECT_EQ(names(seeded.logFiles), std::vector<std::string>{"logfile/a.log/text/plain"});
    const Dict& d = *written->asDict();
    EXPECT_EQ(d["playlists"].asDict()->operator[]("p1").asDict()->operator[]("sharedWith").toJson(),
              nlohmann::ordered_json::array({"g1"}));
    EXPECT_EQ(d["users"].asArray()->front().asDict()->operator[]("token").stringOr(), "token-1");
}

TEST(FakeServiceFiles, AFaultsFileTakesEffectWhenItChanges) {
    MediaTempDir dir("korvel-fake-faults");
    const auto file = dir.path() / "faults.json";
    Peer peer;
    peer.service.seedStandardData();
    peer.service.setFaultsFile(file);  // not there yet: no faults
    EXPECT_EQ(peer.status("GET", "/api/v2/teams"), 200);

    writeText(file, R"([{"method": "GET", "path": "/api/v2/teams", "fault": "status", "status": 503, "times": 2},
                        {"path": "/api/v2/teams/*/groups", "fault": "html"},
                        {"path": "/api/v2/teams/t1/usage", "fault": "no such fault"}])");
    EXPECT_EQ(peer.status("GET", "/api/v2/teams"), 503);
    EXPECT_EQ(peer.status("GET", "/api/v2/teams"), 503);
    EXPECT_EQ(peer.status("GET", "/api/v2/teams"), 200);
    auto groups = peer.client.Get("/api/v2/teams/t1/groups");
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(peer.status("GET", "/api/v2/teams/t1/usage"), 200);

    // A new list replaces the old one (its counts start afresh); an empty file clears it.
    writeText(file, R"([{"method": "GET", "path": "/api/v2/teams", "fault": "status", "status": 404, "times": 1}])");
    EXPECT_EQ(peer.status("GET", "/api/v2/teams"), 404);
    EXPECT_EQ(peer.status("GET", "/api/v2/teams"), 200);
    writeText(file, "[{\"path\": \"/api/v2/teams\", \"fault\": \"status\", \"status\": 500, \"times\": 9}]");
    EXPECT_EQ(peer.status("GET", "/api/v2/teams"), 500);
    std::filesystem::remove(file);
    EXPECT_EQ(peer.status("GET", "/api/v2/teams"), 200);
}
