/*
 * Exercises operation queues: width limits, dependencies, readiness, cancellation, completion
 * handlers, and destruction of a queue that still holds work. Operations are held open with a
 * gate, a readiness switch or a manual finish, so a test can look at the queue in a known state
 * before letting it go on. A claim that something did not start is made after a marker operation
 * has passed through the queue. Locals captured by reference must outlive the work, so the tests
 * wait for the operations before leaving scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Dispatch.h"
#include "Platform/Operation.h"

using namespace korvel;

using namespace std::chrono_literals;

namespace {

// A gate the test opens; operations block on it.
class Gate {
public:
    // The gate stays open once opened, so an operation that arrives later passes straight through.
    // Several operations may be blocked at once, which is why all of them are woken.
    void open() {
        std::lock_guard g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock l(m_);
        // The predicate covers both a gate opened before the wait began and a spurious wakeup.
        cv_.wait(l, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Waits (bounded) for a condition that other threads make true.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    // A steady clock keeps the limit correct when the system time is changed.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return pred();
}

// Runs an empty operation through q and waits for it: a queue of width 1 has then made every
// start decision that the operations added before it allowed.
void passMarkerThrough(const std::shared_ptr<OperationQueue>& q) {
    auto marker = BlockOperation::create([] {});
    q->addOperation(marker);
    // This returns only if nothing keeps the slot busy: an operation that is waiting to become
    // ready lets the marker pass, but one blocked on a gate in the same width 1 queue would hold
    // it up.
    marker->waitUntilFinished();
}

// An operation whose readiness the test switches, and which records what happened.
class ProbeOperation : public Operation {
public:
    // The gate is borrowed, not owned, and must outlive the operation.
    explicit ProbeOperation(bool ready = true, Gate* gate = nullptr) : ready_(ready), gate_(gate) {}
    void main() override {
        // Set before the gate is reached, so a test can tell that the work has begun while it is
        // still blocked.
        ran = true;
        // Not atomic, so read it only after waitUntilFinished has returned.
        queueWhileRunning = OperationQueue::current();
        if (gate_) gate_->wait();
    }
    // Answers from the switch alone and does not ask the base class. Tests that expect a
    // dependency to hold this operation back therefore rely on dependencies being checked apart
    // from this answer.
    bool isReady() const override { return ready_.load(); }
    void setReady(bool r) {
        // The flag changes before the announcement. The other way round, the queue could look, see
        // the old value and not be told again.
        ready_ = r;
        readinessChanged();
    }
    std::atomic<bool> ran{false};
    std::shared_ptr<OperationQueue> queueWhileRunning;

private:
    std::atomic<bool> ready_;
    Gate* gate_;
};

// A concurrent operation: start() returns at once and the test finishes it later.
class ConcurrentOperation : public Operation {
public:
    void start() override {
        // An operation cancelled before its start must still finish, otherwise its waiters and
        // dependants would hang.
        if (isCancelled()) {
            finish();
            return;
        }
        // Executing is set before started, so a test that has seen started may expect isExecuting
        // to be true.
        setExecuting(true);
        started = true;
    }
    std::atomic<bool> started{false};
};

}  // namespace

TEST(OperationQueue, RunsAtMostItsWidthAtOnce) {
    struct Case {
        int width;
        int ops;
        int expectedPeak;
    } cases[] = {{1, 5, 1}, {2, 6, 2}, {4, 10, 4}, {-1, 7, 7}};
    // With width 4 and 10 operations, four block on the gate and six stay queued. A width of -1
    // sets no limit, so all 7 run together.
    for (const auto& c : cases) {
        auto q = OperationQueue::create("width", c.width);
        std::atomic<int> running{0}, peak{0};
        Gate gate;
        std::vector<std::shared_ptr<Operation>> ops;
        for (int i = 0; i < c.ops; ++i) {
            auto op = BlockOperation::create([&] {
                int now = ++running;
                int p = peak.load();
                // Raises the peak without a lock. A failed exchange reloads p, so the loop ends
                // once this thread has stored its count or another has stored one at least as
                // high. With p at 2 and now at 3, a rival storing 4 ends it.
                while (now > p && !peak.compare_exchange_weak(p, now)) {}
                gate.wait();
                --running;
            });
            ops.push_back(op);
            q->addOperation(op);
        }
        ASSERT_TRUE(eventually([&] { return peak.load() == c.expectedPeak; })) << "width " << c.width;
        EXPECT_EQ(q->operationCount(), size_t(c.ops));
        gate.open();
        q->waitUntilAllOperationsAreFinished();
        // Checked again after everything ran, since an excess could also appear while the queue
        // hands on to the waiting operations.
        EXPECT_EQ(peak.load(), c.expectedPeak) << "width " << c.width;
        EXPECT_EQ(q->operationCount(), 0u);
    }
}

TEST(OperationQueue, LateCrossQueueDependencyHoldsBackAQueuedOperation) {
    auto q1 = OperationQueue::create("first", 1);
    auto q2 = OperationQueue::create("second", 1);
    Gate gate;
    auto first = std::make_shared<ProbeOperation>(true, &gate);
    // Starts out not ready, so it stays queued while the dependency is added.
    auto second = std::make_shared<ProbeOperation>(false);
    q1->addOperation(first);
    q2->addOperation(second);
    ASSERT_TRUE(eventually([&] { return first->ran.load(); }));
    // Added after both were queued, across queues, before the dependant became ready.
    second->addDependency(first);
    // The switch is flipped after the dependency is in place; earlier, q2 could start the
    // operation between the two calls.
    second->setReady(true);
    // Without the marker, the next check could pass merely because q2 had not yet looked at the
    // operation.
    passMarkerThrough(q2);
    EXPECT_FALSE(second->ran.load()) << "started before its dependency finished";
    gate.open();
    second->waitUntilFinished();
    EXPECT_TRUE(second->ran.load());
    EXPECT_TRUE(first->isFinished());
}

TEST(OperationQueue, DependantStartsWhateverTheDependencyOutcome) {
    enum Outcome { Succeeded, Cancelled, Threw };
    for (Outcome outcome : {Succeeded, Cancelled, Threw}) {
        auto q = OperationQueue::create("outcomes", 2);
        auto dep = BlockOperation::create([outcome] {
            if (outcome == Threw) throw std::runtime_error("work failed");
        });
        auto dependant = std::make_shared<ProbeOperation>();
        dependant->addDependency(dep);
        if (outcome == Cancelled) dep->cancel();
        // The dependant joins first and the queue has room for both, so only the dependency, not
        // order or width, can hold it back.
        q->addOperation(dependant);
        q->addOperation(dep);
        dependant->waitUntilFinished();
        EXPECT_TRUE(dependant->ran.load()) << "outcome " << outcome;
        EXPECT_TRUE(dep->isFinished());
    }
}

TEST(OperationQueue, CancelledOperationStartsEvenWhenNotReadyAndFinishesAtOnce) {
    auto q = OperationQueue::create("cancel", 1);
    auto op = std::make_shared<ProbeOperation>(false);
    std::atomic<int> completions{0};
    op->setCompletionBlock([&] { ++completions; });
    q->addOperation(op);
    // The marker gets through a queue of width 1, which also shows that an operation that is not
    // ready takes up no slot.
    passMarkerThrough(q);
    EXPECT_FALSE(op->isFinished());
    op->cancel();
    op->waitUntilFinished();
    EXPECT_FALSE(op->ran.load()) << "a cancelled operation must not do its work";
    // The count can be read right away because waitUntilFinished also covers the completion
    // handler.
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(q->operationCount(), 0u);

    // cancelAllOperations reaches every queued operation, ready or not.
    std::vector<std::shared_ptr<ProbeOperation>> ops;
    for (int i = 0; i < 4; ++i) {
        // Operations 0 and 2 are ready, 1 and 3 are not, so the cancellation meets both kinds.
        ops.push_back(std::make_shared<ProbeOperation>(i % 2 == 0));
        ops.back()->addDependency(op);  // finished: no hold
    }
    Gate gate;
    auto blocker = std::make_shared<ProbeOperation>(true, &gate);
    // Added first to occupy the single slot, so the ready operations behind it cannot run before
    // the cancellation.
    q->addOperation(blocker);
    for (auto& o : ops) q->addOperation(o);
    q->cancelAllOperations();
    gate.open();
    q->waitUntilAllOperationsAreFinished();
    for (auto& o : ops) EXPECT_FALSE(o->ran.load());
}

TEST(OperationQueue, ConcurrentOperationHoldsItsSlotUntilItFinishes) {
    auto q = OperationQueue::create("concurrent", 1);
    auto conc = std::make_shared<ConcurrentOperation>();
    std::atomic<bool> ranBeforeTheFinish{false};
    auto next = BlockOperation::create([&] { ranBeforeTheFinish = !conc->isFinished(); });
    q->addOperation(conc);
    q->addOperation(next);
    ASSERT_TRUE(eventually([&] { return conc->started.load(); }));
    EXPECT_TRUE(conc->isExecuting());
    // Finishing from a foreign thread shows that the slot is freed by finish(), whichever thread
    // calls it.
    std::thread([conc] { conc->finish(); }).join();
    next->waitUntilFinished();
    // The order is recorded where it happens: no wait decides it.
    EXPECT_FALSE(ranBeforeTheFinish.load()) << "the slot was freed before the concurrent operation finished";
}

TEST(OperationQueue, CompletionRunsOnceAfterTheOperationLeftItsQueue) {
    auto q = OperationQueue::create("completion", 4);
    for (int i = 0; i < 20; ++i) {
        auto op = std::make_shared<ConcurrentOperation>();
        std::atomic<int> calls{0};
        std::atomic<bool> stillListed{true};
        // A shared pointer captured here would make the operation own itself through its own
        // handler.
        std::weak_ptr<Operation> weak = op;
        op->setCompletionBlock([&, weak] {
            ++calls;
            auto listed = q->operations();
            auto self = weak.lock();
            stillListed = std::find(listed.begin(), listed.end(), self) != listed.end();
        });
        q->addOperation(op);
        ASSERT_TRUE(eventually([&] { return op->started.load(); }));
        // Two threads race to finish it.
        std::thread a([op] { op->finish(); }), b([op] { op->finish(); });
        a.join();
        b.join();
        op->waitUntilFinished();
        // Both threads call finish(), yet the handler may run once only.
        EXPECT_EQ(calls.load(), 1);
        EXPECT_FALSE(stillListed.load());
    }
}

TEST(OperationQueue, CurrentNamesTheRunningQueueOnly) {
    auto q = OperationQueue::create("current", 1);
    auto op = std::make_shared<ProbeOperation>();
    q->addOperation(op);
    op->waitUntilFinished();
    EXPECT_EQ(op->queueWhileRunning, q);
    // The test's own thread runs no operation, so it has no current queue.
    EXPECT_EQ(OperationQueue::current(), nullptr);
}

TEST(OperationQueue, ExceptionInWorkIsContainedAndTheOperationFinishes) {
    auto q = OperationQueue::create("throws", 1);
    std::atomic<int> completions{0};
    auto bad = BlockOperation::create([] { throw 42; });
    bad->setCompletionBlock([&] { ++completions; });
    auto after = std::make_shared<ProbeOperation>();
    q->addOperation(bad);
    q->addOperation(after);
    after->waitUntilFinished();
    // The completion handler runs after the operation has left its queue, so the next
    // operation may finish first: wait for the handler too.
    bad->waitUntilFinished();
    EXPECT_TRUE(bad->isFinished());
    EXPECT_EQ(completions.load(), 1);
    EXPECT_TRUE(after->ran.load());
}

namespace {
// isReady that takes the queue's own lock (through operationCount): a queue that asked it
// while holding that lock would deadlock.
class QueueInspectingOperation : public ProbeOperation {
public:
    // Weak, because the queue holds the operation; a strong reference back would form a cycle.
    std::weak_ptr<OperationQueue> q;
    bool isReady() const override {
        if (auto s = q.lock()) (void)s->operationCount();
        return ProbeOperation::isReady();
    }
};
}  // namespace

TEST(OperationQueue, AsksReadinessWithoutHoldingItsLock) {
    auto q = OperationQueue::create("inspect", 2);
    auto op = std::make_shared<QueueInspectingOperation>();
    op->q = q;
    // The work runs on another thread so that a deadlock shows up as a timeout here and not as a
    // blocked test thread.
    auto fut = std::async(std::launch::async, [&] {
        q->addOperation(op);
        op->waitUntilFinished();
    });
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << "deadlocked asking isReady";
    EXPECT_TRUE(op->ran.load());
}

TEST(OperationQueue, ReadinessChangeStartsAWaitingOperation) {
    auto q = OperationQueue::create("ready", 1);
    auto op = std::make_shared<ProbeOperation>(false);
    q->addOperation(op);
    passMarkerThrough(q);
    EXPECT_FALSE(op->ran.load());
    // The marker has left the list, so the one remaining entry is the operation that is not ready.
    EXPECT_EQ(q->operations().size(), 1u);
    std::thread([op] { op->setReady(true); }).join();
    op->waitUntilFinished();
    EXPECT_TRUE(op->ran.load());
}

TEST(OperationQueue, DependencyFinishingWhileItIsAddedStillReleasesTheDependant) {
    auto q = OperationQueue::create("late dependency", 1);
    auto dependency = std::make_shared<ConcurrentOperation>();
    auto runner = OperationQueue::create("runner", 1);
    runner->addOperation(dependency);
    ASSERT_TRUE(eventually([&] { return dependency->started.load(); }));
    auto dependant = std::make_shared<ProbeOperation>();
    // The dependant is ready and has no dependency yet, so an active queue would start it at once.
    q->setSuspended(true);
    q->addOperation(dependant);
    // Between the two halves of the registration: the queue looks (and sees the dependency
    // running), then the dependency finishes.
    Operation::setDependencyRegistrationHookForTesting([&] {
        q->setSuspended(false);
        dependency->finish();
    });
    // The hook runs inside this call, on this thread, which makes the narrow interleaving happen
    // on each run instead of by luck.
    dependant->addDependency(dependency);
    // The hook is static and captures locals of this test, so it must be cleared before they go
    // away.
    Operation::setDependencyRegistrationHookForTesting(nullptr);
    EXPECT_TRUE(eventually([&] { return dependant->isFinished(); }, 5s)) << "a ready operation never started";
    EXPECT_TRUE(dependant->ran.load());
}

TEST(OperationQueue, DestroyedQueueCancelsAndFinishesWhatItHeld) {
    std::atomic<int> completions{0};
    auto waiting = std::make_shared<ProbeOperation>(false);  // never ready by itself
    auto suspendedOne = std::make_shared<ProbeOperation>();
    auto elsewhere = std::make_shared<ProbeOperation>();  // in another queue, depends on one held here
    auto other = OperationQueue::create("other", 1);
    // Both handlers count into one total, so a value of 2 means each operation completed, given
    // that a handler runs once.
    for (auto* op : {waiting.get(), suspendedOne.get()}) op->setCompletionBlock([&] { ++completions; });
    {
        auto q = OperationQueue::create("dropped", 2);
        q->addOperation(waiting);
        elsewhere->addDependency(waiting);
        other->addOperation(elsewhere);
        auto paused = OperationQueue::create("paused", 1);
        // Suspended before the addition, so this ready operation is still unstarted when its queue
        // goes away.
        paused->setSuspended(true);
        paused->addOperation(suspendedOne);
    }
    // There is no wait before these checks: leaving the block above must already have finished
    // both operations.
    for (auto* op : {waiting.get(), suspendedOne.get()}) {
        EXPECT_TRUE(op->isFinished());
        EXPECT_TRUE(op->isCancelled());
        EXPECT_FALSE(op->ran.load()) << "the work of an operation that never started ran";
    }
    waiting->waitUntilFinished();  // returns at once
    EXPECT_EQ(completions.load(), 2);
    // Its dependency was cancelled, not run, but a cancelled operation that has finished releases
    // its dependants as well.
    elsewhere->waitUntilFinished();
    EXPECT_TRUE(elsewhere->ran.load());
    // A finished operation cannot join another queue; the attempt changes nothing.
    other->addOperation(waiting);
    EXPECT_EQ(other->operationCount(), 0u);
}

TEST(OperationQueue, CancelRacingWithTheAdditionIsSafe) {
    // Run under ThreadSanitizer: the cancel reads the operation's queue while the addition
    // sets it.
    for (int i = 0; i < 200; ++i) {
        auto q = OperationQueue::create("race", 2);
        // Not ready, so the cancel is the only thing that can let it finish. The wait below would
        // hang if a cancel landing before, during or after the addition were lost.
        auto op = std::make_shared<ProbeOperation>(false);
        std::thread canceller([op] { op->cancel(); });
        q->addOperation(op);
        canceller.join();
        op->waitUntilFinished();
        EXPECT_FALSE(op->ran.load());
    }
}

TEST(OperationQueue, QueueAskedWhileTheOperationJoinsIsNoneOrThatQueue) {
    // Run under ThreadSanitizer: the question reads the operation's queue while the
    // addition sets it.
    for (int i = 0; i < 200; ++i) {
        auto q = OperationQueue::create("join", 2);
        auto op = std::make_shared<ProbeOperation>();
        std::shared_ptr<OperationQueue> seen;
        // The answer goes into a plain pointer, which is read only after the join.
        std::thread asker([op, &seen] { seen = op->queue(); });
        q->addOperation(op);
        asker.join();
        EXPECT_TRUE(seen == nullptr || seen == q);
        op->waitUntilFinished();
    }
}

TEST(OperationQueue, CurrentIsTheRunningQueueInsideASyncOntoASerialDispatchQueue) {
    auto q = OperationQueue::create("outer", 1);
    auto serial = DispatchQueue::createSerial("store context");
    std::shared_ptr<OperationQueue> seen;
    bool onSerial = false;
    auto op = BlockOperation::create([&] {
        // The block runs on the serial queue while the operation waits for it. Both identities
        // must hold inside: the operation queue that started the work and the dispatch queue it
        // runs on.
        serial->sync([&] {
            seen = OperationQueue::current();
            onSerial = serial->isCurrent();
        });
    });
    q->addOperation(op);
    op->waitUntilFinished();
    EXPECT_EQ(seen, q);
    EXPECT_TRUE(onSerial);
}

TEST(OperationQueue, DefaultWidthIsTheNumberOfCores) {
    const int cores = OperationQueue::defaultMaxConcurrentOperationCount();
    // hardware_concurrency may return 0 when the count is unknown, so the expected width is at
    // least 1.
    EXPECT_EQ(cores, int(std::max(1u, std::thread::hardware_concurrency())));
    auto q = OperationQueue::create("default width");
    EXPECT_EQ(q->maxConcurrentOperationCount(), OperationQueue::kDefaultMaxConcurrent);
    std::atomic<int> running{0}, peak{0};
    Gate gate;
    // Twenty more than the width, so some must wait: with 8 cores, 28 are added, 8 block on the
    // gate and 20 stay queued.
    const int ops = cores + 20;
    for (int i = 0; i < ops; ++i) {
        q->addOperationWithBlock([&] {
            int now = ++running;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {}
            gate.wait();
            --running;
        });
    }
    ASSERT_TRUE(eventually([&] { return running.load() == cores; }));
    // Reaching the width does not prove that it holds, so surplus operations get a moment to start
    // and raise the peak.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(peak.load(), cores) << "more blocking operations ran at once than there are cores";
    gate.open();
    q->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(q->operationCount(), 0u);
}

TEST(OperationQueue, WorkerThatTakesTheNextOperationKeepsOrderAndWidth) {
    // Plain operations finishing on their workers hand on to the next ones of their queue:
    // a serial queue still runs them one at a time in the order added, and concurrent
    // operations and completion handlers mixed in keep their own rules.
    auto q = OperationQueue::create("hand-on", 1);
    // Written without a lock, which holds only as long as the queue runs one block at a time.
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> completions{0};
    std::vector<std::shared_ptr<Operation>> ops;
    for (int i = 0; i < 300; ++i) {
        auto op = BlockOperation::create([&, i] {
            if (++inside > 1) overlapped = true;
            order.push_back(i);
            --inside;
        });
        // The multiples of 7 from 0 to 294 give 43 handlers.
        if (i % 7 == 0) op->setCompletionBlock([&] { ++completions; });
        ops.push_back(op);
        q->addOperation(op);
    }
    q->waitUntilAllOperationsAreFinished();
    // An operation leaves its queue before its handler runs, so an empty queue does not mean that
    // the handlers are done. Waiting for each operation does.
    for (auto& op : ops) op->waitUntilFinished();
    EXPECT_FALSE(overlapped.load());
    // The size must be right before the loop indexes the vector, hence the assertion that stops
    // the test.
    ASSERT_EQ(order.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(order[i], i);
    EXPECT_EQ(completions.load(), 43);
}
