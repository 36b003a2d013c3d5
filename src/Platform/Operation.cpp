#include "Platform/Operation.h"

#include <algorithm>
#include <typeinfo>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace korvel {

namespace {
thread_local std::weak_ptr<OperationQueue> tlsCurrentOperationQueue;

struct CurrentQueueScope {
    std::weak_ptr<OperationQueue> saved;
    explicit CurrentQueueScope(std::weak_ptr<OperationQueue> q) : saved(tlsCurrentOperationQueue) {
        tlsCurrentOperationQueue = std::move(q);
    }
    ~CurrentQueueScope() { tlsCurrentOperationQueue = saved; }
};
}  // namespace

void Operation::start() {
    if (isCancelled()) {
        finish();
        return;
    }
    setExecuting(true);
    main();
    finish();
}

void Operation::cancel() {
    if (cancelled_.exchange(true)) return;
    // A cancelled operation starts whatever its readiness, so the queue must look again.
    readinessChanged();
}

void Operation::addDependency(const std::shared_ptr<Operation>& op) {
    if (!op || op.get() == this) return;
    {
        std::lock_guard g(mutex_);
        if (std::find(dependencies_.begin(), dependencies_.end(), op) != dependencies_.end()) return;
        dependencies_.push_back(op);
    }
    std::lock_guard g(op->mutex_);
    op->dependants_.push_back(weak_from_this());
}

void Operation::removeDependency(const std::shared_ptr<Operation>& op) {
    {
        std::lock_guard g(mutex_);
        dependencies_.erase(std::remove(dependencies_.begin(), dependencies_.end(), op), dependencies_.end());
    }
    readinessChanged();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
    std::lock_guard g(mutex_);
    return dependencies_;
}

bool Operation::hasDependency(const Operation* op) const {
    std::lock_guard g(mutex_);
    return std::any_of(dependencies_.begin(), dependencies_.end(), [&](auto& d) { return d.get() == op; });
}

bool Operation::dependenciesFinished() const {
    std::lock_guard g(mutex_);
    return std::all_of(dependencies_.begin(), dependencies_.end(), [](auto& d) { return d->isFinished(); });
}

void Operation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard g(mutex_);
    completion_ = std::move(block);
}

bool Operation::hasCompletionBlock() const {
    std::lock_guard g(mutex_);
    return bool(completion_);
}

void Operation::setName(std::string name) {
    std::lock_guard g(mutex_);
    name_ = std::move(name);
}

std::string Operation::name() const {
    std::lock_guard g(mutex_);
    return name_;
}

void Operation::waitUntilFinished() {
    std::unique_lock lock(mutex_);
    doneCv_.wait(lock, [&] { return allDone_; });
}

void Operation::readinessChanged() {
    if (auto q = queue_.lock()) q->schedule();
}

void Operation::finish() {
    if (finished_.exchange(true)) return;
    executing_.store(false);
    // Keep the operation alive through the steps below, whoever else lets go of it.
    std::shared_ptr<Operation> self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {}
    if (auto q = queue_.lock()) q->operationDidFinish(this);

    std::vector<std::weak_ptr<Operation>> dependants;
    std::function<void()> completion;
    {
        std::lock_guard g(mutex_);
        dependants.swap(dependants_);
        completion.swap(completion_);
    }
    for (auto& w : dependants)
        if (auto d = w.lock()) d->readinessChanged();
    if (completion) {
        try {
            completion();
        } catch (const std::exception& e) {
            KLOG_ERROR("Exception in the completion handler of {}: {}", name(), e.what());
        } catch (...) { KLOG_ERROR("Exception in the completion handler of {}", name()); }
    }
    {
        std::lock_guard g(mutex_);
        allDone_ = true;
    }
    doneCv_.notify_all();
}

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name, int maxConcurrent) {
    return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name), maxConcurrent));
}

std::shared_ptr<OperationQueue> OperationQueue::current() { return tlsCurrentOperationQueue.lock(); }

OperationQueue::~OperationQueue() = default;

