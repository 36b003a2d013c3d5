#include <gtest/gtest.h>

#include <atomic>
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
        q->async([&, i] {
            if (++inside > 1) overlapped = true;
            order.push_back(i);
            --inside;
        });
    }
    q->sync([] {});
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchQueue, SyncOntoItselfAndOntoMainFromMainRunInline) {
    auto q = DispatchQueue::createSerial("reentrant");
    bool inner = false;
    q->sync([&] { q->sync([&] { inner = q->isCurrent(); }); });
    EXPECT_TRUE(inner);
    bool onMain = false;
    DispatchQueue::main()->sync([&] { onMain = isMainThread(); });
    EXPECT_TRUE(onMain);
}

TEST(DispatchQueue, MainQueueTasksRunOnlyWhenTheMainThreadPumps) {
    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    std::thread([&] {
        DispatchQueue::main()->async([&] {
            ranOn = std::this_thread::get_id();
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
    dispatchAfterDelay(
        DispatchQueue::main(), [&] { fired.push_back("15s"); }, 15.0);
    dispatchAfterDelay(
        DispatchQueue::main(), [&] { fired.push_back("0.5s"); }, 0.5);
    dispatchAfterDelay(
        DispatchQueue::main(), [&] { fired.push_back("300s"); }, 300.0);
    scheduler->advanceSeconds(0.4999);
    RunLoop::runUntilIdle();
    EXPECT_TRUE(fired.empty());
    scheduler->advanceSeconds(15);
    RunLoop::runUntilIdle();
    EXPECT_EQ(fired, (std::vector<std::string>{"0.5s", "15s"}));
    scheduler->advanceSeconds(284);
    RunLoop::runUntilIdle();
    EXPECT_EQ(fired.size(), 2u);
    scheduler->advanceSeconds(1);
    RunLoop::runUntilIdle();
    EXPECT_EQ(fired.size(), 3u);
    scheduler->advanceSeconds(1000);
    RunLoop::runUntilIdle();
    EXPECT_EQ(fired.size(), 3u) << "a delayed task ran twice";
    Scheduler::setSharedInstanceForTesting(nullptr);
}
