#include "Platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "Platform/Log.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace {

std::thread::id& mainThreadId() {
    static std::thread::id id = std::this_thread::get_id();
    return id;
}
// Force the main thread id to be captured during static initialisation.
[[maybe_unused]] const std::thread::id& kCaptureMainThread = mainThreadId();

// The queues whose tasks this thread is inside, innermost first: a task that syncs onto
// another queue stays inside the queues around it, so a sync back onto any of them runs
// inline instead of waiting for a queue this very thread holds.
struct QueueFrame {
    DispatchQueue* queue;
    QueueFrame* outer;
};
thread_local QueueFrame* tlsQueueChain = nullptr;

struct QueueScope {
    QueueFrame frame;
    explicit QueueScope(DispatchQueue* q) : frame{q, tlsQueueChain} { tlsQueueChain = &frame; }
    ~QueueScope() { tlsQueueChain = frame.outer; }
    QueueScope(const QueueScope&) = delete;
    QueueScope& operator=(const QueueScope&) = delete;
};

bool insideQueue(const DispatchQueue* q) {
    for (QueueFrame* f = tlsQueueChain; f; f = f->outer)
        if (f->queue == q) return true;
    return false;
}

void runGuarded(const Task& task, const std::string& label) {
    try {
        task();
    } catch (const std::exception& e) {
        KLOG_ERROR("Uncaught exception in a task of queue {}: {}", label, e.what());
    } catch (...) { KLOG_ERROR("Uncaught exception in a task of queue {}", label); }
}

// A pool that grows whenever a task arrives and no thread is idle, up to a limit; idle
// threads leave after a while. Below the limit a blocking task never holds up other work;
// at the limit, further tasks wait for a thread to come free.
class ElasticPool {
public:
    static ElasticPool& shared() {
        static ElasticPool* pool = new ElasticPool();
        return *pool;
    }

    static size_t defaultLimit() {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        return std::max<size_t>(64, size_t(cores) * 4);
    }

    void submit(Task task) {
        UniqueMutexLock lock(mutex_);
        tasks_.push_back(std::move(task));
        // Every queued task needs a thread of its own: an idle thread that has been woken
        // but has not yet taken its task still counts as idle, and so does its task.
        if (tasks_.size() <= size_t(idle_)) {
            cv_.notify_one();
            return;
        }
        if (threads_ >= limit_) return;  // a busy thread takes it when it is done
        ++threads_;
        std::thread([this] { worker(); }).detach();
    }

    size_t limit() {
        MutexLock g(mutex_);
        return limit_;
    }

    void setLimit(size_t limit) {
        MutexLock g(mutex_);
        limit_ = limit ? limit : defaultLimit();
    }

private:
    void worker() {
        UniqueMutexLock lock(mutex_);
        for (;;) {
            if (tasks_.empty()) {
                ++idle_;
                bool got =
                    cv_.wait_for(lock, std::chrono::seconds(10), [&]() REQUIRES(mutex_) { return !tasks_.empty(); });
                --idle_;
                if (!got) {
                    --threads_;
                    return;
                }
            }
            Task t = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            runGuarded(t, "pool");
            t = nullptr;
            lock.lock();
        }
    }

    Mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<Task> tasks_ GUARDED_BY(mutex_);
    size_t idle_ GUARDED_BY(mutex_) = 0;
    size_t threads_ GUARDED_BY(mutex_) = 0;
    size_t limit_ GUARDED_BY(mutex_) = defaultLimit();
};

// Submits the task to the queue and waits for it on the calling thread; an exception in
// the task reaches the caller.
void runAndWait(DispatchQueue& queue, const Task& task) {
    std::promise<void> done;
    auto fut = done.get_future();
    std::exception_ptr error;
    queue.async([&] {
        try {
            task();
        } catch (...) { error = std::current_exception(); }
        done.set_value();
    });
    fut.wait();
    if (error) std::rethrow_exception(error);
}

// A serial queue is held by one thread at a time: the pool thread draining its async
// tasks, or a thread inside sync. sync waits until every task queued before it has run,
// then runs its task on the calling thread while it holds the queue, so the task sees the
// caller's thread-local state (the running operation queue among it).
class SerialQueue : public DispatchQueue {
public:
    explicit SerialQueue(std::string label) : DispatchQueue(std::move(label)) {}

    void async(Task task) override {
        MutexLock g(mutex_);
        items_.push_back(Item{std::move(task), nullptr});
        if (!held_) {
            held_ = true;
            submitDrainLocked();
        }
    }

    void sync(Task task) override {
        if (insideQueue(this)) {
            task();
            return;
        }
        {
            UniqueMutexLock lock(mutex_);
            if (held_) {
                bool granted = false;
                items_.push_back(Item{nullptr, &granted});
                handOver_.wait(lock, [&]() REQUIRES(mutex_) { return granted; });
            } else {
                held_ = true;
            }
        }
        struct Release {
            SerialQueue& q;
            ~Release() { q.release(); }
        } release{*this};
        QueueScope scope(this);
        task();
    }

private:
    struct Item {
        Task task;
        bool* syncGranted;  // a thread waiting in sync, which takes the queue over
    };

