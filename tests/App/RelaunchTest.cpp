// The relaunch helper waits for the process it is given to end, then starts the application
// by absolute path; it refuses anything else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Widgets/AppPlatform.h"
#include "support/XdgSandbox.h"

using namespace korvel;
namespace fs = std::filesystem;

namespace {

pid_t spawn(std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Relaunch, StartsTheApplicationOnlyAfterTheOldProcessEnded) {
    XdgSandbox sandbox;
    fs::path marker = sandbox.root() / "started";
    fs::path app = sandbox.root() / "fake app";
    std::ofstream(app) << "#!/bin/sh\necho started > \"" << marker.string() << "\"\n";
    fs::permissions(app, fs::perms::owner_all);

    // The "old" application: a child that lives until we close its input.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t old = ::fork();
    if (old == 0) {
        ::close(pipeFds[1]);
        char c;
        while (::read(pipeFds[0], &c, 1) > 0) {}
        ::_exit(0);
    }
    ::close(pipeFds[0]);

    pid_t helper = spawn({KORVEL_RELAUNCH_PATH, app.string(), std::to_string(old)});
    // While the old process lives, the helper has not started the application; its state
    // can be read without waiting: it is blocked in its wait.
    int status = 0;
    EXPECT_EQ(::waitpid(helper, &status, WNOHANG), 0);
    EXPECT_FALSE(fs::exists(marker));

    ::close(pipeFds[1]);
    EXPECT_EQ(waitExit(old), 0);
    EXPECT_EQ(waitExit(helper), 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST(Relaunch, RefusesBadArguments) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"relative/app", "1"}, {"/bin/true", "0"}, {"/bin/true", "12x"}, {"/bin/true"}, {"/no/such/app", "1"}}) {
        std::vector<std::string> argv{KORVEL_RELAUNCH_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(waitExit(spawn(argv)), 2) << args[0];
    }
}

TEST(Relaunch, AGoneProcessStartsTheApplicationAtOnce) {
    pid_t gone = spawn({"/bin/true"});
    waitExit(gone);
    EXPECT_EQ(waitExit(spawn({KORVEL_RELAUNCH_PATH, "/bin/true", std::to_string(gone)})), 0);
}

TEST(Relaunch, DetachedStartHasItsOwnSessionAndNoStandardStreams) {
    XdgSandbox sandbox;
    fs::path fifo = sandbox.root() / "report.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path script = sandbox.root() / "report";
    // Writes its session id and what its standard input is into the pipe we read.
    std::ofstream(script) << "#!/bin/sh\n{ cut -d' ' -f6 /proc/$$/stat; readlink /proc/self/fd/0; } > \""
                          << fifo.string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_TRUE(spawnDetached(script.string(), {}));
    // Opening the pipe for reading returns once the detached child opens it for writing.
    std::ifstream in(fifo);
    long sid = 0;
    std::string stdinTarget;
    in >> sid >> stdinTarget;
    EXPECT_NE(sid, 0);
    EXPECT_NE(sid, long(::getsid(0)));
    EXPECT_EQ(stdinTarget, "/dev/null");
    EXPECT_FALSE(spawnDetached("/no/such/program", {}));
}

}  // namespace
