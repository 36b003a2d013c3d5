#pragma once
// Runs one child process at a time for an operation, so that a cancel from another thread
// can never miss a child: starting and terminating happen under one lock, and a cancel that
// comes first keeps every later child from starting. It also keeps a hung child from
// holding its queue for ever: a child that stays silent (no standard-error data) longer
// than the silence limit, or runs longer than the run limit, is terminated and marked as
// stopped by the guard. Limits are measured on the shared Scheduler's clock, so tests can
// move time on with a VirtualScheduler.
//
// Thread-safety: run() on one thread at a time (the operation's); cancel(), isCancelled()
// and noteActivity() from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/ChildProcess.h"
#include "Platform/Dispatch.h"

namespace korvel {

class ChildGuard {
public:
    struct Limits {
        // 0: no limit.
        std::chrono::seconds silence{0};
        std::chrono::seconds run{0};
    };
    struct Outcome {
        ChildProcess::Result result;
        bool timedOut = false;   // terminated by a limit
        bool cancelled = false;  // the guard was cancelled before or during the run
    };

    ChildGuard();
    ~ChildGuard();
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // Runs the child on the calling thread (see ChildProcess::run). A child whose standard
    // error is handled should call noteActivity() from its handler.
    Outcome run(ChildProcess& child, Limits limits);
    // Marks the guard cancelled and terminates the running child, if any. Never cleared.
    void cancel();
    bool isCancelled() const;
    // The running child wrote something: its silence starts again.
    void noteActivity();

private:
    struct State;
    static void armSilenceCheck(Scheduler& scheduler, const std::weak_ptr<State>& weak, uint64_t generation,
                                std::chrono::nanoseconds delay, std::chrono::nanoseconds limit);
    std::shared_ptr<State> state_;
};

}  // namespace korvel
