#include "Platform/ChildProcess.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// Test children are small shell scripts: the product never starts a shell, but a script is
// the plainest way to make a child that behaves in one exact way.
ChildProcess shell(const std::string& script) { return ChildProcess("/bin/sh", {"-c", script}); }

fs::path freshFolder(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("korvel-child-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

}  // namespace

TEST(ChildProcessTest, ExitStatusAndOutputs) {
    struct Case {
        const char* script;
        int exitStatus;
        int signal;
        const char* out;
        const char* err;
    } cases[] = {
        {"printf out; printf err >&2", 0, 0, "out", "err"},
        {"exit 3", 3, 0, "", ""},
        {"printf partial; kill -KILL $$", -1, 9, "partial", ""},
        // Standard input is /dev/null: cat ends at once with nothing.
        {"cat; echo done", 0, 0, "done\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = shell(c.script);
        auto r = child.run();
        EXPECT_TRUE(r.launched);
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.standardOutput, c.out);
        EXPECT_EQ(r.standardError, c.err);
        EXPECT_EQ(r.succeeded(), c.exitStatus == 0 && c.signal == 0);
    }
}

TEST(ChildProcessTest, LaunchFailuresAreFailedRuns) {
    struct Case {
        std::string executable;
        std::string directory;
        std::string domain;
        long code;
    } cases[] = {
        // not an absolute path: never looked up
        {"sh", "", ChildProcessError::Domain, ChildProcessError::NotAnAbsolutePath},
        {"/nonexistent/korvel-tool", "", ErrorDomain::Posix, ENOENT},    // missing executable
        {"/bin/sh", "/nonexistent/folder", ErrorDomain::Posix, ENOENT},  // missing working folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable + " in " + c.directory);
        ChildProcess child(c.executable, {"-c", "exit 0"});
        if (!c.directory.empty()) child.setWorkingDirectory(c.directory);
        auto r = child.run();
        EXPECT_FALSE(r.launched);
        EXPECT_FALSE(r.succeeded());
        ASSERT_TRUE(r.launchError);
        EXPECT_EQ(r.launchError->domain, c.domain);
        EXPECT_EQ(r.launchError->code, c.code);
        EXPECT_FALSE(r.launchError->description.empty());
    }
}

TEST(ChildProcessTest, WorkingFolderAndEnvironment) {
    fs::path dir = freshFolder("cwd");
    {
        auto child = shell("pwd");
        child.setWorkingDirectory(dir.string());
        EXPECT_EQ(child.run().standardOutput, fs::canonical(dir).string() + "\n");
    }
    {
        // The given environment is the whole environment.
        ChildProcess child("/usr/bin/env", {});
        child.setEnvironment({"FFMPEG_DATADIR=/presets"});
        EXPECT_EQ(child.run().standardOutput, "FFMPEG_DATADIR=/presets\n");
    }
    {
        ::setenv("KORVEL_CHILD_INHERITED", "yes", 1);
        auto child = shell("printf %s \"$KORVEL_CHILD_INHERITED\"");
        EXPECT_EQ(child.run().standardOutput, "yes");
        ::unsetenv("KORVEL_CHILD_INHERITED");
    }
    fs::remove_all(dir);
}

TEST(ChildProcessTest, DrainsBothPipesWhileTheChildRuns) {
    // Far more than a pipe holds on each stream: a reader that took one pipe at a time, or
    // only after the exit, would leave the child blocked forever.
    auto child = shell("i=0; while [ $i -lt 40 ]; do head -c 8192 /dev/zero | tr '\\0' o; "
                       "head -c 8192 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done");
    auto r = child.run();
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput.size(), 40u * 8192);
    EXPECT_EQ(r.standardError.size(), 40u * 8192);
    EXPECT_EQ(r.standardOutput.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.standardError.find_first_not_of('e'), std::string::npos);
}

