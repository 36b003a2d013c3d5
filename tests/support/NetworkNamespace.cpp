/*
 * Reruns one test of the running binary through unshare and judges the copy by its exit status and
 * its printed output. An environment variable marks the copy, which inOwnNetworkNamespace looks
 * up. setLoopbackUp works on whichever network namespace the calling process is in.
 */
#include "support/NetworkNamespace.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/ChildProcess.h"

namespace korvel {

namespace {
constexpr const char* kInNamespace = "KORVEL_TEST_IN_OWN_NETWORK_NAMESPACE";
}

bool inOwnNetworkNamespace() { return std::getenv(kInNamespace) != nullptr; }

bool setLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // The flags just read are written back with IFF_UP added, so the link's other flags stay
        // as they were.
        request.ifr_flags |= IFF_UP;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}

void runTestInOwnNetworkNamespace(const std::string& testName) {
    const char* unshare = "/usr/bin/unshare";
    if (::access(unshare, X_OK) != 0) GTEST_SKIP() << "no unshare";
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.push_back(std::string(kInNamespace) + "=1");
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    self.resize(size_t(n));
    ChildProcess child(unshare, {"--user", "--map-root-user", "--net", self, "--gtest_filter=" + testName});
    child.setEnvironment(environment);
    auto result = child.run();
    ASSERT_TRUE(result.launched) << (result.launchError ? result.launchError->text() : "");
    // gtest's main prints this line first, so its absence means that unshare never got as far as
    // the test program.
    if (result.standardOutput.find("Running main") == std::string::npos)
        GTEST_SKIP() << "no network namespace for an unprivileged user here: " << result.standardError;
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    // A skipped test also exits with 0 but is not counted as passed, so the count is checked too.
    EXPECT_NE(result.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << result.standardOutput;
}

}  // namespace korvel
