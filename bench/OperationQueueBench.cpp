// Throughput of an OperationQueue of width 4 against a plain pool of four threads draining
// a mutex-guarded queue, on the same tiny task. The ratio shows what the queue's bookkeeping
// (readiness, dependencies, completion) costs per operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Operation.h"

using namespace korvel;

namespace {

constexpr int kOpsPerIteration = 2000;

// Relaxed order is enough, since no other data is published through the counter.
void tinyWork(std::atomic<uint64_t>& sink) { sink.fetch_add(1, std::memory_order_relaxed); }

// One mutex guards q_, pending_ and stop_. pending_ counts queued and running tasks together, so
// it reaches zero after the last task has returned, not when the queue becomes empty.
class PlainPool {
public:
    explicit PlainPool(int n) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    ~PlainPool() {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        // Workers leave only when stop_ is set and the queue is empty, so the join also waits for
        // tasks still queued.
        for (auto& t : threads_) t.join();
    }
    void submit(std::function<void()> f) {
        {
            std::lock_guard g(m_);
            q_.push_back(std::move(f));
            ++pending_;
        }
        cv_.notify_one();
    }
    void waitIdle() {
        std::unique_lock l(m_);
        idle_.wait(l, [&] { return pending_ == 0; });
    }

private:
    void run() {
        std::unique_lock l(m_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || !q_.empty(); });
            if (stop_ && q_.empty()) return;
            auto f = std::move(q_.front());
            q_.pop_front();
            // The task runs unlocked so that other workers can take tasks and submit can add them;
            // the lock is held again before pending_ changes.
            l.unlock();
            f();
            l.lock();
            if (--pending_ == 0) idle_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<std::function<void()>> q_;
    size_t pending_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

void BM_OperationQueueWidth4(benchmark::State& state) {
    auto q = OperationQueue::create("bench", 4);
    std::atomic<uint64_t> sink{0};
    for (auto _ : state) {
        for (int i = 0; i < kOpsPerIteration; ++i) q->addOperationWithBlock([&] { tinyWork(sink); });
        // Waiting inside the loop makes the time cover running the operations, not just adding
        // them.
        q->waitUntilAllOperationsAreFinished();
    }
    // The count is divided by wall time, as UseRealTime is set: 10 iterations in 0.05 s are 20000
    // operations, or 400000 per second.
    state.counters["ops_per_s"] =
        benchmark::Counter(double(state.iterations()) * kOpsPerIteration, benchmark::Counter::kIsRate);
}

void BM_PlainPoolOf4Threads(benchmark::State& state) {
    // Created outside the loop, so starting the threads is not timed.
    PlainPool pool(4);
    std::atomic<uint64_t> sink{0};
    for (auto _ : state) {
        for (int i = 0; i < kOpsPerIteration; ++i) pool.submit([&] { tinyWork(sink); });
        pool.waitIdle();
    }
    state.counters["ops_per_s"] =
        benchmark::Counter(double(state.iterations()) * kOpsPerIteration, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_OperationQueueWidth4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoolOf4Threads)->UseRealTime()->Unit(benchmark::kMillisecond);
