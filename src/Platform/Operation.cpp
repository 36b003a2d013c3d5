#include "Platform/Operation.h"

#include <algorithm>
#include <thread>
#include <typeinfo>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace {
// The queue of the operation running on this thread: the innermost CurrentQueueScope's.
// A plain pointer, so that a pool thread registers no thread-exit destructor for it.
struct CurrentQueueScope;
thread_local const CurrentQueueScope* tlsCurrentQueueScope = nullptr;

// The pool thread running operations of one queue: set while an operation's start() runs
// on it, so that an operation finishing there lets the thread take the queue's next one
// itself instead of waking another thread for it.
struct Worker {
    const OperationQueue* queue = nullptr;
    const Operation* running = nullptr;
    bool takeNext = false;
};
thread_local Worker* tlsWorker = nullptr;

struct RegistrationHook {
    Mutex mutex;
    std::function<void()> hook GUARDED_BY(mutex);
};
RegistrationHook& registrationHook() {
    static auto* hook = new RegistrationHook();
    return *hook;
}
std::atomic<bool> hasRegistrationHook{false};

bool readyToStart(const Operation& op) { return op.isCancelled() || (op.dependenciesFinished() && op.isReady()); }

// Lives on the stack of the thread while one of the queue's operations starts there.
struct CurrentQueueScope {
    std::weak_ptr<OperationQueue> queue;
    const CurrentQueueScope* outer;
    explicit CurrentQueueScope(std::weak_ptr<OperationQueue> q) : queue(std::move(q)), outer(tlsCurrentQueueScope) {
        tlsCurrentQueueScope = this;
    }
    ~CurrentQueueScope() { tlsCurrentQueueScope = outer; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;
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
        MutexLock g(mutex_);
        if (std::find(dependencies_.begin(), dependencies_.end(), op) != dependencies_.end()) return;
        dependencies_.push_back(op);
    }
    if (hasRegistrationHook.load()) {
        std::function<void()> hook;
        {
            auto& registration = registrationHook();
            MutexLock g(registration.mutex);
            hook = registration.hook;
        }
        if (hook) hook();
    }
    bool alreadyFinished;
    {
        MutexLock g(op->mutex_);
        op->dependants_.push_back(weak_from_this());
        // finish() marks the operation finished before it takes the list of dependants:
        // one that finished before this registration will not call back, so look again.
        alreadyFinished = op->isFinished();
    }
    if (alreadyFinished) readinessChanged();
}

void Operation::setDependencyRegistrationHookForTesting(std::function<void()> hook) {
    auto& registration = registrationHook();
    MutexLock g(registration.mutex);
    hasRegistrationHook = bool(hook);
    registration.hook = std::move(hook);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& op) {
    {
        MutexLock g(mutex_);
        dependencies_.erase(std::remove(dependencies_.begin(), dependencies_.end(), op), dependencies_.end());
    }
    readinessChanged();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
    MutexLock g(mutex_);
    return dependencies_;
}

bool Operation::hasDependency(const Operation* op) const {
    MutexLock g(mutex_);
    return std::any_of(dependencies_.begin(), dependencies_.end(), [&](auto& d) { return d.get() == op; });
}

bool Operation::dependenciesFinished() const {
    MutexLock g(mutex_);
    return std::all_of(dependencies_.begin(), dependencies_.end(), [](auto& d) { return d->isFinished(); });
}

void Operation::setCompletionBlock(std::function<void()> block) {
    MutexLock g(mutex_);
    completion_ = std::move(block);
}

bool Operation::hasCompletionBlock() const {
    MutexLock g(mutex_);
    return bool(completion_);
}

void Operation::setName(std::string name) {
    MutexLock g(mutex_);
    name_ = std::move(name);
}

std::string Operation::name() const {
    MutexLock g(mutex_);
    return name_;
}

void Operation::waitUntilFinished() {
    UniqueMutexLock lock(mutex_);
    doneCv_.wait(lock, [&]() REQUIRES(mutex_) { return allDone_; });
}

std::shared_ptr<OperationQueue> Operation::queue() const {
    // The queue joins under the lock, perhaps while another thread asks.
    MutexLock g(mutex_);
    return queue_.lock();
}

