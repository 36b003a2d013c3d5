#pragma once
// Operations and operation queues.
//
// The contract the pipelines rely on:
// - A queue has a name and a maximum number of operations that run at once. A queue that
//   sets none (kDefaultMaxConcurrent, -1) runs as many at once as the machine has cores.
// - An operation starts only when it reports itself ready (isReady) and every operation it
//   depends on has finished, however it ended. A dependency may be added to an operation
//   that is queued and not yet started; it then holds it back as well, also across queues.
//   A dependency that finishes while it is being added still releases the dependant.
// - A queue lists and counts its operations that have not finished; a finished operation
//   leaves its queue.
// - cancel() marks an operation cancelled; the queue still starts a cancelled operation
//   (whatever isReady says) and the operation must then finish at once. Cancel overrides
//   dependencies too: a cancelled operation starts without waiting for them.
// - The completion handler runs exactly once, after the operation has left its queue, on
//   the thread that finished the operation (for a plain operation, the worker thread that
//   ran it; for a concurrent one, the thread that called finish()), before the operations
//   waiting in waitUntilFinished() return.
// - A concurrent operation (one that overrides start() and returns before its work is
//   done) counts against the queue's maximum until it calls finish().
// - An operation announces readiness changes with readinessChanged(); a queue never calls
//   isReady while holding its own lock.
// - OperationQueue::current() names the queue running the calling code, also inside a
//   sync onto a serial dispatch queue (a store context's performAndWait) made from it.
// - An exception escaping an operation is caught at the worker, logged, and the operation
//   finishes. An exception escaping a completion handler is caught and logged.
// - Destroying a queue (dropping its last reference) while it holds operations that have
//   not started cancels and finishes each of them there and then, on the destroying
//   thread: their work never runs, their dependants are released and their completion
//   handlers run (once). Operations that are running keep their queue alive until they
//   return from start(); a concurrent operation still executing afterwards finishes on its
//   own, outside the queue.
//
// Thread-safety: every member of both classes may be called from any thread, except
// OperationQueue::setName, which is for before the queue is shared.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Mutex.h"

namespace korvel {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
public:
    Operation() = default;
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Default: finish at once when cancelled; else run main() and finish.
    virtual void start();
    // The work of a non-concurrent operation.
    virtual void main() {}
    // Subclasses add their own conditions and call readinessChanged() when they change.
    // The queue checks the dependencies itself.
    virtual bool isReady() const { return true; }
    virtual void cancel();

    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }

    void addDependency(const std::shared_ptr<Operation>& op);
    void removeDependency(const std::shared_ptr<Operation>& op);
    std::vector<std::shared_ptr<Operation>> dependencies() const;
    bool hasDependency(const Operation* op) const;
    bool dependenciesFinished() const;

    void setCompletionBlock(std::function<void()> block);
    bool hasCompletionBlock() const;

    void setName(std::string name);
    std::string name() const;

    // Blocks until the operation has finished and its completion handler has run. Must not
    // be called from the operation's own completion handler or work.
    void waitUntilFinished();

    // The queue the operation was added to, if it still exists.
    std::shared_ptr<OperationQueue> queue() const;

    // Marks the operation finished (idempotent); concurrent operations call it when done.
    void finish();

    // Runs the hook between the two halves of addDependency (the dependant's list, then
    // the dependency's), so a test can finish the dependency inside that gap. nullptr: none.
    static void setDependencyRegistrationHookForTesting(std::function<void()> hook);

protected:
    void setExecuting(bool executing) { executing_.store(executing); }
    // Tells the operation's queue to look at its readiness again.
    void readinessChanged();

private:
    friend class OperationQueue;
    mutable Mutex mutex_;
    std::condition_variable_any doneCv_;
    std::vector<std::shared_ptr<Operation>> dependencies_ GUARDED_BY(mutex_);
    std::vector<std::weak_ptr<Operation>> dependants_ GUARDED_BY(mutex_);
    std::function<void()> completion_ GUARDED_BY(mutex_);
    std::string name_ GUARDED_BY(mutex_);
    std::weak_ptr<OperationQueue> queue_ GUARDED_BY(mutex_);  // set once, by addOperation
    bool joined_ GUARDED_BY(mutex_) = false;                  // added to a queue once
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    // Guarded by the lock of the queue the operation joined (which the analysis cannot name
    // from here):
    bool started_ = false;
    bool inQueue_ = false;
    std::list<std::shared_ptr<Operation>>::iterator position_;  // in the queue's list
    bool allDone_ GUARDED_BY(mutex_) = false;                   // finished and completion handler run
};

// An operation that runs a closure.
class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
    static std::shared_ptr<BlockOperation> create(std::function<void()> block) {
        return std::make_shared<BlockOperation>(std::move(block));
    }
    void main() override {
        if (block_) block_();
    }

private:
    std::function<void()> block_;
};

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
public:
    // The platform's default width: the number of cores.
    static constexpr int kDefaultMaxConcurrent = -1;

    static std::shared_ptr<OperationQueue> create(std::string name = {}, int maxConcurrent = kDefaultMaxConcurrent);
    // The queue whose operation is running on this thread, or nullptr.
    static std::shared_ptr<OperationQueue> current();
    // How many operations a queue of kDefaultMaxConcurrent runs at once.
    static int defaultMaxConcurrentOperationCount();

    // Cancels and finishes the operations that have not started (see the contract above).
    ~OperationQueue();

    void addOperation(const std::shared_ptr<Operation>& op);
    std::shared_ptr<Operation> addOperationWithBlock(std::function<void()> block);

    // The operations that have not finished, in the order they were added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    size_t operationCount() const;
    void cancelAllOperations();
    // Blocks until every operation of the queue has left it. It does not wait for their
    // completion handlers (they run after the operation left), and must not be called from
    // inside the queue (an operation of it, or its completion handler): that waits forever.
    void waitUntilAllOperationsAreFinished();

    void setMaxConcurrentOperationCount(int count);
    int maxConcurrentOperationCount() const;
    void setSuspended(bool suspended);
    bool isSuspended() const;
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    // Looks again at which operations can start (operations call it through readinessChanged).
    void schedule();

private:
    OperationQueue(std::string name, int maxConcurrent) : name_(std::move(name)), max_(maxConcurrent) {}
    friend class Operation;
    void operationDidFinish(Operation* op, bool workerTakesNext);
    void launch(const std::shared_ptr<Operation>& op);
    std::shared_ptr<Operation> claimNext();
    bool hasRoomLocked() const REQUIRES(mutex_) {
        return running_ < (max_ < 0 ? defaultMaxConcurrentOperationCount() : max_);
    }
    bool canStartLocked() const REQUIRES(mutex_) { return !suspended_ && waiting_ > 0 && hasRoomLocked(); }
    std::shared_ptr<Operation> firstWaitingLocked() const REQUIRES(mutex_);

    std::string name_;
    mutable Mutex mutex_;
    std::condition_variable_any emptyCv_;
    std::list<std::shared_ptr<Operation>> ops_ GUARDED_BY(mutex_);  // in the order added
    int max_ GUARDED_BY(mutex_);
    int running_ GUARDED_BY(mutex_) = 0;
    size_t waiting_ GUARDED_BY(mutex_) = 0;  // operations in ops_ not started
    bool suspended_ GUARDED_BY(mutex_) = false;
    bool scheduling_ GUARDED_BY(mutex_) = false;
    bool rescan_ GUARDED_BY(mutex_) = false;
};

}  // namespace korvel
