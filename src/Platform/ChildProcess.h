#pragma once
// A child process started by absolute path with an argument array (never through a shell).
//
// The child dies with the process that started it (it gets SIGKILL when we are killed or
// end on a signal), so a killed import leaves no child running on alone. Standard input
// reads /dev/null, and the child runs with umask 077: the files it makes are private to
// the user. Standard output and standard error are pipes that are
// drained while the child runs, so a chatty child never blocks on a full pipe. What arrives
// on a pipe is either handed to a handler as it comes (on the thread that runs the child)
// or kept and returned once the child has exited. terminate() may be called from any
// thread: it stops a running child through its pidfd, and a terminate that comes before
// the launch keeps the child from being started at all.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Mutex.h"

struct pollfd;

namespace korvel {

// Why a child was not started, where the system did not say (ErrorDomain::Posix then).
namespace ChildProcessError {
inline constexpr const char* Domain = "ChildProcess";
enum Code : long {
    AlreadyRun = 1,
    NotAnAbsolutePath = 2,
    TerminatedBeforeLaunch = 3,
};
}  // namespace ChildProcessError

class ChildProcess {
public:
    using DataHandler = std::function<void(std::string_view data)>;

    struct Result {
        bool launched = false;             // false: never started (bad path, cancelled, spawn failed)
        bool terminated = false;           // terminate() was called
        int exitStatus = -1;               // the status of a normal exit, else -1
        int signal = 0;                    // the signal that ended the child, else 0
        std::optional<Error> launchError;  // why it did not start; its description is the log's text
        std::string standardOutput;        // when no output handler is set
        // Without an error handler: everything the child wrote there. With one: the last
        // part of it (up to kStandardErrorTail bytes), for error reports.
        std::string standardError;

        bool succeeded() const { return launched && !terminated && signal == 0 && exitStatus == 0; }
    };

    static constexpr size_t kStandardErrorTail = 16 * 1024;

    ChildProcess(std::string executable, std::vector<std::string> arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void setWorkingDirectory(std::string directory) { workingDirectory_ = std::move(directory); }
    // The child's whole environment ("NAME=value" entries); without it the child inherits ours.
    void setEnvironment(std::vector<std::string> environment) { environment_ = std::move(environment); }
    void setStandardErrorHandler(DataHandler handler) { errorHandler_ = std::move(handler); }
    void setStandardOutputHandler(DataHandler handler) { outputHandler_ = std::move(handler); }
    // How long a child may take to leave after SIGTERM before it is killed.
    void setTerminateGraceMilliseconds(int ms) { graceMs_ = ms; }

    // Starts the child and waits on the calling thread until it has exited and both pipes
    // are drained. Runs at most once.
    Result run();

    // Asks a running child to stop (SIGTERM, then SIGKILL after the grace time); before
    // the launch, prevents it. Safe from any thread, any number of times.
    void terminate();
    bool isRunning() const;

    const std::string& executable() const { return executable_; }

    // Tests replace the wait for the child's pipes and exit to show what a failing wait
    // does; nullptr restores the system's poll.
    using PollFunction = int (*)(struct pollfd*, unsigned long, int);
    static void setPollFunctionForTesting(PollFunction function);
    const std::vector<std::string>& arguments() const { return arguments_; }

private:
    std::string executable_;
    std::vector<std::string> arguments_;
    std::optional<std::string> workingDirectory_;
    std::optional<std::vector<std::string>> environment_;
    DataHandler errorHandler_;
    DataHandler outputHandler_;
    int graceMs_ = 2000;

    mutable Mutex mutex_;
    bool terminateRequested_ GUARDED_BY(mutex_) = false;
    bool ran_ GUARDED_BY(mutex_) = false;
    int pidfd_ GUARDED_BY(mutex_) = -1;      // valid only while the child runs (closed after it is reaped)
    int wakeWrite_ GUARDED_BY(mutex_) = -1;  // wakes the waiting thread when terminate() arrives
};

}  // namespace korvel
