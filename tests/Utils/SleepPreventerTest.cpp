/*
 * Drives the sleep preventer with project notices and checks when it takes and gives back its hold
 * on idle sleep. A notice goes through a local notification center to the preventer, which calls
 * its inhibitor, and the tests then read what the inhibitor did. Three inhibitors are used: an
 * in-memory fake, the system one with no reachable bus, and the system one talking to a fake login
 * service on a private bus. The system bus address comes from the environment, so it is set before
 * the system inhibitor is created and put back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "Platform/IdleSleepInhibitor.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Utils/Notifications.h"
#include "Utils/ProjectNotices.h"
#include "Utils/SleepPreventer.h"
#include "support/PrivateBus.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;

namespace {

// The preventer owns its inhibitor, so the findings live in a Record outside it and can still be
// read once both are destroyed.
class FakeInhibitor : public IdleSleepInhibitor {
public:
    struct Record {
        // Every attempt is entered here, failed ones too, while held lists only ids that were
        // granted and not yet released.
        std::vector<std::string> acquired;  // reasons
        std::vector<uint32_t> held;
        // Incremented before use, so the first id is 42. Ids must not be 0, which stands for a
        // failed hold.
        uint32_t nextId = 41;
        bool fail = false;
    };
    explicit FakeInhibitor(Record& record) : record_(record) {}
    uint32_t acquire(const std::string& reason) override {
        record_.acquired.push_back(reason);
        if (record_.fail) return 0;
        uint32_t id = ++record_.nextId;
        record_.held.push_back(id);
        return id;
    }
    void release(uint32_t id) override {
        auto it = std::find(record_.held.begin(), record_.held.end(), id);
        // The assertion returns from this function when it fails, so erase is not reached with the
        // end iterator. Releasing an id twice, or releasing 0, fails the test here.
        ASSERT_NE(it, record_.held.end()) << "released an id never taken: " << id;
        record_.held.erase(it);
    }

private:
    Record& record_;
};

TEST(SleepPreventerTest, HoldsFromStartUntilCancelOrCompletion) {
    struct Case {
        const char* name;
        std::vector<const char*> posts;
        size_t acquisitions;
        // Counted while the preventer is still alive; its destructor may release more.
        size_t heldAfter;
    };
    const Case cases[] = {
        {"start then cancel", {Notice::ProjectDidStart, Notice::ProjectDidCancel}, 1, 0},
        {"start then publish complete", {Notice::ProjectDidStart, Notice::PublishDidComplete}, 1, 0},
        {"cancel without a start", {Notice::ProjectDidCancel}, 0, 0},
        {"complete without a start", {Notice::PublishDidComplete, Notice::PublishDidComplete}, 0, 0},
        {"double start keeps one hold", {Notice::ProjectDidStart, Notice::ProjectDidStart}, 1, 1},
        {"double start then cancel leaves none",
         {Notice::ProjectDidStart, Notice::ProjectDidStart, Notice::ProjectDidCancel},
         1,
         0},
        {"two projects in turn",
         {Notice::ProjectDidStart, Notice::PublishDidComplete, Notice::ProjectDidStart, Notice::ProjectDidCancel},
         2,
         0},
        {"double end", {Notice::ProjectDidStart, Notice::ProjectDidCancel, Notice::PublishDidComplete}, 1, 0},
        {"other notices do nothing", {Notice::ProjectDidComplete, Notice::AddVideoDidComplete}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationCenter center;
        FakeInhibitor::Record record;
        {
            // The inner scope destroys the preventer before the last two checks. In the double
            // start case one hold is still open here, so only the destructor can give it back.
            SleepPreventer preventer(std::make_unique<FakeInhibitor>(record), center);
            for (const char* name : c.posts) center.post(name);
            EXPECT_EQ(record.acquired.size(), c.acquisitions);
            EXPECT_EQ(record.held.size(), c.heldAfter);
            EXPECT_EQ(preventer.assertionId() != 0, c.heldAfter != 0);
            for (const auto& reason : record.acquired) EXPECT_EQ(reason, "Korvel Velmoor Video Publish");
        }
        EXPECT_TRUE(record.held.empty()) << "a hold outlived the preventer";
        // An observer left behind would let a later post call into a destroyed preventer.
        EXPECT_EQ(center.observerCount(), 0u);
    }
}

// A start that got no hold must not count as holding, or the next start would be taken for a
// repeat and skipped.
TEST(SleepPreventerTest, AFailedHoldIsTriedAgainAtTheNextStart) {
    NotificationCenter center;
    FakeInhibitor::Record record;
    record.fail = true;
    SleepPreventer preventer(std::make_unique<FakeInhibitor>(record), center);
    ProjectNotices::post(ProjectNotices::ProjectDidStart{1}, center);
    EXPECT_EQ(preventer.assertionId(), 0u);
    // The id is 0 at this point. If the preventer passed it on, the fake's release would fail the
    // test.
    ProjectNotices::post(ProjectNotices::ProjectDidCancel{}, center);  // nothing to release
    record.fail = false;
    ProjectNotices::post(ProjectNotices::ProjectDidStart{1}, center);
    EXPECT_NE(preventer.assertionId(), 0u);
    EXPECT_EQ(record.held.size(), 1u);
}

TEST(SleepPreventerTest, SystemInhibitorWithoutABusLogsAndCarriesOn) {
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied, because setenv may invalidate the string getenv returned. The old pointer is later
    // only compared with null.
    std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvel-test-bus", 1);
    ScopedLogCapture log;
    auto inhibitor = IdleSleepInhibitor::createSystem();
    EXPECT_EQ(inhibitor->acquire("Korvel Velmoor Video Publish"), 0u);
    // Neither id was handed out, and with no bus there is nothing to close, so both calls must
    // simply return.
    inhibitor->release(0);
    inhibitor->release(12345);
    if (old)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Flushed before counting, so that a message still on its way to the sink is not missed.
    Logger::shared().flush();
    int errors = 0;
    for (const auto& m : log.sink().messages())
        if (m.message.find("Cannot prevent idle sleep: no system bus") != std::string::npos && m.flag == LogFlagError)
            ++errors;
    // Exactly one error is expected from the failed acquire; the two releases must not add
    // another.
    EXPECT_EQ(errors, 1);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; a string literal
    // does.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was not set before, which makes the destructor unset it rather than
    // leave an empty value.
    std::optional<std::string> saved_;
};

// logind's Inhibit on a private bus: records the arguments and hands out the write end of
// a pipe, keeping the read end, which reports a hang-up once every copy of the lock is closed.
class FakeLogind {
public:
    // Any failing step returns early with ready_ still false and no thread running, so callers
    // check ready() first.
    explicit FakeLogind(const std::string& address) {
        if (sd_bus_new(&bus_) < 0) return;
        sd_bus_set_address(bus_, address.c_str());
        // Makes the connection introduce itself to the bus daemon, which it must do before it can
        // own a name.
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) return;
        // The object is registered before the name is requested, so a caller that sees the name
        // also finds the method.
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     kVtable, this) < 0)
            return;
        if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return;
        ready_ = true;
        // From here until the join, only this thread touches bus_, since a bus connection must not
        // be used by two threads at once.
        thread_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                // A positive result means something was processed and more may be queued, so it
                // goes round again without waiting.
                if (r > 0) continue;
                if (r < 0) break;
                // Waits at most 50,000 microseconds, which also bounds how long the destructor
                // waits for the thread to notice stop_.
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeLogind() {
        stop_ = true;
        // Joined before anything is closed, as the thread uses bus_ and adds to readEnds_.
        if (thread_.joinable()) thread_.join();
        for (int fd : readEnds_) ::close(fd);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }

    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Whether the lock handed out as the index-th is still held by somebody. The bus daemon
    // may hold a copy for a moment after passing it on, so a release is awaited a while.
    bool held(size_t index, int waitMilliseconds = 0) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            // The lock covers only the lookup, so the service thread can still record calls while
            // poll waits.
            fd = readEnds_.at(index);
        }
        pollfd p{fd, POLLIN, 0};
        // Nothing is written to the pipe, so a result of 0 means the time ran out without a
        // hang-up: the lock is still held. Poll reports a hang-up even though only POLLIN is asked
        // for.
        return ::poll(&p, 1, waitMilliseconds) == 0;
    }

private:
    static int inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
        if (r < 0) return r;
        int fds[2];
        // Close-on-exec keeps child processes from inheriting an end of the pipe and holding the
        // lock open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
        {
            // Recorded before the reply is sent, so a caller that has its answer finds both
            // entries.
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back({what, who, why, mode});
            self->readEnds_.push_back(fds[0]);
        }
        // The local write end is closed right after, otherwise the read end would never report a
        // hang-up.
        r = sd_bus_reply_method_return(m, "h", fds[1]);  // sends a copy of the descriptor
        ::close(fds[1]);
        return r;
    }

    // Four strings in, one file descriptor out. The table is static because the bus keeps using it
    // after registration.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards calls_ and readEnds_, which grow together, so one index fits both.
    std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
    std::vector<int> readEnds_;
};

TEST(SleepPreventerTest, SystemInhibitorTakesAndReleasesLogindsIdleLock) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    // Set before the inhibitor is created. Being declared after logind, it is undone first, while
    // the fake service still runs.
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

    NotificationCenter center;
    SleepPreventer preventer(IdleSleepInhibitor::createSystem(), center);
    ProjectNotices::post(ProjectNotices::ProjectDidStart{1}, center);
    ASSERT_NE(preventer.assertionId(), 0u);
    ASSERT_EQ(logind.calls().size(), 1u);
    EXPECT_EQ(logind.calls()[0],
              (std::vector<std::string>{"idle", "Korvel Velmoor", "Korvel Velmoor Video Publish", "block"}));
    // A lock that is still held makes this wait the full 200 ms, which gives a wrongly early close
    // time to show.
    EXPECT_TRUE(logind.held(0, 200)) << "the lock must stay open while the project runs";

    ProjectNotices::post(ProjectNotices::ProjectDidStart{1}, center);
    EXPECT_EQ(logind.calls().size(), 1u);

    ProjectNotices::post(ProjectNotices::PublishDidComplete{}, center);
    EXPECT_EQ(preventer.assertionId(), 0u);
    // Returns as soon as the hang-up arrives; the 5 seconds are only the upper bound.
    EXPECT_FALSE(logind.held(0, 5000)) << "the lock must be closed when the publish completes";
}

}  // namespace
