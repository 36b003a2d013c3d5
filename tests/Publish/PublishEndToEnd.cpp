/*
 * Runs the publish command of a probe binary as a real child process against an in-process video
 * service and a moto storage server, then checks what both ended up holding. The constructor seeds
 * the service, starts the storage and imports three clips into a data folder; ready() tells
 * whether that worked and has to be asked before publish(). Successive publish() calls use the
 * same data folder, so a run cut short by a signal can be followed by one that resumes it.
 * expectCompletePublish() then compares the last run's JSON with the service state, the stored
 * objects and the local files.
 */
#include "Publish/PublishEndToEnd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "Platform/ChildProcess.h"
#include "Publish/PublishHarness.h"
#include "support/BuildPaths.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace korvel::test {

namespace fs = std::filesystem;

// Gives the digest as lower-case hex, two digits per byte, so that it can be compared as text with
// the md5 reported for a stored object.
std::string fileMd5(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Parsing is done without exceptions: output that is empty or cut off by a kill becomes a JSON
// null, which callers can test with is_object().
nlohmann::json PublishEndToEnd::Run::result() const {
    auto j = nlohmann::json::parse(standardOutput, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

PublishEndToEnd::PublishEndToEnd() {
    probe = korvel::test::probePath();
    service.seedStandardData();
    service.setRequireToken(true);
    // Without the server the setup stops here, leaving moto null and no data folder. publish()
    // dereferences moto unchecked, so callers depend on ready() returning true first.
    if (!MotoServer::installed()) return;
    moto = std::make_unique<MotoServer>(service.certificates());
    auto creds = moto->prepare(kBucket);
    service.withState([&](FakeVideoService::State& s) {
        // The service hands out the credentials moto prepared, which ties the probe's uploads to
        // kBucket. The server id 5 here and the angle name "Sideline" below are looked for again
        // in the published angles.
        s.storageCredentials = Dict{{"accessKey", creds.accessKey},
                                    {"secretKey", creds.secretKey},
                                    {"sessionToken", creds.sessionToken},
                                    {"destinationBucket", kBucket},
                                    {"contentServerId", 5}};
        s.angleNames["t1"] = Array{Value("Sideline")};
        s.keysCarrySessionIdentifier = true;
    });
    passwordFile = root / "password";
    std::ofstream(passwordFile) << "secret\n";
    data = root / "data";
    // Three short clips of their own: one clip each.
    const auto& sources = publishSources();
    std::vector<std::string> files;
    int n = 0;
    // The counter gives each copy its own name, "part 1", "part 2" and "part 3" plus the source's
    // extension, so sources with equal file names can't collide.
    for (const std::string& source : {sources.standard43, sources.interlacedWithAudio, sources.progressiveHd}) {
        std::string name = root / fmt::format("part {}{}", ++n, fs::path(source).extension().string());
        fs::copy_file(source, name);
        files.push_back(name);
    }
    std::vector<std::string> args{"import", "--data", data};
    args.insert(args.end(), files.begin(), files.end());
    auto imported = ChildProcess(probe, args).run();
    // A constructor can't return a failure, so the reason is kept for ready() to report.
    if (imported.exitStatus != 0) {
        importError = imported.standardError;
        return;
    }
    auto j = nlohmann::json::parse(imported.standardOutput, nullptr, false);
    if (j.is_discarded()) importError = "import printed no JSON";
}

PublishEndToEnd::~PublishEndToEnd() = default;

// Writes to why only when returning false; the pointer must not be null.
bool PublishEndToEnd::ready(std::string* why) const {
    if (!moto || !moto->running()) {
        *why = "moto_server is not installed";
        return false;
    }
    if (!importError.empty()) {
        *why = "import failed: " + importError;
        return false;
    }
    return true;
}

// Blocks until the child has closed both output pipes and been reaped. The kill callback gets all
// the standard error collected so far, after every poll round, and the signal is sent at most
// once, when it first returns true. If the pipes or the spawn fail, a default Run comes back.
PublishEndToEnd::Run PublishEndToEnd::publish(const std::function<bool(const std::string&)>& kill, int signal) {
    std::vector<std::string> args{probe,      "publish",         "--data",     data,        "--user",
                                  "coach",    "--password-file", passwordFile, "--service", service.host(),
                                  "--school", "school-1",        "--team",     "t1",        "--category",
                                  "cat-1",    "--group",         "g1",         "--name",    "Week 3"};
    std::vector<std::string> env;
    // Inherited settings of these names are dropped before the test's own are appended; otherwise
    // the child could see two entries for one variable and use the wrong one.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("KORVEL_S3_", 0) == 0 || entry.rfind("KORVEL_SERVICE_CA_FILE=", 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back("KORVEL_S3_ENDPOINT=" + moto->endpointURL());
    env.push_back("KORVEL_S3_CA_FILE=" + service.caFile().string());
    env.push_back("KORVEL_SERVICE_CA_FILE=" + service.caFile().string());
    // These arrays point into the strings of args and env, so neither vector may change from here
    // until the spawn. Both need a closing null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies dup2 makes on 1
    // and 2 don't carry the flag and stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends must be closed as well: while it held them, the reads below would
    // never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Run run;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    bool killed = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (open > 0) {
        // The 20 ms timeout lets the kill condition and the deadline be checked even while the
        // child prints nothing.
        int r = ::poll(fds, 2, 20);
        for (auto& p : fds) {
            // A hangup is handled by reading too, since output may still be buffered in the pipe;
            // only a read of 0 or less closes it.
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(p.fd);
                // poll() ignores negative descriptors, so the other pipe can go on alone.
                p.fd = -1;
                --open;
                continue;
            }
            (p.fd == out[0] ? run.standardOutput : run.standardError).append(buffer, size_t(n));
        }
        (void)r;
        // A storage refusal no retry heals ends the run at once: the probe would retry it
        // until the deadline.
        if (!killed && ((kill && kill(run.standardError)) || MotoServer::showsHopelessStorageError(run.standardError) ||
                        std::chrono::steady_clock::now() > deadline)) {
            ::kill(pid, signal);
            // The loop goes on after the signal, so whatever the child wrote before ending is
            // still collected.
            killed = true;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only one of the two applies; the other field keeps its default.
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

// Finds processes by the data path in their command line, leaving out the test itself. A process
// that vanishes during the scan reads as an empty command line and doesn't match.
std::vector<int> PublishEndToEnd::processesUsingData() const {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        if (cmdline.find(data) != std::string::npos && std::stoi(name) != ::getpid()) found.push_back(std::stoi(name));
    }
    return found;
}

// kills is the number of earlier runs that were interrupted, and it widens the upper bounds. With
// 0 there must be exactly one playlist, three clip ids and one angle per clip; with 2, up to 3
// playlists, 9 clip ids and 3 angles per clip pass.
void PublishEndToEnd::expectCompletePublish(const Run& run, size_t kills) {
    // Shows just the end of a long log: of 7000 characters, the last 6000.
    ASSERT_EQ(run.exitStatus, 0) << run.standardError.substr(
        run.standardError.size() > 6000 ? run.standardError.size() - 6000 : 0);
    auto result = run.result();
    ASSERT_TRUE(result.is_object()) << run.standardOutput;
    EXPECT_EQ(result["progressState"], 4);
    EXPECT_EQ(result["sharedPlaylist"], true);
    ASSERT_EQ(result["clips"].size(), 3u);
    // Maps each storage key to its local file, for the content comparison and the folder check
    // further down.
    std::map<std::string, std::string> keyToPath;
    for (const auto& clip : result["clips"]) {
        for (const auto& file : clip["files"]) {
            EXPECT_EQ(file["publishState"], 3) << file.dump();
            ASSERT_TRUE(file["key"].is_string()) << file.dump();
            keyToPath[file["key"]] = file["path"];
            EXPECT_EQ(file["bucket"], kBucket);
        }
    }
    // A failed ASSERT inside this lambda leaves only the lambda; the folder check after it still
    // runs.
    service.withState([&](FakeVideoService::State& s) {
        // A kill after the service acted and before its reply was saved leaves an orphan: at
        // most the calls in flight at that moment (a playlist, the three clips sent at once,
        // one angle); an orphan never gets anything attached.
        ASSERT_LE(s.playlists.size(), 1 + kills);
        ASSERT_TRUE(result["playlistId"].is_string());
        ASSERT_TRUE(s.playlists.count(result["playlistId"]));
        const auto& playlist = s.playlists.at(result["playlistId"]);
        for (const auto& [id, other] : s.playlists)
            if (id != playlist.playlistId) EXPECT_TRUE(other.clipIds.empty()) << id;
        // Clips the result doesn't name count as orphans and must have no angles.
        std::set<std::string> referenced;
        for (const auto& clip : result["clips"])
            if (clip["clipId"].is_string()) referenced.insert(clip["clipId"].get<std::string>());
        for (const auto& [id, clip] : s.clips)
            if (!referenced.count(id)) EXPECT_TRUE(clip.angles.empty()) << "orphan clip " << id << " has an angle";
        EXPECT_EQ(playlist.name, "Week 3");
        EXPECT_EQ(playlist.status, 2);
        // A share in flight at a kill is sent again on resume (the same kind of call in flight
        // as above): the playlist is shared with the one group, however often it was asked.
        EXPECT_EQ(std::set<std::string>(playlist.sharedWith.begin(), playlist.sharedWith.end()),
                  std::set<std::string>{"g1"});
        EXPECT_LE(playlist.sharedWith.size(), 1u + kills);
        ASSERT_LE(playlist.clipIds.size(), 3 + 3 * kills);
        ASSERT_GE(playlist.clipIds.size(), 3u);
        // The clips are created all at once: the service's list is in no order, their fields are.
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(result["clips"][i]["clipId"].is_string());
            const std::string clipId = result["clips"][i]["clipId"];
            ASSERT_TRUE(s.clips.count(clipId)) << clipId;
            const auto& clip = s.clips.at(clipId);
            EXPECT_EQ(clip.playlistId, playlist.playlistId);
            // The order counts from 0 and the clip number from 1, so the second clip has 1 and 2.
            EXPECT_EQ(clip.order, int(i));
            EXPECT_EQ(clip.clipNumber, int(i) + 1);
            ASSERT_GE(clip.angles.size(), 1u) << clip.clipId;
            ASSERT_LE(clip.angles.size(), 1 + kills) << clip.clipId;
            // angleIds and angles are matched by position. An interrupted run may have left an
            // extra angle, so the one named in the result is looked up by id instead of taking the
            // first.
            const auto found = std::find(clip.angleIds.begin(), clip.angleIds.end(), result["clips"][i]["clipAngleId"]);
            ASSERT_NE(found, clip.angleIds.end()) << clip.clipId;
            Dict angle = clip.angles[size_t(found - clip.angleIds.begin())];
            EXPECT_EQ(angle["angleName"].stringOr(), "Sideline");
            EXPECT_EQ(angle["contentServerId"].intOr(), 5);
            // Three keys are checked per clip: two thumbnails and the single media file.
            std::vector<std::string> keys{angle["thumbnailFileName"].stringOr(),
                                          angle["largeThumbnailFileName"].stringOr()};
            const Array* files = angle["files"].asArray();
            ASSERT_TRUE(files && files->size() == 1);
            keys.push_back((*(*files)[0].asDict())["fileName"].stringOr());
            for (const auto& key : keys) {
                ASSERT_TRUE(keyToPath.count(key)) << key;
                auto stored = moto->object(kBucket, key);
                ASSERT_TRUE(stored) << key;
                // Size and digest together show that the object holds the same bytes as the local
                // file, not just that the key exists.
                EXPECT_EQ(stored->size, int64_t(fs::file_size(keyToPath[key]))) << key;
                EXPECT_EQ(stored->md5, fileMd5(keyToPath[key])) << key;
            }
        }
    });
    // Once complete, the publish folder holds the published files only.
    for (const auto& [key, path] : keyToPath)
        for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
            // Names of working files, such as one starting with ".encode-" or containing
            // ".partial", must be gone.
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name != "encoding.mp4" && name.rfind(".encode-", 0) != 0 &&
                        name.find(".partial") == std::string::npos)
                << name;
        }
}

}  // namespace korvel::test
