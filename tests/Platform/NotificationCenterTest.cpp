/*
 * Checks the order, filtering, removal and failure handling of notifications, and the per-key
 * change announcements of an observable object. Handlers append to locals captured by reference,
 * and the assertions compare what they recorded with the expected sequence. Tests that need a
 * delivery in progress post from a second thread and join it before the locals go away. Where an
 * observer is tied to a dispatch queue, posting hands the handler over to that queue, so the test
 * drains the queue before it reads the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Platform/NotificationCenter.h"
#include "Platform/Observable.h"

using namespace korvel;

using namespace std::chrono_literals;

TEST(NotificationCenter, DeliversInRegistrationOrderFilteredByNameAndSender) {
    NotificationCenter center;
    std::vector<std::string> seen;
    int senderA = 0, senderB = 0;
    // This observer names no sender, so it hears both posts of "N". The second post carries no
    // dictionary, and looking up "k" then yields an empty string, which is why the expected entry
    // is a bare "first:".
    auto t1 =
        center.addObserver("N", [&](const Notification& n) { seen.push_back("first:" + n.userInfo["k"].stringOr()); });
    auto t2 = center.addObserver(
        "N", [&](const Notification&) { seen.push_back("onlyA"); }, &senderA);
    auto t3 = center.addObserver("", [&](const Notification& n) { seen.push_back("all:" + n.name); });
    center.post("N", std::any(), &senderB, Dict{{"k", "v"}});
    center.post("N", std::any(), &senderA);
    center.post("Other");
    // The post from senderB skips "onlyA", the one from senderA reaches all three observers, and
    // "Other" reaches just the observer registered with an empty name.
    EXPECT_EQ(seen, (std::vector<std::string>{"first:v", "all:N", "first:", "onlyA", "all:N", "all:Other"}));
    center.removeObserver(t1);
    center.removeObserver(t2);
    center.removeObserver(t3);
    seen.clear();
    center.post("N");
    EXPECT_TRUE(seen.empty());
}

TEST(NotificationCenter, ObserversOfEveryNameKeepTheirPlaceAmongTheNamedOnesAcrossRemovals) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto observe = [&](const std::string& name, const std::string& label) {
        // The label is copied because the parameter is a reference that ends with this call, while
        // the handler runs later.
        return center.addObserver(name, [&seen, label](const Notification&) { seen.push_back(label); });
    };
    auto any1 = observe("", "any1");
    auto n1 = observe("N", "n1");
    auto m1 = observe("M", "m1");
    auto any2 = observe("", "any2");
    auto n2 = observe("N", "n2");
    auto any3 = observe("", "any3");
    struct Case {
        std::string post;
        std::vector<std::string> expected;
    };
    const Case before[] = {
        {"N", {"any1", "n1", "any2", "n2", "any3"}},
        {"M", {"any1", "m1", "any2", "any3"}},
        {"Other", {"any1", "any2", "any3"}},
    };
    for (const auto& c : before) {
        seen.clear();
        center.post(c.post);
        EXPECT_EQ(seen, c.expected) << c.post;
    }
    center.removeObserver(any2);
    center.removeObserver(n1);
    // An observer added after removals goes to the end, so n3 follows any3 instead of taking the
    // place n1 left.
    auto n3 = observe("N", "n3");
    seen.clear();
    center.post("N");
    EXPECT_EQ(seen, (std::vector<std::string>{"any1", "n2", "any3", "n3"}));
    for (auto t : {any1, m1, n2, any3, n3}) center.removeObserver(t);
    seen.clear();
    center.post("N");
    center.post("M");
    EXPECT_TRUE(seen.empty());
}

TEST(NotificationCenter, RemovalWaitsForADeliveryInFlightOnAnotherThread) {
    NotificationCenter center;
    // One promise reports that the handler has begun, the other holds it there. A promise can be
    // set once, so this handler must run a single time.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> handlerDone{false};
    auto token = center.addObserver("N", [&](const Notification&) {
        entered.set_value();
        releaseFuture.wait();
        // The pause widens the gap between the release and the flag, so a removal that returned
        // too early would read false.
        std::this_thread::sleep_for(5ms);
        handlerDone = true;
    });
    std::thread poster([&] { center.post("N"); });
    entered.get_future().wait();
    auto removal = std::async(std::launch::async, [&] {
        center.removeObserver(token);
        return handlerDone.load();
    });
    EXPECT_EQ(removal.wait_for(30ms), std::future_status::timeout) << "removal returned while the handler ran";
    // The release comes after the timeout check. Released earlier, the handler could end within
    // the 30 ms and the removal would rightly be ready.
    release.set_value();
    EXPECT_TRUE(removal.get()) << "removal returned before the handler finished";
    poster.join();
}

TEST(NotificationCenter, ObserverMayRemoveItselfDuringDelivery) {
    NotificationCenter center;
    // Declared ahead of the handler and captured by reference, because the handler needs the value
    // that addObserver returns only after the lambda is built.
    NotificationCenter::Token token = 0;
    int calls = 0;
    token = center.addObserver("N", [&](const Notification&) {
        ++calls;
        // Removal from inside the handler cannot wait for the delivery in flight, since that
        // delivery is the caller itself.
        center.removeObserver(token);
    });
    center.post("N");
    center.post("N");
    EXPECT_EQ(calls, 1);
}

namespace {
class Flag : public Observable {
public:
    void set(bool v) {
        // The value is stored before the announcement because observers read it from inside the
        // callback.
        value = v;
        didChange("value");
    }
    bool value = false;
};
}  // namespace

TEST(Observable, EverySetIsAnnouncedSynchronouslyToObserversOfThatKey) {
    Flag f;
    std::vector<bool> seen;
    int other = 0;
    auto t = f.addObserver("value", [&](const std::string&) { seen.push_back(f.value); });
    auto u = f.addObserver("another", [&](const std::string&) { ++other; });
    f.set(true);
    // Setting an equal value is announced too, since set() makes no comparison; hence two true
    // entries in a row.
    f.set(true);
    f.set(false);
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(other, 0);
    f.removeObserver(t);
    f.removeObserver(u);
    f.set(true);
    EXPECT_EQ(seen.size(), 3u);
}

TEST(NotificationCenter, ObserverDeliveredOnAQueueIsRemovedThereWithoutWaitingAndNeverRunsAfter) {
    // A screen's observer: posts come from worker threads, the handler runs on the screen's
    // queue, and the screen removes it on that queue while posts keep coming.
    NotificationCenter center;
    auto screen = DispatchQueue::createSerial("screen");
    std::atomic<bool> removed{false};
    std::atomic<int> ranAfterRemoval{0}, ran{0};
    auto token = center.addObserver("Progress", screen, [&](const Notification&) {
        ++ran;
        if (removed) ++ranAfterRemoval;
    });
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) center.post("Progress");
    });
    while (ran.load() < 10) std::this_thread::yield();
    auto removal = std::async(std::launch::async, [&] {
        // The removal and the flag share one block on the serial queue, so no handler can run
        // between them and be miscounted.
        screen->sync([&] {
            center.removeObserver(token);
            removed = true;
        });
    });
    EXPECT_EQ(removal.wait_for(10s), std::future_status::ready) << "removal on the delivery queue waited";
    // Posting ends before the queue is drained, so nothing can be handed over behind the empty
    // block.
    stop = true;
    poster.join();
    screen->sync([] {});  // whatever was handed over before the removal has had its turn
    EXPECT_EQ(ranAfterRemoval.load(), 0);
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenter, ExceptionInAHandlerReachesNeitherThePosterNorTheOtherObservers) {
    NotificationCenter center;
    std::vector<std::string> seen;
    center.addObserver("N", [&](const Notification&) { seen.push_back("before"); });
    center.addObserver("N", [](const Notification&) { throw std::runtime_error("handler failed"); });
    // An int is not a std::exception, so containing it takes a catch that accepts any type.
    center.addObserver("N", [](const Notification&) { throw 7; });
    center.addObserver("N", [&](const Notification&) { seen.push_back("after"); });
    EXPECT_NO_THROW(center.post("N"));
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "after"}));
}
