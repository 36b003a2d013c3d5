// The retry rules of the publish operations, over a fake operation kind: what is copied,
// when the copy joins which queue, and how dependants wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "Platform/RunLoop.h"
#include "Publish/CoreDataOperation.h"
#include "Publish/PublishHarness.h"
#include "Publish/Retry.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// What every attempt of one fake target shares: how many attempts ran, how many cleanups.
struct Script {
    // An empty function means the attempt succeeds. Otherwise a return is success and a throw is
    // failure, and the attempt number lets one function fail early attempts and pass later ones.
    std::function<void(Operation& op, int attempt)> work;
    // Counted across an operation and its copies, since they hold the same script. The counters
    // are atomic because operations may run on queue threads while the test reads them.
    std::atomic<int> attempts{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> copies{0};
};

// Neither catches nor calls retry: a throw from the script leaves performOperationInContext, so
// these tests exercise the base class's own handling of failure, cleanup and copying.
class FakeStoreOperation : public CoreDataOperation {
public:
    explicit FakeStoreOperation(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    void performOperationInContext(const KorvelContextPtr&) override {
        // The post-increment yields a zero-based number: the first operation sees 0 and its copy
        // sees 1.
        int attempt = script_->attempts++;
        if (script_->work) script_->work(*this, attempt);
    }
    void cleanup() override { script_->cleanups++; }
    // Hands over only the script, so the copy is a new object that continues the attempt count.
    // Dependencies are not carried over here.
    std::shared_ptr<Operation> recreate() override {
        script_->copies++;
        return std::make_shared<FakeStoreOperation>(script_);
    }

private:
    std::shared_ptr<Script> script_;
};

// A kind that calls retry itself on its own failures, as the upload and clip-angle kinds do.
class FakePlainOperation : public Operation, public Retry {
public:
    // The order vector is borrowed, so it must outlive the operation and every copy made from it.
    FakePlainOperation(std::shared_ptr<Script> script, std::shared_ptr<OperationQueue> queue,
                       std::vector<std::string>* order, std::string name)
        : script_(std::move(script)), queue_(std::move(queue)), order_(order), name_(std::move(name)) {}
    void main() override {
        int attempt = script_->attempts++;
        // Recorded before the work runs, so failed attempts appear too. The vector has no lock, so
        // operations sharing it must not overlap; in the chain test the dependencies keep them
        // apart.
        order_->push_back(name_ + std::to_string(attempt));
        bool ok = !script_->work;
        if (script_->work) {
            try {
                script_->work(*this, attempt);
                ok = true;
            } catch (const std::exception&) {}
        }
        // Reached after the handler has ended, while main is still running, so the copy is
        // requested before this operation finishes. Only exceptions derived from std::exception
        // lead here.
        if (!ok) retry(queue_);
    }
    std::shared_ptr<Operation> recreate() override {
        script_->copies++;
        return std::make_shared<FakePlainOperation>(script_, queue_, order_, name_);
    }

private:
    std::shared_ptr<Script> script_;
    std::shared_ptr<OperationQueue> queue_;
    std::vector<std::string>* order_;
    std::string name_;
};

struct RetryCase {
    const char* name;
    bool cancelBeforeStart;
    std::function<void(Operation&, int)> work;
    // Also the baseline for the copy, which must raise the count by exactly one.
    int expectedAttempts;  // of the first operation
    int expectedCleanups;
    bool expectCopy;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryRules : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryRules, FirstRunAndCopy) {
    const RetryCase& c = GetParam();
    PublishHarness harness;
    auto script = std::make_shared<Script>();
    script->work = c.work;
    auto op = std::make_shared<FakeStoreOperation>(script);
    auto dependant = BlockOperation::create([] {});
    dependant->addDependency(op);
    if (c.cancelBeforeStart) op->cancel();
    // The dependant sits in the upload queue, held back by the operation and, after a failure,
    // by its copy.
    harness.queues()->uploadQueue()->addOperation(dependant);
    // Deliberately a different queue from the dependant's, so the later check on the copy's queue
    // can tell the two apart.
    harness.run(op, harness.queues()->thumbnailQueue());

    EXPECT_TRUE(op->isFinished());
    EXPECT_EQ(script->attempts.load(), c.expectedAttempts);
    EXPECT_EQ(script->cleanups.load(), c.expectedCleanups);
    auto waiting = harness.queues()->waitingCopies();
    // Must be an ASSERT, because front() below is undefined on an empty container.
    ASSERT_EQ(waiting.size(), c.expectCopy ? 1u : 0u);
    if (!c.expectCopy) {
        EXPECT_EQ(script->copies.load(), 0);
        // Returns only if nothing holds the dependant any more, which shows that success,
        // cancellation and cancelled failure all release it.
        dependant->waitUntilFinished();
        return;
    }
    auto copy = waiting.front();
    EXPECT_TRUE(dependant->hasDependency(copy.get()));
    EXPECT_TRUE(dependant->hasDependency(op.get())) << "the failed operation stays among the dependencies";
    EXPECT_FALSE(dependant->isFinished());

    // Not before 15 s of (virtual) time; then into the very queue that ran the first one.
    harness.advance(14.9);
    EXPECT_EQ(harness.queues()->waitingCopies().size(), 1u);
    EXPECT_FALSE(copy->isFinished());
    EXPECT_EQ(script->attempts.load(), c.expectedAttempts);
    // 14.9 + 0.2 = 15.1 s, just past the delay, whereas the checks above ran just short of it.
    harness.advance(0.2);
    copy->waitUntilFinished();
    EXPECT_EQ(copy->queue(), harness.queues()->thumbnailQueue());
    // The copy runs as attempt 1, which the throwing cases let pass, so the total goes from 1 to 2
    // and no further copy is left waiting.
    EXPECT_EQ(script->attempts.load(), c.expectedAttempts + 1);
    EXPECT_TRUE(harness.queues()->waitingCopies().empty());
    dependant->waitUntilFinished();
}

void throwRuntimeOnFirst(Operation&, int attempt) {
    if (attempt == 0) throw std::runtime_error("disk went away");
}
void throwFilesystemOnFirst(Operation&, int attempt) {
    if (attempt == 0)
        throw std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::no_space_on_device));
}
// Throws on every attempt, whatever its number. The cancel comes first so that the operation is
// already cancelled when the failure is handled.
void cancelThenThrow(Operation& op, int) {
    op.cancel();
    throw std::runtime_error("failed after the cancel");
}

