#include "Platform/ChildProcess.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel {

namespace {
std::atomic<ChildProcess::PollFunction> gPollOverride{nullptr};
ChildProcess::PollFunction pollFunction() {
    auto f = gPollOverride.load();
    return f ? f : [](struct pollfd* fds, unsigned long n, int timeout) { return ::poll(fds, nfds_t(n), timeout); };
}
}  // namespace

void ChildProcess::setPollFunctionForTesting(PollFunction function) { gPollOverride.store(function); }

namespace {

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return int(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Through the pidfd where the kernel gave one, by pid otherwise.
void signalChild(int pidfd, pid_t pid, int sig) {
    if (pidfd >= 0)
        pidfdSendSignal(pidfd, sig);
    else
        kill(pid, sig);
}

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
};

// Everything the new child needs, made before the fork: between fork and exec the child
// may only make system calls (another thread may have held any lock at the fork).
struct Launch {
    const char* executable;
    char** argv;
    char** envp;
    const char* workingDirectory;  // or nullptr
    int standardOutput;
    int standardError;
    pid_t parent;
};

// The child's side: dies with its parent (a killed import leaves no ffmpeg running on its
// own), standard input from /dev/null, the two pipes, default signals, umask 077, no other
// descriptor.
// A failure is written to `report` as an errno value and the child exits.
[[noreturn]] void becomeChild(const Launch& launch, int report) {
    auto fail = [&](int error) {
        [[maybe_unused]] ssize_t n = ::write(report, &error, sizeof error);
        ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have died before the line above took effect: then no signal comes.
    if (::getppid() != launch.parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) fail(errno);
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(launch.standardOutput, STDOUT_FILENO) < 0 ||
        ::dup2(launch.standardError, STDERR_FILENO) < 0)
        fail(errno);
    if (launch.workingDirectory && ::chdir(launch.workingDirectory) != 0) fail(errno);
    // What a child writes (a rip, an encode, a thumbnail) is the user's alone, whatever
    // umask the application was started with.
    ::umask(077);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every descriptor above the standard three closes, except the report pipe (close on exec).
    if (report > 3) ::syscall(SYS_close_range, 3U, unsigned(report - 1), 0U);
    ::syscall(SYS_close_range, unsigned(report + 1), ~0U, 0U);
    ::execve(launch.executable, launch.argv, launch.envp);
    fail(errno);
}

// Forks and execs; 0 when the child runs the executable, else the errno why not.
int startChild(pid_t& pid, const Launch& launch) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (pid == 0) {
        ::close(report[0]);
        becomeChild(launch, report[1]);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    do { n = ::read(report[0], &error, sizeof error); } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == ssize_t(sizeof error)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        pid = -1;
        return error ? error : ECHILD;
    }
    return 0;
}

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One output stream of the child: hands data to its handler or keeps it.
struct Stream {
    int fd = -1;
    ChildProcess::DataHandler* handler = nullptr;
    std::string* kept = nullptr;
    size_t keepLimit = SIZE_MAX;  // with a handler, only a tail is kept

    void deliver(const char* data, size_t n) {
        if (handler && *handler) (*handler)(std::string_view(data, n));
        if (!kept) return;
        kept->append(data, n);
        if (kept->size() > keepLimit) kept->erase(0, kept->size() - keepLimit);
    }

    // Reads what is there; returns false at end of file or on a hard error.
    bool drain() {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                deliver(buffer, size_t(n));
                continue;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
};

}  // namespace

ChildProcess::ChildProcess(std::string executable, std::vector<std::string> arguments)
    : executable_(std::move(executable)), arguments_(std::move(arguments)) {}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::isRunning() const {
    MutexLock lock(mutex_);
    return pidfd_ >= 0;
}

void ChildProcess::terminate() {
    MutexLock lock(mutex_);
    terminateRequested_ = true;
    if (pidfd_ >= 0) pidfdSendSignal(pidfd_, SIGTERM);
    if (wakeWrite_ >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &c, 1);
    }
}

