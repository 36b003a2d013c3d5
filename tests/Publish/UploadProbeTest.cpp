// korvel-probe upload (after import and encode) and korvel-probe speedtest, with the fake
// video service handing out moto's temporary credentials.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/ChildProcess.h"
#include "Publish/PublishHarness.h"
#include "support/BuildPaths.h"
#include "support/FakeVideoService.h"
#include "support/MediaFixtures.h"
#include "support/MotoServer.h"

// POSIX makes the process environment available here as a null-terminated array of "NAME=value"
// strings, which ProbeRun copies for the child.
extern char** environ;

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

// Holds both servers a probe run talks to, plus the environment and password file that point the
// probe at them. The storage credentials moto prepares are put into the service's state, so the
// probe gets them from the service and not from its command line. Members are destroyed in reverse
// order, so moto goes before the service whose certificates it was built with.
struct ProbeRun {
    FakeVideoService service;
    std::unique_ptr<MotoServer> moto;
    MotoServer::Credentials credentials;
    std::vector<std::string> env;
    std::string probe = korvel::test::probePath();

    explicit ProbeRun(const fs::path& root) {
        service.seedStandardData();
        moto = std::make_unique<MotoServer>(service.certificates());
        credentials = moto->prepare("korvel-probe-bucket");
        service.withState([&](FakeVideoService::State& s) {
            s.storageCredentials = Dict{{"accessKey", credentials.accessKey},
                                        {"secretKey", credentials.secretKey},
                                        {"sessionToken", credentials.sessionToken},
                                        {"destinationBucket", "korvel-probe-bucket"},
                                        {"contentServerId", 5}};
        });
        // rfind with position 0 tests for a prefix, so only the bus address itself is dropped, and
        // the value added below is the only one in the list.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
        // Both CA variables name the same file because moto was started with the service's own
        // certificates.
        env.push_back("KORVEL_SERVICE_CA_FILE=" + service.caFile().string());
        env.push_back("KORVEL_S3_ENDPOINT=" + moto->endpointURL());
        env.push_back("KORVEL_S3_CA_FILE=" + service.caFile().string());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
        // The temporary stream closes at the end of this statement, so the password is on disk
        // before any run reads it.
        std::ofstream(root / "password") << "secret\n";
    }
    ChildProcess::Result run(std::vector<std::string> args, const fs::path& root) {
        // args must hold at least the subcommand. The login options go right after it:
        // {"speedtest", "--school", "s1"} becomes speedtest --user coach ... --service host
        // --school s1.
        std::vector<std::string> all = {
            args[0], "--user", "coach", "--password-file", (root / "password").string(), "--service", service.host()};
        all.insert(all.end(), args.begin() + 1, args.end());
        ChildProcess child(probe, all);
        child.setEnvironment(env);
        // A refusal no retry heals ends the run at once (the probe itself would retry it).
        std::string log;
        // The whole log so far is searched, not just the new piece, because an error message may
        // arrive split over two reads.
        child.setStandardErrorHandler([&](std::string_view data) {
            log.append(data);
            if (MotoServer::showsHopelessStorageError(log)) child.terminate();
        });
        auto result = child.run();
        result.standardError = log;
        // An ASSERT would not compile here, since it returns void and this method returns a
        // result.
        EXPECT_FALSE(MotoServer::showsHopelessStorageError(log)) << log;
        return result;
    }
};

}  // namespace

// The three subcommands hand the project on through the data folder, so their order matters.
// Import and encode run without the prepared environment; only upload needs the servers.
TEST(UploadProbe, PutsAnEncodedProjectIntoS3) {
    if (!MotoServer::installed()) GTEST_SKIP() << "moto_server is not installed (scripts/setup says how)";
    MediaTempDir root("korvel-probe-upload");
    const std::string video = root / "game clip.mpg";
    fs::copy_file(publishSources().standard43, video);
    const std::string data = root / "data";
    ProbeRun peers(root.path());

    auto imported = ChildProcess(peers.probe, {"import", "--data", data, video}).run();
    ASSERT_EQ(imported.exitStatus, 0) << imported.standardError;
    auto encoded = ChildProcess(peers.probe, {"encode", "--data", data}).run();
    ASSERT_EQ(encoded.exitStatus, 0) << encoded.standardError;
    auto uploaded = peers.run({"upload", "--data", data, "--school", "s1", "--team", "t1"}, root.path());
    ASSERT_EQ(uploaded.exitStatus, 0) << uploaded.standardError;

    auto out = nlohmann::json::parse(uploaded.standardOutput);
    ASSERT_GE(out["files"].size(), 3u);  // a video and its two thumbnails at least
    for (const auto& f : out["files"]) {
        const std::string path = f["path"];
        EXPECT_EQ(f["publishState"].get<int>(), 2) << path;
        EXPECT_EQ(f["bucket"], "korvel-probe-bucket");
        // The key is the bare file name, without the folders that lead to it in the data folder.
        EXPECT_EQ(f["key"], fs::path(path).filename().string());
        auto stored = peers.moto->object("korvel-probe-bucket", f["key"]);
        ASSERT_TRUE(stored) << path;
        EXPECT_EQ(stored->size, int64_t(fs::file_size(path)));
        // S3 gives an object put in one piece its MD5 as ETag, while a multipart ETag ends in a
        // dash and the part count, so a multipart upload would not match here.
        EXPECT_EQ(stored->etag, stored->md5);
        EXPECT_TRUE(stored->publicRead);
    }
    auto requests = peers.service.requests("POST", "/api/v2/upload-requests/move");
    ASSERT_EQ(requests.size(), out["files"].size());
    EXPECT_EQ((*(*requests[0].json().asDict())["options"].asDict())["schoolId"].stringOr(), "s1");
    EXPECT_EQ(uploaded.standardOutput.find(peers.credentials.secretKey), std::string::npos);
    EXPECT_EQ(uploaded.standardError.find(peers.credentials.sessionToken), std::string::npos);
    // The application's log in the data folder carries no secret either.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        // A file counts as a log by its extension or by "log" anywhere in its path, so logs/a.txt
        // is read as well.
        if (entry.path().extension() != ".log" && entry.path().string().find("log") == std::string::npos) continue;
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.find(peers.credentials.secretKey), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(peers.credentials.sessionToken), std::string::npos) << entry.path();
    }
}

TEST(UploadProbe, SpeedTestPrintsTheMeanOrFails) {
    if (!MotoServer::installed()) GTEST_SKIP() << "moto_server is not installed (scripts/setup says how)";
    MediaTempDir root("korvel-probe-speed");
    ProbeRun peers(root.path());
    auto ok = peers.run({"speedtest", "--school", "s1", "--team", "t1"}, root.path());
    ASSERT_EQ(ok.exitStatus, 0) << ok.standardError;
    auto out = nlohmann::json::parse(ok.standardOutput);
    EXPECT_GT(out["averageSpeedKbps"].get<double>(), 0);

    // The fault is queued only after the good run, as the next move request uses it up.
    peers.service.failNext("POST", "/api/v2/upload-requests/move", FakeVideoService::Fault::withStatus(500));
    auto failed = peers.run({"speedtest", "--school", "s1", "--team", "t1"}, root.path());
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_NE(failed.standardError.find("Failed SpeedTest"), std::string::npos) << failed.standardError;
    // Started directly, this call lacks the team and also the login options run() would add. An
    // incomplete command line exits with 2, a speed test that fails with 1.
    auto usage = ChildProcess(peers.probe, {"speedtest", "--school", "s1"}).run();
    EXPECT_EQ(usage.exitStatus, 2);
}
