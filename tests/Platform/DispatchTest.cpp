/*
 * Checks the order, exclusion and reentrancy of dispatch queues, the timing of delayed tasks and
 * the thread limit of the pool. Tests mostly queue work with async and then use an empty sync as a
 * barrier, after which the results can be read. Main queue tasks need the test's own thread to
 * pump the RunLoop, and delayed ones also need the virtual clock to be advanced. The main queue,
 * the shared scheduler and the pool belong to the whole process, so a test has to finish its tasks
 * and put back what it replaced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"

using namespace korvel;

using namespace std::chrono_literals;

TEST(DispatchQueue, SerialQueueRunsInOrderOneAtATime) {
    auto q = DispatchQueue::createSerial("serial");
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        // The vector has no lock of its own: the queue's exclusion is what protects it, and the
        // counter exposes two tasks being inside at once.
        q->async([&, i] {
            if (++inside > 1) overlapped = true;
            order.push_back(i);
            --inside;
        });
    }
    // Returns only after the 200 tasks queued before it, so their results can be read without a
    // lock.
    q->sync([] {});
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchQueue, SyncOntoItselfAndOntoMainFromMainRunInline) {
    auto q = DispatchQueue::createSerial("reentrant");
    bool inner = false;
    // The outer task holds the queue, so an inner sync that waited its turn would never return.
    q->sync([&] { q->sync([&] { inner = q->isCurrent(); }); });
    EXPECT_TRUE(inner);
    bool onMain = false;
    // Nothing pumps the main queue here, so this returns only if the task runs inline.
    DispatchQueue::main()->sync([&] { onMain = isMainThread(); });
    EXPECT_TRUE(onMain);
}

TEST(DispatchQueue, MainQueueTasksRunOnlyWhenTheMainThreadPumps) {
    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    // The join shows that async returned without waiting for the task, which is still queued at
    // that point.
    std::thread([&] {
        DispatchQueue::main()->async([&] {
            ranOn = std::this_thread::get_id();
            // Set after the thread id, so whoever sees the flag can also read the id.
            ran = true;
        });
    }).join();
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(RunLoop::runUntil([&] { return ran.load(); }, 5s));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(DispatchAfterDelay, RunsOnceOnItsQueueWhenVirtualTimePasses) {
    auto scheduler = std::make_shared<VirtualScheduler>();
    Scheduler::setSharedInstanceForTesting(scheduler);
    std::vector<std::string> fired;
    // The tasks are added out of due order, so the order they fire in has to come from their
    // delays.
    dispatchAfterDelay(
        DispatchQueue::main(), [&] { fired.push_back("15s"); }, 15.0);
    dispatchAfterDelay(
        DispatchQueue::main(), [&] { fired.push_back("0.5s"); }, 0.5);
    dispatchAfterDelay(
        DispatchQueue::main(), [&] { fired.push_back("300s"); }, 300.0);
    // Just short of the earliest delay. Advancing the clock only makes tasks due; pumping the main
    // queue is what runs them.
    scheduler->advanceSeconds(0.4999);
    RunLoop::runUntilIdle();
    EXPECT_TRUE(fired.empty());
    // The clock is now at 15.4999 seconds and passes two due times in one step; the tasks must
    // still run earliest first.
    scheduler->advanceSeconds(15);
    RunLoop::runUntilIdle();
    EXPECT_EQ(fired, (std::vector<std::string>{"0.5s", "15s"}));
    // 299.4999 seconds, still short of the last task; the next step of one second passes 300.
    scheduler->advanceSeconds(284);
    RunLoop::runUntilIdle();
    EXPECT_EQ(fired.size(), 2u);
    scheduler->advanceSeconds(1);
    RunLoop::runUntilIdle();
    EXPECT_EQ(fired.size(), 3u);
    scheduler->advanceSeconds(1000);
    RunLoop::runUntilIdle();
    EXPECT_EQ(fired.size(), 3u) << "a delayed task ran twice";
    // The scheduler is shared by the process, so later tests must not be left on the virtual
    // clock.
    Scheduler::setSharedInstanceForTesting(nullptr);
}

namespace {
// Runs the work on a thread of its own and reports whether it returned within the limit;
// a deadlocked thread is left behind (the test has failed by then).
bool returnsWithin(std::function<void()> work, std::chrono::seconds limit = 10s) {
    // Shared with the thread, because after a timeout this function returns while the thread may
    // still need the promise.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}
}  // namespace

TEST(DispatchQueue, SyncOntoASerialQueueRunsOnTheCallerOnceItHoldsTheQueue) {
    auto q = DispatchQueue::createSerial("held");
    std::promise<void> firstEntered;
    std::promise<void> releaseFirst;
    auto release = releaseFirst.get_future().share();
    std::vector<std::string> order;  // only touched while holding the queue
    q->async([&] {
        firstEntered.set_value();
        release.wait();
        order.push_back("queued before");
    });
    // Makes sure the first task holds the queue before the other thread asks for it.
    firstEntered.get_future().wait();
    std::thread::id ranOn;
    bool currentInside = false;
    std::thread caller([&] {
        q->sync([&] {
            ranOn = std::this_thread::get_id();
            // The queue counts as current on the calling thread too, for as long as that thread
            // holds it.
            currentInside = q->isCurrent() && DispatchQueue::current() == q.get();
            order.push_back("sync");
        });
    });
    // Taken before the join, since a joined thread no longer has an id.
    std::thread::id callerId = caller.get_id();
    // The order is the same whether or not the caller has reached its sync by now, because the
    // first task was ahead of it either way.
    releaseFirst.set_value();
    caller.join();
    q->async([&] { order.push_back("queued after"); });
    q->sync([] {});
    EXPECT_EQ(ranOn, callerId) << "the sync task ran on another thread";
    EXPECT_TRUE(currentInside);
    EXPECT_EQ(order, (std::vector<std::string>{"queued before", "sync", "queued after"}));

    // An exception reaches the caller of sync, and the queue goes on.
    EXPECT_THROW(q->sync([] { throw std::runtime_error("task failed"); }), std::runtime_error);
    bool ranLater = false;
    q->sync([&] { ranLater = true; });
    EXPECT_TRUE(ranLater);
}

TEST(DispatchQueue, SyncBackOntoAQueueTheThreadIsInsideRunsInline) {
    // Inside a serial task, a sync onto another queue, then back onto the first one.
    struct Case {
        const char* between;
        std::shared_ptr<DispatchQueue> queue;
    } cases[] = {{"global", DispatchQueue::global()}, {"another serial", DispatchQueue::createSerial("between")}};
    for (const auto& c : cases) {
        auto outer = DispatchQueue::createSerial("outer");
        auto between = c.queue;
        std::atomic<bool> reached{false};
        // The queues are captured by value, so a thread left behind by a deadlock keeps them
        // alive.
        EXPECT_TRUE(returnsWithin([outer, between, &reached] {
            // In the innermost sync the current queue is the one between, yet the thread still
            // holds the outer one. Looking only at the current queue would miss that and wait
            // forever.
            outer->sync([&] { between->sync([&] { outer->sync([&] { reached = outer->isCurrent(); }); }); });
        })) << "deadlocked through "
            << c.between;
        EXPECT_TRUE(reached.load()) << c.between;
        // Also from a task the queue's own thread runs.
        std::atomic<bool> fromAsync{false};
        outer->async([&] { between->sync([&] { outer->sync([&] { fromAsync = true; }); }); });
        // The empty sync waits for the task above, and the time limit turns a deadlock there into
        // a failure.
        EXPECT_TRUE(returnsWithin([outer] { outer->sync([] {}); })) << "deadlocked through " << c.between;
        EXPECT_TRUE(fromAsync.load()) << c.between;
    }
}

TEST(DispatchPool, RunsNoMoreTasksAtOnceThanItsLimit) {
    // More blocking tasks than the pool may have threads: the rest wait for a thread.
    const size_t limit = poolThreadLimit();
    const size_t tasks = limit + 20;
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    size_t running = 0, peak = 0, done = 0;
    for (size_t i = 0; i < tasks; ++i) {
        // The tasks refer to this test's locals, so the test must not return before all of them
        // are done.
        runOnPoolThread([&] {
            std::unique_lock l(m);
            peak = std::max(peak, ++running);
            cv.notify_all();
            // Keeps the pool thread occupied until the gate opens, so the tasks beyond the limit
            // cannot start on a reused thread.
            cv.wait(l, [&] { return open; });
            --running;
            ++done;
            cv.notify_all();
        });
    }
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return running == limit; })) << running << " of " << limit;
        // Given the chance, no further thread starts.
        cv.wait_for(l, 50ms, [&] { return running > limit; });
        // The peak is checked rather than the current count, as it would also show a brief excess.
        EXPECT_EQ(peak, limit);
        open = true;
        cv.notify_all();
        // The 20 tasks beyond the limit must get their turn as the first ones free their threads.
        ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return done == tasks; })) << "a waiting task never ran";
    }
}
