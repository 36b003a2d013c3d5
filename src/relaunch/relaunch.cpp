// relaunch <absolute path of the application> <process id>
//
// Waits until the process with that id has ended, then starts the application at that path
// again (in place of this helper, so it keeps this helper's detached session). The waiting
// goes through a pidfd, so a new process that reuses the id is never waited for by mistake
// once the descriptor is open; when the process is already gone the application starts at
// once.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: relaunch <absolute path of the application> <process id>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    std::string application = argv[1];
    std::string pidText = argv[2];
    long pid = 0;
    auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    if (ec != std::errc() || end != pidText.data() + pidText.size() || pid <= 0) return usage();
    // Only an absolute path is started: nothing is looked up through PATH.
    if (application.empty() || application[0] != '/' || ::access(application.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "relaunch: %s is not an executable given by absolute path\n", application.c_str());
        return 2;
    }

    int pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (pidfd >= 0) {
        // The descriptor becomes readable when the process has ended.
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
        ::close(pidfd);
    } else if (errno != ESRCH) {
        std::fprintf(stderr, "relaunch: cannot watch process %ld: %s\n", pid, std::strerror(errno));
        return 1;
    }

    char* arguments[] = {application.data(), nullptr};
    ::execv(application.c_str(), arguments);
    std::fprintf(stderr, "relaunch: cannot start %s: %s\n", application.c_str(), std::strerror(errno));
    return 1;
}