void Operation::readinessChanged() {
    std::shared_ptr<OperationQueue> q;
    {
        MutexLock g(mutex_);
        q = queue_.lock();
    }
    if (q) q->schedule();
}

void Operation::finish() {
    if (finished_.exchange(true)) return;
    executing_.store(false);
    // Keep the operation alive through the steps below, whoever else lets go of it.
    std::shared_ptr<Operation> self = weak_from_this().lock();
    std::shared_ptr<OperationQueue> q;
    bool hasCompletion;
    {
        MutexLock g(mutex_);
        q = queue_.lock();
        hasCompletion = bool(completion_);
    }
    if (q) {
        // Finishing inside its own start() on a worker: the worker takes the queue's next
        // operation once start() returns. Not with a completion handler, which might wait
        // for another operation of this queue to run.
        Worker* w = tlsWorker;
        bool takeNext = w && w->running == this && w->queue == q.get() && !hasCompletion;
        if (takeNext) w->takeNext = true;
        q->operationDidFinish(this, takeNext);
    }

    std::vector<std::weak_ptr<Operation>> dependants;
    std::function<void()> completion;
    {
        MutexLock g(mutex_);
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
        MutexLock g(mutex_);
        allDone_ = true;
    }
    doneCv_.notify_all();
}

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name, int maxConcurrent) {
    return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name), maxConcurrent));
}

std::shared_ptr<OperationQueue> OperationQueue::current() {
    return tlsCurrentQueueScope ? tlsCurrentQueueScope->queue.lock() : nullptr;
}

int OperationQueue::defaultMaxConcurrentOperationCount() {
    static const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    return cores;
}

OperationQueue::~OperationQueue() {
    // Nothing else can reach the queue now: its last reference is gone, and a running
    // operation holds one.
    std::list<std::shared_ptr<Operation>> left;
    left.swap(ops_);
    for (auto& op : left) op->inQueue_ = false;
    for (auto& op : left) {
        if (op->started_) continue;  // a concurrent operation still executing finishes on its own
        op->cancel();
        op->finish();
    }
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& op) {
    if (!op) return;
    bool added = false;
    {
        MutexLock g(mutex_);
        {
            // Under both locks, so a finish() racing with the addition either sees this queue
            // (and waits for this lock to take the operation out again) or is seen here.
            MutexLock og(op->mutex_);
            if (!op->joined_ && !op->isFinished()) {
                op->joined_ = true;
                op->queue_ = weak_from_this();
                added = true;
            }
        }
        if (added) {
            op->position_ = ops_.insert(ops_.end(), op);
            op->inQueue_ = true;
            op->started_ = false;
            ++waiting_;
        }
    }
    if (!added) {
        KLOG_ERROR("Operation {} is already queued or finished; not added to {}", op->name(), name_);
        return;
    }
    schedule();
}

std::shared_ptr<Operation> OperationQueue::addOperationWithBlock(std::function<void()> block) {
    auto op = BlockOperation::create(std::move(block));
    addOperation(op);
    return op;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    MutexLock g(mutex_);
    return {ops_.begin(), ops_.end()};
}

size_t OperationQueue::operationCount() const {
    MutexLock g(mutex_);
    return ops_.size();
}

