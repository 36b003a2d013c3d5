#pragma once
// Operations and operation queues.
//
// The contract the pipelines rely on:
// - A queue has a name and a maximum number of operations that run at once (-1: no limit).
// - An operation starts only when it reports itself ready (isReady) and every operation it
//   depends on has finished, however it ended. A dependency may be added to an operation
//   that is queued and not yet started; it then holds it back as well, also across queues.
// - A queue lists and counts its operations that have not finished; a finished operation
//   leaves its queue.
// - cancel() marks an operation cancelled; the queue still starts a cancelled operation
//   (whatever isReady says), and the operation must then finish at once.
// - The completion handler runs exactly once, after the operation has left its queue.
// - A concurrent operation (one that overrides start() and returns before its work is
//   done) counts against the queue's maximum until it calls finish().
// - An operation announces readiness changes with readinessChanged(); a queue never calls
//   isReady while holding its own lock.
// - OperationQueue::current() names the queue running the calling code.
// - An exception escaping an operation is caught at the worker, logged, and the operation
//   finishes.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    // Blocks until the operation has finished and its completion handler has run.
    void waitUntilFinished();

    // The queue the operation was added to, if it still exists.
    std::shared_ptr<OperationQueue> queue() const { return queue_.lock(); }

    // Marks the operation finished (idempotent); concurrent operations call it when done.
    void finish();

protected:
    void setExecuting(bool executing) { executing_.store(executing); }
    // Tells the operation's queue to look at its readiness again.
    void readinessChanged();

private:
    friend class OperationQueue;
    mutable std::mutex mutex_;
    std::condition_variable doneCv_;
    std::vector<std::shared_ptr<Operation>> dependencies_;
    std::vector<std::weak_ptr<Operation>> dependants_;
    std::function<void()> completion_;
    std::string name_;
    std::weak_ptr<OperationQueue> queue_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    bool started_ = false;  // guarded by the queue's lock
    bool inQueue_ = false;  // guarded by the queue's lock
    bool allDone_ = false;  // guarded by mutex_: finished and completion handler run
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
    static constexpr int kDefaultMaxConcurrent = -1;

    static std::shared_ptr<OperationQueue> create(std::string name = {}, int maxConcurrent = kDefaultMaxConcurrent);
    // The queue whose operation is running on this thread, or nullptr.
    static std::shared_ptr<OperationQueue> current();

    ~OperationQueue();

    void addOperation(const std::shared_ptr<Operation>& op);
    std::shared_ptr<Operation> addOperationWithBlock(std::function<void()> block);

    // The operations that have not finished, in the order they were added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    size_t operationCount() const;
    void cancelAllOperations();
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
    void operationDidFinish(Operation* op);
    void launch(const std::shared_ptr<Operation>& op);
    bool hasRoomLocked() const { return max_ < 0 || running_ < max_; }

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable emptyCv_;
    std::vector<std::shared_ptr<Operation>> ops_;
    int max_;
    int running_ = 0;
    bool suspended_ = false;
    bool scheduling_ = false;
    bool rescan_ = false;
};

}  // namespace korvel
