#include "Platform/Dispatch.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Log.h"

namespace korvel {

namespace {

std::thread::id& mainThreadId() {
    static std::thread::id id = std::this_thread::get_id();
    return id;
}
// Force the main thread id to be captured during static initialisation.
[[maybe_unused]] const std::thread::id& kCaptureMainThread = mainThreadId();

thread_local DispatchQueue* tlsCurrentQueue = nullptr;

struct QueueScope {
    DispatchQueue* saved;
    explicit QueueScope(DispatchQueue* q) : saved(tlsCurrentQueue) { tlsCurrentQueue = q; }
    ~QueueScope() { tlsCurrentQueue = saved; }
};

void runGuarded(const Task& task, const std::string& label) {
    try {
        task();
    } catch (const std::exception& e) {
        KLOG_ERROR("Uncaught exception in a task of queue {}: {}", label, e.what());
    } catch (...) { KLOG_ERROR("Uncaught exception in a task of queue {}", label); }
}

// A pool that grows whenever a task arrives and no thread is idle; idle threads leave
// after a while. Blocking tasks therefore never hold up other work.
class ElasticPool {
public:
    static ElasticPool& shared() {
        static ElasticPool* pool = new ElasticPool();
        return *pool;
    }

    void submit(Task task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        // Every queued task needs a thread of its own: an idle thread that has been woken
        // but has not yet taken its task still counts as idle, and so does its task.
        if (tasks_.size() <= size_t(idle_)) {
            cv_.notify_one();
            return;
        }
        ++threads_;
        std::thread([this] { worker(); }).detach();
    }

private:
    void worker() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (tasks_.empty()) {
                ++idle_;
                bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !tasks_.empty(); });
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

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    int idle_ = 0;
    int threads_ = 0;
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

class SerialQueue : public DispatchQueue {
public:
    explicit SerialQueue(std::string label) : DispatchQueue(std::move(label)) {}

    void async(Task task) override {
        std::lock_guard g(mutex_);
        tasks_.push_back(std::move(task));
        if (!draining_) {
            draining_ = true;
            auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
            ElasticPool::shared().submit([self] { self->drain(); });
        }
    }

    void sync(Task task) override {
        if (isCurrent()) {
            task();
            return;
        }
        runAndWait(*this, task);
    }

private:
    void drain() {
        QueueScope scope(this);
        for (;;) {
            Task t;
            {
                std::lock_guard g(mutex_);
                if (tasks_.empty()) {
                    draining_ = false;
                    return;
                }
                t = std::move(tasks_.front());
                tasks_.pop_front();
            }
            runGuarded(t, label_);
        }
    }

    std::mutex mutex_;
    std::deque<Task> tasks_;
    bool draining_ = false;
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
            std::lock_guard g(mutex_);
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
                std::lock_guard g(mutex_);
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
        std::lock_guard g(mutex_);
        return !tasks_.empty();
    }

    void setWakeup(std::function<void()> w) {
        std::lock_guard g(mutex_);
        wakeup_ = std::move(w);
    }

    void waitForTask(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return !tasks_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::function<void()> wakeup_;
};

std::shared_ptr<MainQueue> mainQueueInstance() {
    static std::shared_ptr<MainQueue> q = std::make_shared<MainQueue>();
    return q;
}

// Real-time timers: one thread sleeping until the earliest due task.
class RealScheduler : public Scheduler {
public:
    RealScheduler() {
        std::thread([this] { run(); }).detach();
    }
    Clock::time_point now() const override { return Clock::now(); }
    void schedule(std::chrono::nanoseconds delay, std::shared_ptr<DispatchQueue> queue, Task task) override {
        std::lock_guard g(mutex_);
        timers_.emplace(Clock::now() + delay, Entry{std::move(queue), std::move(task)});
        cv_.notify_all();
    }

private:
    struct Entry {
        std::shared_ptr<DispatchQueue> queue;
        Task task;
    };
    void run() {
        std::unique_lock lock(mutex_);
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
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, Entry> timers_;
};

std::mutex& schedulerMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Scheduler>& installedScheduler() {
    static std::shared_ptr<Scheduler> s;
    return s;
}

}  // namespace

bool isMainThread() { return std::this_thread::get_id() == mainThreadId(); }
void setMainThreadToCurrent() { mainThreadId() = std::this_thread::get_id(); }

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return mainQueueInstance(); }

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
    static std::shared_ptr<DispatchQueue> q = std::make_shared<GlobalQueue>();
    return q;
}

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
}

