#include "Publish/ChildGuard.h"

#include "Platform/Dispatch.h"
#include "Platform/Mutex.h"

namespace korvel {

struct ChildGuard::State {
    Mutex mutex;
    bool cancelled GUARDED_BY(mutex) = false;
    ChildProcess* child GUARDED_BY(mutex) = nullptr;
    uint64_t generation GUARDED_BY(mutex) = 0;  // one per run; a timer of an earlier run finds it changed
    bool timedOut GUARDED_BY(mutex) = false;
    Scheduler::Clock::time_point lastActivity GUARDED_BY(mutex){};
    std::shared_ptr<Scheduler> scheduler GUARDED_BY(mutex);
};

ChildGuard::ChildGuard() : state_(std::make_shared<State>()) {}

ChildGuard::~ChildGuard() = default;

// Looks at the child's silence when the timer fires; a child that wrote in the meantime
// gets a new timer for the rest of its allowance. The timer holds the state weakly and
// nothing else: the scheduler keeps its pending timers, so a timer holding the scheduler
// would keep it (and everything its timers hold) alive for ever once it stopped firing.
void ChildGuard::armSilenceCheck(Scheduler& scheduler, const std::weak_ptr<State>& weak, uint64_t generation,
                                 std::chrono::nanoseconds delay, std::chrono::nanoseconds limit) {
    scheduler.schedule(delay, DispatchQueue::global(), [weak, generation, limit] {
        auto s = weak.lock();
        if (!s) return;
        UniqueMutexLock lock(s->mutex);
        if (s->generation != generation || !s->child || !s->scheduler) return;
        const std::shared_ptr<Scheduler> current = s->scheduler;
        auto silent = current->now() - s->lastActivity;
        if (silent >= limit) {
            s->timedOut = true;
            s->child->terminate();
            return;
        }
        lock.unlock();
        armSilenceCheck(*current, weak, generation, limit - silent, limit);
    });
}

ChildGuard::Outcome ChildGuard::run(ChildProcess& child, Limits limits) {
    uint64_t generation = 0;
    const std::shared_ptr<Scheduler> scheduler = Scheduler::shared();
    {
        MutexLock lock(state_->mutex);
        state_->scheduler = scheduler;
        generation = ++state_->generation;
        state_->timedOut = false;
        state_->lastActivity = scheduler->now();
        state_->child = &child;
        // A cancel that came first keeps the child from being started at all.
        if (state_->cancelled) child.terminate();
    }
    std::weak_ptr<State> weak = state_;
    if (limits.silence.count() > 0) armSilenceCheck(*scheduler, weak, generation, limits.silence, limits.silence);
    if (limits.run.count() > 0) {
        scheduler->schedule(limits.run, DispatchQueue::global(), [weak, generation] {
            auto s = weak.lock();
            if (!s) return;
            MutexLock lock(s->mutex);
            if (s->generation != generation || !s->child) return;
            s->timedOut = true;
            s->child->terminate();
        });
    }
    Outcome outcome;
    outcome.result = child.run();
    MutexLock lock(state_->mutex);
    state_->child = nullptr;
    ++state_->generation;
    // The guard keeps no scheduler between runs: a test's scheduler goes when the test does.
    state_->scheduler.reset();
    outcome.timedOut = state_->timedOut;
    outcome.cancelled = state_->cancelled;
    return outcome;
}

void ChildGuard::cancel() {
    MutexLock lock(state_->mutex);
    state_->cancelled = true;
    if (state_->child) state_->child->terminate();
}

bool ChildGuard::isCancelled() const {
    MutexLock lock(state_->mutex);
    return state_->cancelled;
}

void ChildGuard::noteActivity() {
    MutexLock lock(state_->mutex);
    if (state_->scheduler) state_->lastActivity = state_->scheduler->now();
}

}  // namespace korvel