void OperationQueue::addOperation(const std::shared_ptr<Operation>& op) {
    if (!op) return;
    {
        std::lock_guard g(mutex_);
        if (op->inQueue_ || op->isFinished() || !op->queue_.expired()) {
            KLOG_ERROR("Operation {} is already queued or finished; not added to {}", op->name(), name_);
            return;
        }
        op->inQueue_ = true;
        op->queue_ = weak_from_this();
        ops_.push_back(op);
    }
    schedule();
}

std::shared_ptr<Operation> OperationQueue::addOperationWithBlock(std::function<void()> block) {
    auto op = BlockOperation::create(std::move(block));
    addOperation(op);
    return op;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::lock_guard g(mutex_);
    return ops_;
}

size_t OperationQueue::operationCount() const {
    std::lock_guard g(mutex_);
    return ops_.size();
}

void OperationQueue::cancelAllOperations() {
    for (auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(mutex_);
    emptyCv_.wait(lock, [&] { return ops_.empty(); });
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    {
        std::lock_guard g(mutex_);
        max_ = count;
    }
    schedule();
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard g(mutex_);
    return max_;
}

void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard g(mutex_);
        suspended_ = suspended;
    }
    if (!suspended) schedule();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard g(mutex_);
    return suspended_;
}

void OperationQueue::schedule() {
    {
        std::lock_guard g(mutex_);
        if (scheduling_) {
            // Another thread is scanning: make it scan once more.
            rescan_ = true;
            return;
        }
        scheduling_ = true;
    }
    for (;;) {
        {
            std::lock_guard g(mutex_);
            rescan_ = false;
        }
        // Look at the waiting operations in the order they were added, a chunk at a time,
        // and stop as soon as the queue is full: a long queue then costs little per pass.
        constexpr size_t kChunk = 32;
        size_t index = 0;
        bool full = false;
        while (!full) {
            std::vector<std::shared_ptr<Operation>> candidates;
            {
                std::lock_guard g(mutex_);
                if (suspended_ || !hasRoomLocked()) break;
                for (; index < ops_.size() && candidates.size() < kChunk; ++index)
                    if (!ops_[index]->started_) candidates.push_back(ops_[index]);
            }
            if (candidates.empty()) break;
            for (auto& op : candidates) {
                // Readiness is asked without the queue's lock: an operation's isReady may take
                // locks of its own or look at other queues.
                bool ready = op->isCancelled() || (op->dependenciesFinished() && op->isReady());
                if (!ready) continue;
                bool go = false;
                {
                    std::lock_guard g(mutex_);
                    if (suspended_ || !hasRoomLocked()) {
                        full = true;
                        break;
                    }
                    // Re-check the dependencies: one may have been added since.
                    if (!op->started_ && op->inQueue_ && (op->isCancelled() || op->dependenciesFinished())) {
                        op->started_ = true;
                        ++running_;
                        go = true;
                    }
                }
                if (go) launch(op);
            }
        }
        std::lock_guard g(mutex_);
        if (!rescan_) {
            scheduling_ = false;
            return;
        }
    }
}

void OperationQueue::launch(const std::shared_ptr<Operation>& op) {
    auto self = shared_from_this();
    runOnPoolThread([self, op] {
        CurrentQueueScope scope(self);
        try {
            op->start();
        } catch (const std::exception& e) {
            KLOG_ERROR("Exception escaped operation {} on queue {}: {}", op->name(), self->name_, e.what());
            op->finish();
        } catch (...) {
            KLOG_ERROR("Exception escaped operation {} on queue {}", op->name(), self->name_);
            op->finish();
        }
    });
}

void OperationQueue::operationDidFinish(Operation* op) {
    std::shared_ptr<Operation> keep;
    {
        std::lock_guard g(mutex_);
        auto it = std::find_if(ops_.begin(), ops_.end(), [&](auto& o) { return o.get() == op; });
        if (it == ops_.end()) return;
        keep = *it;
        if (op->started_) --running_;
        op->inQueue_ = false;
        ops_.erase(it);
        if (ops_.empty()) emptyCv_.notify_all();
    }
    schedule();
}

}  // namespace korvel