// The last argument turns each case name into the test suffix, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Publish, RetryRules,
    ::testing::Values(RetryCase{"succeeds", false, nullptr, 1, 1, false},
                      RetryCase{"cancelledBeforeStartRunsCleanupOnly", true, nullptr, 0, 1, false},
                      RetryCase{"exceptionBecomesCopy", false, throwRuntimeOnFirst, 1, 1, true},
                      RetryCase{"filesystemErrorBecomesCopy", false, throwFilesystemOnFirst, 1, 1, true},
                      RetryCase{"cancelledBeforeFailureIsNotCopied", false, cancelThenThrow, 1, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Retry, ExceptionOfAnotherKindStillCleansUpAndIsNotRetried) {
    PublishHarness harness;
    auto script = std::make_shared<Script>();
    // An int does not derive from std::exception, so a handler for that type would not match it.
    script->work = [](Operation&, int) { throw 42; };
    auto op = std::make_shared<FakeStoreOperation>(script);
    harness.run(op, harness.queues()->encodeQueue());
    EXPECT_TRUE(op->isFinished());
    EXPECT_EQ(script->cleanups.load(), 1);
    EXPECT_TRUE(harness.queues()->waitingCopies().empty());
}

TEST(Retry, BaseWithoutOverridesIsAnInternalInconsistency) {
    // Overrides nothing, so the call reaches the default recreate, which must throw rather than
    // return an empty pointer.
    struct Bare : Operation, Retry {};
    Bare bare;
    EXPECT_THROW(bare.recreate(), std::logic_error);
}

// encode -> upload -> clip angle, the encode failing twice: the upload depends on the first
// encode and both copies, and starts only after the second copy has finished.
TEST(Retry, ChainWaitsForTheSecondCopy) {
    PublishHarness harness;
    auto& q = *harness.queues();
    std::vector<std::string> order;
    auto encodeScript = std::make_shared<Script>();
    // Attempts 0 and 1 throw and attempt 2 succeeds, so two copies are needed.
    encodeScript->work = [](Operation&, int attempt) {
        if (attempt < 2) throw std::runtime_error("encode failed");
    };
    auto encode = std::make_shared<FakePlainOperation>(encodeScript, q.encodeQueue(), &order, "encode");
    // Upload and angle each get their own script with no work: they succeed at once and count from
    // 0, apart from the encode's attempts.
    auto upload = std::make_shared<FakePlainOperation>(std::make_shared<Script>(), q.uploadQueue(), &order, "upload");
    auto angle = std::make_shared<FakePlainOperation>(std::make_shared<Script>(), q.contentQueue(), &order, "angle");
    upload->addDependency(encode);
    angle->addDependency(upload);
    // Both dependants are queued before the encode runs, so they are already waiting when it fails
    // and only their dependencies hold them back.
    q.uploadQueue()->addOperation(upload);
    q.contentQueue()->addOperation(angle);
    harness.run(encode, q.encodeQueue());

    // Round 0 runs attempt 1, which fails and leaves the next copy; round 1 runs attempt 2, which
    // succeeds. Waiting for each copy to finish matters, because the next round reads the list
    // that its failure fills.
    for (int round = 0; round < 2; ++round) {
        auto waiting = q.waitingCopies();
        ASSERT_EQ(waiting.size(), 1u) << "round " << round;
        EXPECT_FALSE(upload->isFinished());
        harness.advance(15.0);
        waiting.front()->waitUntilFinished();
    }
    angle->waitUntilFinished();
    // The first encode plus its two copies. Failed operations are kept, so the count grows by one
    // per retry.
    EXPECT_EQ(upload->dependencies().size(), 3u);
    EXPECT_EQ(angle->dependencies().size(), 1u) << "the angle waits through the upload only";
    EXPECT_EQ(order, (std::vector<std::string>{"encode0", "encode1", "encode2", "upload0", "angle0"}));
}

}  // namespace
