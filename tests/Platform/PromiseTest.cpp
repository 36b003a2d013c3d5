/*
 * Checks that a promise settles once, delivers its outcome through the run loop and not inside
 * then(), and turns an exception from its body into a rejection. The handlers write to locals
 * captured by reference, so a case has to turn the run loop before it can see what they recorded.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Promise.h"
#include "Platform/RunLoop.h"

using namespace korvel;

TEST(Promise, SettlesOnceAndRunsHandlersLaterOnTheMainQueue) {
    std::optional<Promise<int>::Resolver> resolver;
    // The body runs during construction, so resolver is filled before the thread below
    // dereferences it.
    Promise<int> p([&](const auto& r) { resolver = r; });
    std::vector<std::string> seen;
    p.then([&](int v) {
        EXPECT_TRUE(isMainThread());
        seen.push_back("a" + std::to_string(v));
    });
    // Settled from another thread, and settled twice: only the first counts.
    std::thread([&] {
        EXPECT_TRUE(resolver->fulfill(1));
        EXPECT_FALSE(resolver->reject(Error("E", 1)));
        EXPECT_FALSE(resolver->fulfill(2));
    }).join();
    // Added after the promise has settled, yet still queued: b1 follows a1 in order of
    // registration.
    p.then([&](int v) { seen.push_back("b" + std::to_string(v)); }, [&](const Error&) { seen.push_back("error"); });
    EXPECT_TRUE(seen.empty());  // never inline
    RunLoop::runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1"}));
}

TEST(Promise, RejectionReachesOnlyTheErrorHandler) {
    auto p = Promise<Nothing>::rejected(Error("LoginActionError", 204));
    long code = 0;
    bool fulfilled = false;
    p.then([&](const Nothing&) { fulfilled = true; }, [&](const Error& e) { code = e.code; });
    p.then([&](const Nothing&) { fulfilled = true; });  // no error handler: nothing happens
    RunLoop::runUntilIdle();
    EXPECT_EQ(code, 204);
    EXPECT_FALSE(fulfilled);
    EXPECT_FALSE(p.isPending());
}

TEST(Promise, ABodyThatThrowsRejectsThePromise) {
    Promise<int> p([](const auto&) { throw std::runtime_error("boom"); });
    std::optional<Error> error;
    p.then([](int) { ADD_FAILURE() << "fulfilled"; }, [&](const Error& e) { error = e; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return error.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(error->domain, kPromiseErrorDomain);
    EXPECT_EQ(error->description, "boom");
    // Settled before the throw: the first outcome stands.
    Promise<int> q([](const auto& r) {
        r.fulfill(3);
        throw std::runtime_error("late");
    });
    // The outcome is read straight from result(), without turning the run loop; index 0 holds the
    // value.
    EXPECT_EQ(std::get<0>(*q.result()), 3);
}
