#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/IdleSleepInhibitor.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Utils/Notifications.h"
#include "Utils/SleepPreventer.h"

namespace {

class FakeInhibitor : public IdleSleepInhibitor {
public:
    struct Record {
        std::vector<std::string> acquired;  // reasons
        std::vector<uint32_t> held;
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
        size_t heldAfter;
    };
    const Case cases[] = {
        {"start then cancel", {QZProjectDidStart, QZProjectDidCancel}, 1, 0},
        {"start then publish complete", {QZProjectDidStart, QZPublishDidComplete}, 1, 0},
        {"cancel without a start", {QZProjectDidCancel}, 0, 0},
        {"complete without a start", {QZPublishDidComplete, QZPublishDidComplete}, 0, 0},
        {"double start keeps one hold", {QZProjectDidStart, QZProjectDidStart}, 1, 1},
        {"double start then cancel leaves none", {QZProjectDidStart, QZProjectDidStart, QZProjectDidCancel}, 1, 0},
        {"two projects in turn", {QZProjectDidStart, QZPublishDidComplete, QZProjectDidStart, QZProjectDidCancel}, 2, 0},
        {"double end", {QZProjectDidStart, QZProjectDidCancel, QZPublishDidComplete}, 1, 0},
        {"other notices do nothing", {QZProjectDidComplete, QZAddVideoDidComplete}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationCenter center;
        FakeInhibitor::Record record;
        {
            SleepPreventer preventer(std::make_unique<FakeInhibitor>(record), center);
            for (const char* name : c.posts) center.post(name);
            EXPECT_EQ(record.acquired.size(), c.acquisitions);
            EXPECT_EQ(record.held.size(), c.heldAfter);
            EXPECT_EQ(preventer.assertionId() != 0, c.heldAfter != 0);
            for (const auto& reason : record.acquired) EXPECT_EQ(reason, "Korvel Velmoor Video Publish");
        }
        EXPECT_TRUE(record.held.empty()) << "a hold outlived the preventer";
        EXPECT_EQ(center.observerCount(), 0u);
    }
}

TEST(SleepPreventerTest, AFailedHoldIsTriedAgainAtTheNextStart) {
    NotificationCenter center;
    FakeInhibitor::Record record;
    record.fail = true;
    SleepPreventer preventer(std::make_unique<FakeInhibitor>(record), center);
    center.post(QZProjectDidStart);
    EXPECT_EQ(preventer.assertionId(), 0u);
    center.post(QZProjectDidCancel);  // nothing to release
    record.fail = false;
    center.post(QZProjectDidStart);
    EXPECT_NE(preventer.assertionId(), 0u);
    EXPECT_EQ(record.held.size(), 1u);
}

TEST(SleepPreventerTest, SystemInhibitorWithoutABusLogsAndCarriesOn) {
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvel-test-bus", 1);
    auto inhibitor = IdleSleepInhibitor::createSystem();
    EXPECT_EQ(inhibitor->acquire("Korvel Velmoor Video Publish"), 0u);
    inhibitor->release(0);
    inhibitor->release(12345);
    if (old)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    Logger::shared().flush();
}

}  // namespace