void OperationQueue::cancelAllOperations() {
    for (auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    UniqueMutexLock lock(mutex_);
    emptyCv_.wait(lock, [&]() REQUIRES(mutex_) { return ops_.empty(); });
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    {
        MutexLock g(mutex_);
        max_ = count;
    }
    schedule();
}

int OperationQueue::maxConcurrentOperationCount() const {
    MutexLock g(mutex_);
    return max_;
}

void OperationQueue::setSuspended(bool suspended) {
    {
        MutexLock g(mutex_);
        suspended_ = suspended;
    }
    if (!suspended) schedule();
}

bool OperationQueue::isSuspended() const {
    MutexLock g(mutex_);
    return suspended_;
}

std::shared_ptr<Operation> OperationQueue::firstWaitingLocked() const {
    // Started operations are at most about the queue's width, so this stops early.
    for (auto& op : ops_)
        if (!op->started_) return op;
    return nullptr;
}

void OperationQueue::schedule() {
    {
        MutexLock g(mutex_);
        if (!canStartLocked()) return;
        if (scheduling_) {
            // Another thread is scanning: make it scan once more.
            rescan_ = true;
            return;
        }
        scheduling_ = true;
    }
    for (;;) {
        {
            MutexLock g(mutex_);
            rescan_ = false;
        }
        // Look at the waiting operations in the order they were added, a chunk at a time,
        // and stop as soon as the queue is full: a long queue then costs little per pass.
        constexpr size_t kChunk = 32;
        std::shared_ptr<Operation> last;  // the last one looked at, to go on after it
        bool full = false;
        while (!full) {
            std::vector<std::shared_ptr<Operation>> candidates;
            bool atEnd = false;
            {
                MutexLock g(mutex_);
                if (!canStartLocked()) break;
                auto it = last && last->inQueue_ ? std::next(last->position_) : ops_.begin();
                for (; it != ops_.end() && candidates.size() < kChunk; ++it)
                    if (!(*it)->started_) candidates.push_back(*it);
                atEnd = it == ops_.end();
            }
            if (candidates.empty()) break;
            last = candidates.back();
            for (auto& op : candidates) {
                // Readiness is asked without the queue's lock: an operation's isReady may take
                // locks of its own or look at other queues.
                if (!readyToStart(*op)) continue;
                bool go = false;
                {
                    MutexLock g(mutex_);
                    if (suspended_ || !hasRoomLocked()) {
                        full = true;
                        break;
                    }
                    // Re-check the dependencies: one may have been added since.
                    if (!op->started_ && op->inQueue_ && (op->isCancelled() || op->dependenciesFinished())) {
                        op->started_ = true;
                        ++running_;
                        --waiting_;
                        go = true;
                    }
                }
                if (go) launch(op);
            }
            if (atEnd) break;
        }
        MutexLock g(mutex_);
        if (!rescan_) {
            scheduling_ = false;
            return;
        }
    }
}

std::shared_ptr<Operation> OperationQueue::claimNext() {
    std::shared_ptr<Operation> candidate;
    {
        MutexLock g(mutex_);
        if (!canStartLocked()) return nullptr;
        if (!scheduling_) candidate = firstWaitingLocked();
    }
    if (candidate && readyToStart(*candidate)) {
        MutexLock g(mutex_);
        if (!suspended_ && hasRoomLocked() && !candidate->started_ && candidate->inQueue_ &&
            (candidate->isCancelled() || candidate->dependenciesFinished())) {
            candidate->started_ = true;
            ++running_;
            --waiting_;
            return candidate;
        }
    }
    // The first one cannot start (or another thread is scanning): the general pass decides.
    schedule();
    return nullptr;
}

void OperationQueue::launch(const std::shared_ptr<Operation>& op) {
    auto self = shared_from_this();
    runOnPoolThread([self, op] {
        CurrentQueueScope scope(self);
        Worker worker;
        worker.queue = self.get();
        Worker* outer = tlsWorker;
        tlsWorker = &worker;
        for (std::shared_ptr<Operation> current = op; current;) {
            worker.running = current.get();
            worker.takeNext = false;
            try {
                current->start();
            } catch (const std::exception& e) {
                KLOG_ERROR("Exception escaped operation {} on queue {}: {}", current->name(), self->name_, e.what());
                current->finish();
            } catch (...) {
                KLOG_ERROR("Exception escaped operation {} on queue {}", current->name(), self->name_);
                current->finish();
            }
            worker.running = nullptr;
            // A plain operation finished here: run the queue's next one on this thread.
            current = worker.takeNext ? self->claimNext() : nullptr;
        }
        tlsWorker = outer;
    });
}

void OperationQueue::operationDidFinish(Operation* op, bool workerTakesNext) {
    std::shared_ptr<Operation> keep;
    {
        MutexLock g(mutex_);
        if (!op->inQueue_) return;
        keep = std::move(*op->position_);
        ops_.erase(op->position_);
        op->inQueue_ = false;
        if (op->started_)
            --running_;
        else
            --waiting_;
        if (ops_.empty()) emptyCv_.notify_all();
    }
    // The worker looks for the next operation itself once start() has returned.
    if (!workerTakesNext) schedule();
}

}  // namespace korvel
