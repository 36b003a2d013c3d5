#pragma once
// Dispatch queues: serial queues, the concurrent global queue and the main queue.
//
// Serial queues run one task at a time, in order, on threads of a shared elastic pool
// (a new thread joins whenever every thread is busy, so a blocking task does not starve
// another queue, up to a limit of max(64, 4 x cores) threads; beyond it, tasks wait for a
// thread to come free). The main queue runs its tasks on the main thread only, when the
// owner of the main thread pumps it: RunLoop in tests and tools, the Qt event loop in the
// application (through setMainQueueWakeup).
//
// Thread-safety: every member may be called from any thread. The shared queues (main,
// global) and the pool live until the process ends, so tasks may be posted to them while
// the process exits (they may then never run).
//
// Exceptions: one escaping a task given to async is caught and logged, and the queue goes
// on with its next task; one escaping a task given to sync reaches the caller of sync.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace korvel {

using Task = std::function<void()>;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    virtual ~DispatchQueue() = default;

    static std::shared_ptr<DispatchQueue> main();
    // The concurrent queue: every task may run at once with the others.
    static std::shared_ptr<DispatchQueue> global();
    static std::shared_ptr<DispatchQueue> createSerial(std::string label);

    // The innermost queue whose task is running on this thread (the main queue on the main
    // thread outside any other queue's task), or nullptr.
    static DispatchQueue* current();

    virtual void async(Task task) = 0;
    // Runs the task on the queue and waits for it; its exception is rethrown to the caller.
    // - Onto a serial queue: waits until the tasks queued before it have run, then runs the
    //   task on the calling thread while holding the queue (no other task of the queue runs
    //   meanwhile), so the task sees the caller's thread (OperationQueue::current() among it).
    // - Onto the global queue: runs inline.
    // - Onto the main queue: inline on the main thread; from another thread it waits for
    //   the main thread to run it.
    // - Onto any queue this thread is already inside (see isCurrent): runs inline.
    // A sync onto a queue whose running task waits for this thread deadlocks, as always.
    virtual void sync(Task task) = 0;

    const std::string& label() const { return label_; }
    // True when this thread is inside a task of this queue, however many syncs onto other
    // queues lie between (a serial task that syncs onto the global queue is still inside
    // the serial queue). The main queue is current on the main thread.
    bool isCurrent() const;

protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
    std::string label_;
};

bool isMainThread();
// The thread that counts as the main thread: by default the thread that ran static
// initialisation; tests that own a different thread may re-declare it.
void setMainThreadToCurrent();

// The main queue's pump. drainMainQueue runs the tasks queued so far on the calling
// (main) thread and returns how many ran; the wake-up is called from any thread when a
// task arrives, so an event loop can schedule a drain.
size_t drainMainQueue(size_t maxTasks = SIZE_MAX);
bool mainQueueHasTasks();
void setMainQueueWakeup(std::function<void()> wakeup);
// Blocks the calling main thread until a main-queue task arrives or the time passes.
void waitForMainQueueTask(std::chrono::steady_clock::duration timeout);

// Runs the task on a thread of the shared elastic pool.
void runOnPoolThread(Task task);
// The most threads the pool runs at once: max(64, 4 x cores).
size_t poolThreadLimit();
// Caps the pool at the given number of threads (0 restores the default cap). Threads
// already running above a lower cap stay; no new one starts until the count is below it.
void setPoolThreadLimitForTesting(size_t limit);

// A clock and timer source for delayed work. The shared scheduler is real time;
// tests install a VirtualScheduler and advance it.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Scheduler() = default;
    virtual Clock::time_point now() const = 0;
    // After the delay, the task is submitted asynchronously to the queue.
    virtual void schedule(std::chrono::nanoseconds delay, std::shared_ptr<DispatchQueue> queue, Task task) = 0;

    static std::shared_ptr<Scheduler> shared();
    static void setSharedInstanceForTesting(std::shared_ptr<Scheduler> scheduler);  // nullptr restores real time
};

// Virtual time: nothing fires until advance() moves the clock past its time.
class VirtualScheduler : public Scheduler {
public:
    VirtualScheduler();
    ~VirtualScheduler() override;
    Clock::time_point now() const override;
    void schedule(std::chrono::nanoseconds delay, std::shared_ptr<DispatchQueue> queue, Task task) override;
    // Moves the clock forward, submitting every task that falls due, in time order.
    void advance(std::chrono::nanoseconds by);
    void advanceSeconds(double seconds);
    size_t pendingCount() const;
    // The time of the earliest pending task, if any, relative to now.
    std::chrono::nanoseconds nextDue() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Schedules the closure to run once on the queue when the delay (seconds, truncated to
// whole nanoseconds) has passed, counted from the call. Returns at once.
void dispatchAfterDelay(std::shared_ptr<DispatchQueue> queue, Task task, double delaySeconds);

}  // namespace korvel