    void submitDrainLocked() REQUIRES(mutex_) {
        auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
        ElasticPool::shared().submit([self] { self->drain(); });
    }

    // Passes the queue on after a sync: to the next waiting sync, to a drain, or to nobody.
    void release() EXCLUDES(mutex_) {
        MutexLock g(mutex_);
        if (items_.empty()) {
            held_ = false;
            return;
        }
        if (items_.front().syncGranted) {
            grantFrontLocked();
            return;
        }
        submitDrainLocked();
    }

    void grantFrontLocked() REQUIRES(mutex_) {
        *items_.front().syncGranted = true;
        items_.pop_front();
        handOver_.notify_all();
    }

    void drain() {
        QueueScope scope(this);
        for (;;) {
            Task t;
            {
                MutexLock g(mutex_);
                if (items_.empty()) {
                    held_ = false;
                    return;
                }
                if (items_.front().syncGranted) {
                    grantFrontLocked();  // the waiting thread holds the queue now
                    return;
                }
                t = std::move(items_.front().task);
                items_.pop_front();
            }
            runGuarded(t, label_);
        }
    }

    Mutex mutex_;
    std::condition_variable_any handOver_;
    // A granted sync's flag is written under the mutex, while its thread waits on it.
    std::deque<Item> items_ GUARDED_BY(mutex_);
    bool held_ GUARDED_BY(mutex_) = false;
};

class GlobalQueue : public DispatchQueue {
public:
    GlobalQueue() : DispatchQueue("global") {}
    void async(Task task) override {
        ElasticPool::shared().submit([this, task = std::move(task)] {
            QueueScope scope(this);
            runGuarded(task, label_);
        });
    }
    void sync(Task task) override {
        QueueScope scope(this);
        task();
    }
};

class MainQueue : public DispatchQueue {
public:
    MainQueue() : DispatchQueue("main") {}

    void async(Task task) override {
        std::function<void()> wake;
        {
            MutexLock g(mutex_);
            tasks_.push_back(std::move(task));
            wake = wakeup_;
        }
        cv_.notify_all();
        if (wake) wake();
    }

    void sync(Task task) override {
        if (isMainThread()) {
            QueueScope scope(this);
            task();
            return;
        }
        runAndWait(*this, task);
    }

    size_t drain(size_t maxTasks) {
        size_t ran = 0;
        QueueScope scope(this);
        while (ran < maxTasks) {
            Task t;
            {
                MutexLock g(mutex_);
                if (tasks_.empty()) break;
                t = std::move(tasks_.front());
                tasks_.pop_front();
            }
            runGuarded(t, label_);
            ++ran;
        }
        return ran;
    }

    bool hasTasks() {
        MutexLock g(mutex_);
        return !tasks_.empty();
    }

    void setWakeup(std::function<void()> w) {
        MutexLock g(mutex_);
        wakeup_ = std::move(w);
    }

    void waitForTask(std::chrono::steady_clock::duration timeout) {
        UniqueMutexLock lock(mutex_);
        cv_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return !tasks_.empty(); });
    }

private:
    Mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<Task> tasks_ GUARDED_BY(mutex_);
    std::function<void()> wakeup_ GUARDED_BY(mutex_);
};

// The shared queues are never destroyed: detached pool threads and timers may still post
// to them while the process exits.
const std::shared_ptr<MainQueue>& mainQueueInstance() {
    static auto* q = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return *q;
}

// Real-time timers: one thread sleeping until the earliest due task.
class RealScheduler : public Scheduler {
public:
    RealScheduler() {
        std::thread([this] { run(); }).detach();
    }
    Clock::time_point now() const override { return Clock::now(); }
    void schedule(std::chrono::nanoseconds delay, std::shared_ptr<DispatchQueue> queue, Task task) override {
        MutexLock g(mutex_);
        timers_.emplace(Clock::now() + delay, Entry{std::move(queue), std::move(task)});
        cv_.notify_all();
    }

private:
    struct Entry {
        std::shared_ptr<DispatchQueue> queue;
        Task task;
    };
    void run() {
        UniqueMutexLock lock(mutex_);
        for (;;) {
            if (timers_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto due = timers_.begin()->first;
            if (Clock::now() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            Entry e = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            lock.unlock();
            e.queue->async(std::move(e.task));
            lock.lock();
        }
    }
    Mutex mutex_;
    std::condition_variable_any cv_;
    std::multimap<Clock::time_point, Entry> timers_ GUARDED_BY(mutex_);
};

// The scheduler a test installed; never destroyed, as timers may ask for it during exit.
struct InstalledScheduler {
    Mutex mutex;
    std::shared_ptr<Scheduler> scheduler GUARDED_BY(mutex);
};
InstalledScheduler& installedScheduler() {
    static auto* s = new InstalledScheduler();
    return *s;
}

}  // namespace

bool isMainThread() { return std::this_thread::get_id() == mainThreadId(); }
void setMainThreadToCurrent() { mainThreadId() = std::this_thread::get_id(); }

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return mainQueueInstance(); }

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
    static auto* q = new std::shared_ptr<DispatchQueue>(std::make_shared<GlobalQueue>());
    return *q;
}

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
}

