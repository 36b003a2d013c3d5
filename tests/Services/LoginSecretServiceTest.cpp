// The keychain against a real Secret Service: gnome-keyring-daemon, unlocked, on a
// private session bus. The test runs itself again inside a dbus-run-session whose bus
// has no activatable services, so that nothing but the daemon this test starts answers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Keychain.h"

using namespace korvel;

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildMarker = "KORVEL_SECRET_SERVICE_CHILD";
constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";
constexpr const char* kSecretTool = "/usr/bin/secret-tool";
constexpr const char* kGdbus = "/usr/bin/gdbus";

struct Spawned {
    pid_t pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
};

// Starts argv[0] (an absolute path) with the given environment additions; optional pipes.
Spawned spawn(const std::vector<std::string>& argv, bool pipeIn, bool pipeOut) {
    Spawned s;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeIn && pipe2(in, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        s.stdinFd = in[1];
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (pipeOut && pipe2(out, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        s.stdoutFd = out[0];
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&s.pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) close(in[0]);
    if (out[1] >= 0) close(out[1]);
    return s;
}

// Waits for the child up to the limit; kills it when it overstays. Returns its exit status or -1.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fd);
    return out;
}

fs::path makeTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-keyring-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
}

// The checks, run inside the private session.
void runInsideSession() {
    fs::path home = makeTempDir();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);

    SecretServiceKeychain keychain;
    // Nobody answers yet: no stored password, and nothing is stored anywhere.
    EXPECT_FALSE(keychain.password("Korvel Velmoor", "coach"));
    auto refused = keychain.setPassword("Korvel Velmoor", "coach", "not-stored");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain, KeychainError::Domain);
    EXPECT_FALSE(refused->description.empty());

    // An unlocked keyring: --unlock reads the keyring's password from standard input.
    Spawned daemon = spawn({kKeyringDaemon, "--foreground", "--unlock", "--components=secrets"}, true, false);
    ASSERT_GT(daemon.pid, 0);
    ASSERT_EQ(write(daemon.stdinFd, "test-keyring", 12), 12);
    close(daemon.stdinFd);

    // The daemon takes a moment to claim its bus name; wait for it, bounded.
    bool stored = false;
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         !stored && std::chrono::steady_clock::now() < deadline;) {
        stored = !keychain.setPassword("Korvel Velmoor", "coach", "first");
        if (!stored) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(stored);

    EXPECT_EQ(keychain.password("Korvel Velmoor", "coach"), "first");
    // Storing again replaces the item.
    EXPECT_FALSE(keychain.setPassword("Korvel Velmoor", "coach", "p\xC3\xA4ss w\xC3\xB6rd"));
    EXPECT_EQ(keychain.password("Korvel Velmoor", "coach"), "p\xC3\xA4ss w\xC3\xB6rd");
    // Items are kept apart by account and by service.
    EXPECT_FALSE(keychain.setPassword("Korvel Velmoor", "other", "second"));
    EXPECT_FALSE(keychain.password("Other Service", "coach"));
    EXPECT_EQ(keychain.password("Korvel Velmoor", "other"), "second");

    // Other programs find the item as a generic password of that service and account.
    if (access(kSecretTool, X_OK) == 0) {
        Spawned tool = spawn({kSecretTool, "lookup", "service", "Korvel Velmoor", "account", "coach"}, false, true);
        ASSERT_GT(tool.pid, 0);
        std::string printed = readAll(tool.stdoutFd);
        EXPECT_EQ(waitFor(tool.pid, 15s), 0);
        EXPECT_EQ(printed, "p\xC3\xA4ss w\xC3\xB6rd");
    }

    EXPECT_TRUE(keychain.deletePassword("Korvel Velmoor", "coach"));
    EXPECT_FALSE(keychain.password("Korvel Velmoor", "coach"));
    EXPECT_EQ(keychain.password("Korvel Velmoor", "other"), "second");

    // Nothing was written in the clear: the keyring file holds no password text.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream f(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(content.find("second"), std::string::npos) << entry.path();
    }

    // A locked keyring: the lookup says so instead of reading as "no password".
    if (access(kGdbus, X_OK) == 0) {
        Spawned lock = spawn({kGdbus, "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                              "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                              "['/org/freedesktop/secrets/collection/login']"},
                             false, false);
        ASSERT_GT(lock.pid, 0);
        ASSERT_EQ(waitFor(lock.pid, 15s), 0);
        PasswordLookup locked = keychain.lookupPassword("Korvel Velmoor", "other");
        EXPECT_FALSE(locked.password);
        ASSERT_TRUE(locked.error);
        EXPECT_EQ(locked.error->code, KeychainError::Locked) << locked.error->text();
        // No such item at all is still plainly none.
        PasswordLookup missing = keychain.lookupPassword("Other Service", "nobody");
        EXPECT_FALSE(missing.password);
        EXPECT_FALSE(missing.error);
    }

    // A service that holds its bus name but never answers: every call gives up at the
    // keychain's time-out with an error, the lookup is not read as "no password".
    kill(daemon.pid, SIGSTOP);
    {
        SecretServiceKeychain impatient(300ms);
        PasswordLookup hung = impatient.lookupPassword("Korvel Velmoor", "other");
        EXPECT_FALSE(hung.password);
        ASSERT_TRUE(hung.error);
        EXPECT_EQ(hung.error->code, KeychainError::TimedOut) << hung.error->text();
        auto refusedStore = impatient.setPassword("Korvel Velmoor", "other", "third");
        ASSERT_TRUE(refusedStore);
        EXPECT_EQ(refusedStore->code, KeychainError::TimedOut) << refusedStore->text();
        EXPECT_FALSE(impatient.deletePassword("Korvel Velmoor", "other"));
    }
    kill(daemon.pid, SIGCONT);

    kill(daemon.pid, SIGTERM);
    waitFor(daemon.pid, 10s);
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace

TEST(LoginSecretService, KeychainAgainstGnomeKeyring) {
    if (std::getenv(kChildMarker)) {
        runInsideSession();
        return;
    }
    for (const char* tool : {kDbusRunSession, kKeyringDaemon})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";

    // A session bus with no service directories: nothing is started on demand.
    fs::path dir = makeTempDir();
    fs::path config = dir / "session.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir.string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    setenv(kChildMarker, "1", 1);
    Spawned child = spawn({kDbusRunSession, "--config-file=" + config.string(), "--", self,
                           "--gtest_filter=LoginSecretService.KeychainAgainstGnomeKeyring"},
                          false, false);
    unsetenv(kChildMarker);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(waitFor(child.pid, 60s), 0) << "the checks inside the private session failed (see above)";
    std::error_code ec;
    fs::remove_all(dir, ec);
}