TEST(ChildProcessTest, StandardErrorHandedOverAsItArrives) {
    // The child waits until it is stopped; only a handler that sees its first line while it
    // runs can stop it, so a handler called after the exit would hang this test.
    auto child = shell("echo ready >&2; exec sleep 30");
    std::string seen;
    child.setStandardErrorHandler([&](std::string_view data) {
        seen.append(data);
        if (seen.find("ready") != std::string::npos) child.terminate();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = child.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.launched);
    EXPECT_TRUE(r.terminated);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(seen, "ready\n");
    // With a handler the result keeps the tail only.
    EXPECT_EQ(r.standardError, "ready\n");
}

TEST(ChildProcessTest, KeepsOnlyTheTailOfStandardErrorWithAHandler) {
    auto child = shell("head -c 100000 /dev/zero | tr '\\0' x >&2; printf END >&2");
    size_t total = 0;
    child.setStandardErrorHandler([&](std::string_view data) { total += data.size(); });
    auto r = child.run();
    EXPECT_EQ(total, 100003u);
    EXPECT_EQ(r.standardError.size(), ChildProcess::kStandardErrorTail);
    EXPECT_EQ(r.standardError.substr(r.standardError.size() - 3), "END");
}

TEST(ChildProcessTest, TerminateFromAnotherThread) {
    auto child = shell("exec sleep 30");
    std::thread stopper([&] {
        while (!child.isRunning()) std::this_thread::yield();
        child.terminate();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = child.run();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.terminated);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_FALSE(child.isRunning());
}

TEST(ChildProcessTest, ChildThatIgnoresTerminationIsKilled) {
    auto child = shell("trap '' TERM; echo ready >&2; exec sleep 30");
    child.setTerminateGraceMilliseconds(100);
    child.setStandardErrorHandler([&](std::string_view) { child.terminate(); });
    auto r = child.run();
    EXPECT_TRUE(r.terminated);
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ChildProcessTest, TerminateBeforeLaunchPreventsIt) {
    fs::path dir = freshFolder("early");
    auto child = shell("touch started");
    child.setWorkingDirectory(dir.string());
    child.terminate();
    auto r = child.run();
    EXPECT_FALSE(r.launched);
    EXPECT_TRUE(r.terminated);
    EXPECT_FALSE(fs::exists(dir / "started"));
    fs::remove_all(dir);
}

TEST(ChildProcessTest, ChildrenDieWithTheirParent) {
    // A process of ours runs a long child; when that process is killed or terminated, its
    // child must not run on alone.
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            ::close(report[0]);
            ChildProcess child("/bin/sh", {"-c", "echo $$; exec sleep 60"});
            child.setStandardOutputHandler(
                [&](std::string_view data) { [[maybe_unused]] auto n = ::write(report[1], data.data(), data.size()); });
            child.run();
            ::_exit(0);
        }
        ::close(report[1]);
        std::string line;
        char c;
        while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(report[0]);
        const pid_t grandchild = pid_t(std::atoi(line.c_str()));
        ASSERT_GT(grandchild, 0);
        int pidfd = int(::syscall(SYS_pidfd_open, grandchild, 0));
        ASSERT_GE(pidfd, 0);
        ::kill(parent, sig);
        int status = 0;
        ::waitpid(parent, &status, 0);
        pollfd fd{pidfd, POLLIN, 0};
        const int gone = ::poll(&fd, 1, 20000);
        EXPECT_EQ(gone, 1) << "the child outlived its parent";
        if (gone != 1) ::kill(grandchild, SIGKILL);
        ::close(pidfd);
    }
}

TEST(ChildProcessTest, GrandchildHoldingThePipeDoesNotKeepUsWaiting) {
    // The child leaves a background process with its standard error still open.
    auto child = shell("sleep 5 & echo left >&2; exit 0");
    auto start = std::chrono::steady_clock::now();
    auto r = child.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardError, "left\n");
}

TEST(ChildProcessTest, AWaitThatFailsEndsTheChildAndIsNoSuccess) {
    // Waiting for the child fails (as poll does when memory runs out): the run must not
    // read as a clean exit, and no child may be left behind.
    ChildProcess::setPollFunctionForTesting([](struct pollfd*, unsigned long, int) {
        errno = ENOMEM;
        return -1;
    });
    auto child = shell("sleep 30");
    auto r = child.run();
    ChildProcess::setPollFunctionForTesting(nullptr);
    EXPECT_TRUE(r.launched);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.signal, 9);
    EXPECT_FALSE(child.isRunning());
}