DispatchQueue* DispatchQueue::current() {
    if (tlsQueueChain) return tlsQueueChain->queue;
    if (isMainThread()) return mainQueueInstance().get();
    return nullptr;
}

bool DispatchQueue::isCurrent() const {
    if (this == mainQueueInstance().get()) return isMainThread();
    return insideQueue(this);
}

size_t drainMainQueue(size_t maxTasks) { return mainQueueInstance()->drain(maxTasks); }
bool mainQueueHasTasks() { return mainQueueInstance()->hasTasks(); }
void setMainQueueWakeup(std::function<void()> wakeup) { mainQueueInstance()->setWakeup(std::move(wakeup)); }
void waitForMainQueueTask(std::chrono::steady_clock::duration timeout) { mainQueueInstance()->waitForTask(timeout); }

void runOnPoolThread(Task task) { ElasticPool::shared().submit(std::move(task)); }
size_t poolThreadLimit() { return ElasticPool::shared().limit(); }
void setPoolThreadLimitForTesting(size_t limit) { ElasticPool::shared().setLimit(limit); }

std::shared_ptr<Scheduler> Scheduler::shared() {
    auto& installed = installedScheduler();
    MutexLock g(installed.mutex);
    if (installed.scheduler) return installed.scheduler;
    // Never destroyed: its timer thread waits on it until the process ends, and destroying
    // a condition variable with a waiter blocks the exit.
    static auto* real = new std::shared_ptr<Scheduler>(std::make_shared<RealScheduler>());
    return *real;
}

void Scheduler::setSharedInstanceForTesting(std::shared_ptr<Scheduler> scheduler) {
    auto& installed = installedScheduler();
    MutexLock g(installed.mutex);
    installed.scheduler = std::move(scheduler);
}

struct VirtualScheduler::Impl {
    mutable Mutex mutex;
    Clock::time_point now GUARDED_BY(mutex){};
    uint64_t seq GUARDED_BY(mutex) = 0;
    struct Entry {
        std::shared_ptr<DispatchQueue> queue;
        Task task;
    };
    std::map<std::pair<Clock::time_point, uint64_t>, Entry> timers GUARDED_BY(mutex);
};

VirtualScheduler::VirtualScheduler() : impl_(std::make_unique<Impl>()) {
    impl_->now = Clock::time_point(std::chrono::hours(1));
}
VirtualScheduler::~VirtualScheduler() = default;

Scheduler::Clock::time_point VirtualScheduler::now() const {
    MutexLock g(impl_->mutex);
    return impl_->now;
}

void VirtualScheduler::schedule(std::chrono::nanoseconds delay, std::shared_ptr<DispatchQueue> queue, Task task) {
    MutexLock g(impl_->mutex);
    impl_->timers.emplace(std::make_pair(impl_->now + delay, impl_->seq++),
                          Impl::Entry{std::move(queue), std::move(task)});
}

void VirtualScheduler::advance(std::chrono::nanoseconds by) {
    Clock::time_point target;
    {
        MutexLock g(impl_->mutex);
        target = impl_->now + by;
    }
    for (;;) {
        Impl::Entry e;
        {
            MutexLock g(impl_->mutex);
            if (impl_->timers.empty() || impl_->timers.begin()->first.first > target) {
                impl_->now = target;
                return;
            }
            impl_->now = impl_->timers.begin()->first.first;
            e = std::move(impl_->timers.begin()->second);
            impl_->timers.erase(impl_->timers.begin());
        }
        e.queue->async(std::move(e.task));
    }
}

void VirtualScheduler::advanceSeconds(double seconds) { advance(std::chrono::nanoseconds(int64_t(seconds * 1e9))); }

size_t VirtualScheduler::pendingCount() const {
    MutexLock g(impl_->mutex);
    return impl_->timers.size();
}

std::chrono::nanoseconds VirtualScheduler::nextDue() const {
    MutexLock g(impl_->mutex);
    if (impl_->timers.empty()) return std::chrono::nanoseconds::max();
    return impl_->timers.begin()->first.first - impl_->now;
}

void dispatchAfterDelay(std::shared_ptr<DispatchQueue> queue, Task task, double delaySeconds) {
    int64_t ns = delaySeconds > 0 ? int64_t(delaySeconds * 1000000000.0) : 0;
    Scheduler::shared()->schedule(std::chrono::nanoseconds(ns), std::move(queue), std::move(task));
}

}  // namespace korvel