DispatchQueue* DispatchQueue::current() {
    if (tlsCurrentQueue) return tlsCurrentQueue;
    if (isMainThread()) return mainQueueInstance().get();
    return nullptr;
}

bool DispatchQueue::isCurrent() const {
    if (this == mainQueueInstance().get()) return isMainThread();
    for (DispatchQueue* q = tlsCurrentQueue; q; q = nullptr)
        if (q == this) return true;
    return false;
}

size_t drainMainQueue(size_t maxTasks) { return mainQueueInstance()->drain(maxTasks); }
bool mainQueueHasTasks() { return mainQueueInstance()->hasTasks(); }
void setMainQueueWakeup(std::function<void()> wakeup) { mainQueueInstance()->setWakeup(std::move(wakeup)); }
void waitForMainQueueTask(std::chrono::steady_clock::duration timeout) { mainQueueInstance()->waitForTask(timeout); }

void runOnPoolThread(Task task) { ElasticPool::shared().submit(std::move(task)); }

std::shared_ptr<Scheduler> Scheduler::shared() {
    std::lock_guard g(schedulerMutex());
    if (installedScheduler()) return installedScheduler();
    // Never destroyed: its timer thread waits on it until the process ends, and destroying
    // a condition variable with a waiter blocks the exit.
    static auto* real = new std::shared_ptr<Scheduler>(std::make_shared<RealScheduler>());
    return *real;
}

void Scheduler::setSharedInstanceForTesting(std::shared_ptr<Scheduler> scheduler) {
    std::lock_guard g(schedulerMutex());
    installedScheduler() = std::move(scheduler);
}

struct VirtualScheduler::Impl {
    mutable std::mutex mutex;
    Clock::time_point now{};
    uint64_t seq = 0;
    struct Entry {
        std::shared_ptr<DispatchQueue> queue;
        Task task;
    };
    std::map<std::pair<Clock::time_point, uint64_t>, Entry> timers;
};

VirtualScheduler::VirtualScheduler() : impl_(std::make_unique<Impl>()) {
    impl_->now = Clock::time_point(std::chrono::hours(1));
}
VirtualScheduler::~VirtualScheduler() = default;

Scheduler::Clock::time_point VirtualScheduler::now() const {
    std::lock_guard g(impl_->mutex);
    return impl_->now;
}

void VirtualScheduler::schedule(std::chrono::nanoseconds delay, std::shared_ptr<DispatchQueue> queue, Task task) {
    std::lock_guard g(impl_->mutex);
    impl_->timers.emplace(std::make_pair(impl_->now + delay, impl_->seq++),
                          Impl::Entry{std::move(queue), std::move(task)});
}

void VirtualScheduler::advance(std::chrono::nanoseconds by) {
    Clock::time_point target;
    {
        std::lock_guard g(impl_->mutex);
        target = impl_->now + by;
    }
    for (;;) {
        Impl::Entry e;
        {
            std::lock_guard g(impl_->mutex);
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
    std::lock_guard g(impl_->mutex);
    return impl_->timers.size();
}

std::chrono::nanoseconds VirtualScheduler::nextDue() const {
    std::lock_guard g(impl_->mutex);
    if (impl_->timers.empty()) return std::chrono::nanoseconds::max();
    return impl_->timers.begin()->first.first - impl_->now;
}

void dispatchAfterDelay(std::shared_ptr<DispatchQueue> queue, Task task, double delaySeconds) {
    int64_t ns = delaySeconds > 0 ? int64_t(delaySeconds * 1000000000.0) : 0;
    Scheduler::shared()->schedule(std::chrono::nanoseconds(ns), std::move(queue), std::move(task));
}

}  // namespace korvel
