#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/CoreDumps.h"

using namespace korvel;

// In a child process: the change cannot be undone and must not reach the test runner.
TEST(CoreDumps, DisablingLeavesNoWayToWriteACore) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (prctl(PR_GET_DUMPABLE) != 1) _exit(10);  // the fault: dumpable by default
        if (disableCoreDumps()) _exit(11);
        rlimit limit{};
        getrlimit(RLIMIT_CORE, &limit);
        if (limit.rlim_cur != 0 || limit.rlim_max != 0) _exit(12);
        if (prctl(PR_GET_DUMPABLE) != 0) _exit(13);
        rlimit raise{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &raise) == 0 && geteuid() != 0) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