ChildProcess::Result ChildProcess::run() {
    Result result;
    {
        MutexLock lock(mutex_);
        if (ran_) {
            result.launchError = Error(ChildProcessError::Domain, ChildProcessError::AlreadyRun, "already run");
            return result;
        }
        ran_ = true;
    }
    if (executable_.empty() || executable_.front() != '/') {
        result.launchError = Error(ChildProcessError::Domain, ChildProcessError::NotAnAbsolutePath,
                                   "not an absolute path: " + executable_);
        return result;
    }

    Pipe out, err, wake;
    if (!out.open() || !err.open() || !wake.open()) {
        result.launchError = Error(ErrorDomain::Posix, errno, std::string("pipe: ") + std::strerror(errno));
        return result;
    }
    setNonBlocking(out.read);
    setNonBlocking(err.read);
    setNonBlocking(wake.read);
    setNonBlocking(wake.write);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable_.c_str()));
    for (auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    char** env = environ;
    if (environment_) {
        for (auto& e : *environment_) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    Launch launch{executable_.c_str(), argv.data(), env,       workingDirectory_ ? workingDirectory_->c_str() : nullptr,
                  out.write,           err.write,   ::getpid()};

    pid_t pid = -1;
    int pidfd = -1;
    {
        // The lock makes a concurrent terminate() either come before the launch (and
        // prevent it) or find the child's pidfd.
        MutexLock lock(mutex_);
        if (terminateRequested_) {
            result.terminated = true;
            result.launchError =
                Error(ChildProcessError::Domain, ChildProcessError::TerminatedBeforeLaunch, "terminated before launch");
        } else {
            int rc = startChild(pid, launch);
            if (rc != 0) {
                result.launchError = Error(ErrorDomain::Posix, rc, "spawn " + executable_ + ": " + std::strerror(rc));
                pid = -1;
            } else {
                pidfd = pidfdOpen(pid);
                pidfd_ = pidfd;
                wakeWrite_ = wake.write;
            }
        }
    }
    out.closeWrite();
    err.closeWrite();
    if (pid < 0) return result;
    result.launched = true;

    Stream streams[2];
    streams[0] = {out.read, &outputHandler_, outputHandler_ ? nullptr : &result.standardOutput};
    streams[1] = {err.read, &errorHandler_, &result.standardError, errorHandler_ ? kStandardErrorTail : SIZE_MAX};
    bool streamOpen[2] = {true, true};

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> killAt;
    bool exited = false;
    int status = 0;

    auto reapIfExited = [&](bool block) {
        pid_t r;
        do { r = waitpid(pid, &status, block ? 0 : WNOHANG); } while (r < 0 && errno == EINTR);
        if (r == pid) exited = true;
    };

    while (!exited) {
        {
            MutexLock lock(mutex_);
            if (terminateRequested_ && !killAt) {
                killAt = Clock::now() + std::chrono::milliseconds(graceMs_);
                signalChild(pidfd, pid, SIGTERM);
            }
        }
        pollfd fds[4];
        int n = 0;
        int index[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            if (!streamOpen[i]) continue;
            index[i] = n;
            fds[n++] = {streams[i].fd, POLLIN, 0};
        }
        int pidIndex = -1;
        if (pidfd >= 0) {
            pidIndex = n;
            fds[n++] = {pidfd, POLLIN, 0};
        }
        int wakeIndex = n;
        fds[n++] = {wake.read, POLLIN, 0};

        int timeout = -1;
        if (killAt) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - Clock::now()).count();
            timeout = int(std::max<long long>(0, left));
        }
        // Without a pidfd the exit is seen by polling waitpid.
        if (pidfd < 0 && (timeout < 0 || timeout > 50)) timeout = 50;

        int rc = pollFunction()(fds, nfds_t(n), timeout);
        if (rc < 0 && errno != EINTR) {
            // The child can no longer be watched: stop it and report the run as killed,
            // never as a clean exit.
            signalChild(pidfd, pid, SIGKILL);
            reapIfExited(true);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (index[i] >= 0 && (fds[index[i]].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (!streams[i].drain()) streamOpen[i] = false;
            }
        }
        if (fds[wakeIndex].revents & POLLIN) {
            char buffer[64];
            while (::read(wake.read, buffer, sizeof buffer) > 0) {}
        }
        if (pidIndex >= 0 && (fds[pidIndex].revents & POLLIN))
            reapIfExited(true);
        else if (pidfd < 0 || (!streamOpen[0] && !streamOpen[1]))
            reapIfExited(false);

        if (!exited && killAt && Clock::now() >= *killAt) {
            MutexLock lock(mutex_);
            signalChild(pidfd, pid, SIGKILL);
            killAt = Clock::now() + std::chrono::hours(24);
        }
        if (!exited && !streamOpen[0] && !streamOpen[1] && pidfd < 0) reapIfExited(true);
    }
    // What the child wrote before it exited is still in the pipes. A grandchild that holds
    // a pipe open does not keep us waiting: read only what is there now.
    for (int i = 0; i < 2; ++i) {
        if (streamOpen[i]) streams[i].drain();
    }

    {
        MutexLock lock(mutex_);
        if (pidfd >= 0) ::close(pidfd);
        pidfd_ = -1;
        wakeWrite_ = -1;
        result.terminated = terminateRequested_;
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

}  // namespace korvel
