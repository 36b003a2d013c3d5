/*
 * Drives NetworkMonitor first through fake flag sources and then through the system's own source
 * against the kernel's routes. In the fake tests the test keeps a shared record of flags, handler
 * and stop state, while the monitor owns the source that points at it. Flags posted to the main
 * queue take effect only once the test runs the run loop. The shared-instance and configured-host
 * tests replace the factories that NetworkMonitor makes its sources with. The route test skips
 * itself unless it runs in a network namespace of its own, which the last test sets up for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BuildConfig.h"
#include "Platform/Dispatch.h"
#include "Platform/Reachability.h"
#include "Platform/RunLoop.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/PreferenceController.h"
#include "support/NetworkNamespace.h"
#include "support/XdgSandbox.h"

using namespace korvel;

namespace {

// Stands in for the system's source: hands out the flags it is given and delivers changes
// on the main queue as the system's source does.
class FakeReachability : public Reachability {
public:
    // Lives apart from the source because the monitor owns and destroys that; the test can still
    // read stopped after the monitor is gone.
    struct Shared {
        uint32_t flags = 0;
        FlagsHandler handler;
        bool stopped = false;
    };
    explicit FakeReachability(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // emitOnMain hands new flags to the handler only and leaves this record alone, so a value the
    // monitor shows after a change must have come through the handler.
    uint32_t currentFlags() override { return shared_->flags; }
    void start(FlagsHandler handler) override { shared_->handler = std::move(handler); }
    // Clearing the handler also silences blocks that are already queued, since emitOnMain looks at
    // it when the block runs.
    void stop() override {
        shared_->handler = nullptr;
        shared_->stopped = true;
    }

private:
    std::shared_ptr<Shared> shared_;
};

// The block holds its own reference to the record, so it may run after the source is destroyed.
// Posting from another thread is fine because the handler is touched only inside the block.
void emitOnMain(const std::shared_ptr<FakeReachability::Shared>& shared, uint32_t flags) {
    DispatchQueue::main()->async([shared, flags] {
        if (shared->handler) shared->handler(flags);
    });
}

TEST(NetworkMonitorTest, ReachableRuleOnFlags) {
    struct Case {
        uint32_t flags;
        bool reachable;
    };
    // Reachable must be set and ConnectionRequired clear. Both together give false, and the extra
    // bits 1 and 8 give true or false purely by whether Reachable accompanies them.
    const Case cases[] = {
        {0, false},
        {ReachabilityFlagReachable, true},
        {ReachabilityFlagReachable | ReachabilityFlagConnectionRequired, false},
        {ReachabilityFlagConnectionRequired, false},
        {ReachabilityFlagReachable | 1 | 8 | 0x10000, true},  // other bits do not matter
        {1 | 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(NetworkMonitor::isReachable(c.flags), c.reachable);
        // The first value comes from the source's flags at the monitor's making.
        auto shared = std::make_shared<FakeReachability::Shared>();
        shared->flags = c.flags;
        NetworkMonitor monitor(std::make_unique<FakeReachability>(shared));
        EXPECT_EQ(monitor.isNetworkReachable(), c.reachable);
    }
}

TEST(NetworkMonitorTest, EveryChangeIsAnnouncedOnTheMainThread) {
    auto shared = std::make_shared<FakeReachability::Shared>();
    shared->flags = ReachabilityFlagReachable;
    auto monitor = std::make_unique<NetworkMonitor>(std::make_unique<FakeReachability>(shared));
    std::vector<bool> seen;
    bool allOnMain = true;
    // The observer reads the value back from the monitor, so the new value must be in place before
    // observers are told. The monitor starts reachable; announcing first would put true at the
    // front of the list.
    monitor->addObserver(NetworkMonitor::kIsNetworkReachable, [&](const std::string& key) {
        EXPECT_EQ(key, "isNetworkReachable");
        allOnMain = allOnMain && isMainThread();
        seen.push_back(monitor->isNetworkReachable());
    });

    // The main thread sits in join while these are posted, so all four blocks are queued and none
    // has run when the list is checked for being empty.
    std::thread([&] {
        emitOnMain(shared, 0);
        emitOnMain(shared, 0);  // the same value again is announced again
        emitOnMain(shared, ReachabilityFlagReachable | ReachabilityFlagConnectionRequired);
        emitOnMain(shared, ReachabilityFlagReachable);
    }).join();
    EXPECT_TRUE(seen.empty()) << "changes must wait for the main queue";
    RunLoop::runUntilIdle();
    // One entry for each emission, in posting order: 0, 0 and Reachable with ConnectionRequired
    // give false, and plain Reachable gives true.
    EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true}));
    EXPECT_TRUE(allOnMain);

    // Destroying the monitor must stop its source, otherwise the handler would outlive the object
    // it reports to.
    monitor.reset();
    EXPECT_TRUE(shared->stopped);
    emitOnMain(shared, 0);
    RunLoop::runUntilIdle();  // a change after the monitor is gone reaches nobody
    EXPECT_EQ(seen.size(), 4u);
}

TEST(NetworkMonitorTest, SharedInstanceIsMadeOnceUnderConcurrentFirstCalls) {
    auto shared = std::make_shared<FakeReachability::Shared>();
    shared->flags = ReachabilityFlagReachable;
    int made = 0;
    // Has to be installed before the first sharedInstance call, because the instance is built once
    // and keeps the source it was given.
    NetworkMonitor::setSharedSourceFactory([&] {
        ++made;
        return std::make_unique<FakeReachability>(shared);
    });
    // Sized up front so that each thread writes its own slot and the vector never reallocates
    // under them.
    std::vector<NetworkMonitor*> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = &NetworkMonitor::sharedInstance(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(made, 1);
    for (auto* m : got) EXPECT_EQ(m, got[0]);
    EXPECT_TRUE(NetworkMonitor::sharedInstance().isNetworkReachable());
}

// The hosts watched follow the server-address preference and the storage endpoint.
class ConfiguredHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PreferenceController::registerStandardDefaults();
        // Records each host with its fake in the order they are made, which lets a test compare
        // the hosts and later change the flags of just one.
        NetworkMonitor::setSharedHostSourceFactory([this](const std::string& host) {
            auto shared = std::make_shared<FakeReachability::Shared>();
            shared->flags = ReachabilityFlagReachable;
            sources.emplace_back(host, shared);
            return std::make_unique<FakeReachability>(shared);
        });
    }
    // The endpoint variable belongs to the whole process; left set, it would add a watched host to
    // later tests.
    void TearDown() override {
        NetworkMonitor::setSharedSourceFactory(nullptr);
        ::unsetenv("KORVEL_S3_ENDPOINT");
    }
    std::vector<std::string> watchedHosts() const {
        std::vector<std::string> hosts;
        for (const auto& [host, shared] : sources) hosts.push_back(host);
        return hosts;
    }

    XdgSandbox sandbox;
    std::vector<std::pair<std::string, std::shared_ptr<FakeReachability::Shared>>> sources;
};

TEST_F(ConfiguredHostsTest, TheServiceHostAndAStorageEndpointSetElsewhereAreWatched) {
    struct Case {
        const char* serverAddress;  // none: the preference unset
        const char* storageEndpoint;
        std::vector<std::string> hosts;
    };
    // Only the host part counts: the port is dropped from the address, and scheme and port from
    // the endpoint. An empty endpoint adds no host, and an unset address falls back to the
    // built-in service host.
    const Case cases[] = {
        {"127.0.0.1:8443", nullptr, {"127.0.0.1"}},
        {"localhost", "", {"localhost"}},
        {"127.0.0.1:8443", "https://127.0.0.2:9000", {"127.0.0.1", "127.0.0.2"}},
        {"127.0.0.1:8443", "https://127.0.0.1:9000", {"127.0.0.1"}},  // one host, one watch
        {nullptr, nullptr, {KORVEL_SERVICE_HOST}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverAddress ? c.serverAddress : "(unset)");
        // The factory appends on every call, so hosts of the previous case must go first.
        sources.clear();
        PreferenceController::setString(PreferenceKeys::ServerAddress,
                                        c.serverAddress ? std::optional<std::string>(c.serverAddress) : std::nullopt);
        // An empty string is a non-null pointer and is exported as an empty variable, which makes
        // it a different case from an unset one.
        if (c.storageEndpoint)
            ::setenv("KORVEL_S3_ENDPOINT", c.storageEndpoint, 1);
        else
            ::unsetenv("KORVEL_S3_ENDPOINT");
        EXPECT_EQ(NetworkMonitor::configuredHosts(), c.hosts);
        NetworkMonitor monitor(NetworkMonitor::sourceForConfiguredHosts());
        EXPECT_EQ(watchedHosts(), c.hosts);
        EXPECT_TRUE(monitor.isNetworkReachable());
    }
}

TEST_F(ConfiguredHostsTest, ReachableOnlyWhileEveryHostIs) {
    PreferenceController::setString(PreferenceKeys::ServerAddress, "127.0.0.1:8443");
    ::setenv("KORVEL_S3_ENDPOINT", "https://127.0.0.2:9000", 1);
    sources.clear();
    auto monitor = std::make_unique<NetworkMonitor>(NetworkMonitor::sourceForConfiguredHosts());
    ASSERT_EQ(sources.size(), 2u);
    // The service host comes first and the storage host second, the order the previous test
    // checks.
    auto service = sources[0].second;
    auto storage = sources[1].second;
    EXPECT_TRUE(monitor->isNetworkReachable());

    emitOnMain(storage, 0);
    RunLoop::runUntilIdle();
    EXPECT_FALSE(monitor->isNetworkReachable());
    // A good report from one host must not hide the other's last bad one, so the combined source
    // has to remember the flags of each.
    emitOnMain(service, ReachabilityFlagReachable);
    RunLoop::runUntilIdle();
    EXPECT_FALSE(monitor->isNetworkReachable()) << "storage is still down";
    emitOnMain(storage, ReachabilityFlagReachable);
    RunLoop::runUntilIdle();
    EXPECT_TRUE(monitor->isNetworkReachable());

    monitor.reset();
    EXPECT_TRUE(service->stopped);
    EXPECT_TRUE(storage->stopped);
}

TEST(SystemReachabilityTest, LoopbackHostIsReachableAndWatched) {
    // The kernel's own source against a host that always has a route.
    auto source = Reachability::createForHost("127.0.0.1");
    EXPECT_EQ(source->currentFlags(), uint32_t(ReachabilityFlagReachable));
    int calls = 0;
    source->start([&](uint32_t) { ++calls; });
    source->stop();
    source.reset();  // the listener thread ends
    RunLoop::runUntilIdle();
    EXPECT_EQ(calls, 0) << "no change happened, so none may be reported";
}

// Adds or deletes the route to 10.99.0.0/24 through the loopback link.
bool changeTestRoute(bool add) {
    // The socket is only a handle for the route ioctl; nothing is sent through it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    rtentry route{};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.99.0.0", &destination->sin_addr);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    ::inet_pton(AF_INET, "255.255.255.0", &mask->sin_addr);
    // rt_dev takes a non-const pointer, so the name sits in a writable array that outlives the
    // ioctl call.
    char device[] = "lo";
    route.rt_dev = device;
    route.rt_flags = RTF_UP;
    bool ok = ::ioctl(fd, add ? SIOCADDRT : SIOCDELRT, &route) == 0;
    ::close(fd);
    return ok;
}

// Runs only inside a network namespace of its own (see the next test), where this process
// may change the routes.
TEST(SystemReachabilityTest, FollowsRouteChangesInsideOwnNetworkNamespace) {
    if (!inOwnNetworkNamespace()) GTEST_SKIP() << "runs inside its own network namespace only";
    // A new network namespace starts with loopback down, and a route through a link that is down
    // cannot be added.
    ASSERT_TRUE(setLoopbackUp());
    auto source = Reachability::createForHost("10.99.0.1");
    EXPECT_EQ(source->currentFlags(), 0u) << "no route to the host yet";
    std::mutex mutex;
    std::vector<uint32_t> changes;
    bool allOnMain = true;
    source->start([&](uint32_t flags) {
        std::lock_guard lock(mutex);
        allOnMain = allOnMain && isMainThread();
        changes.push_back(flags);
    });
    // Runs the main loop until n changes have arrived or ten seconds pass. The lock is released
    // between checks so that the handler can append.
    auto seen = [&](size_t n) {
        return RunLoop::runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return changes.size() >= n;
            },
            std::chrono::seconds(10));
    };
    ASSERT_TRUE(changeTestRoute(true));
    // The add must be reported before the delete is made; a source that looks up the route after
    // an event might otherwise find it already gone.
    ASSERT_TRUE(seen(1));
    ASSERT_TRUE(changeTestRoute(false));
    ASSERT_TRUE(seen(2));
    source->stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(changes, (std::vector<uint32_t>{ReachabilityFlagReachable, 0}));
    EXPECT_TRUE(allOnMain);
}

TEST(SystemReachabilityTest, KernelRouteChangesReachTheHandler) {
    // Inside the namespace this test would only start yet another one.
    if (inOwnNetworkNamespace()) GTEST_SKIP();
    // The test is chosen by its full name, so renaming it means changing this string as well.
    runTestInOwnNetworkNamespace("SystemReachabilityTest.FollowsRouteChangesInsideOwnNetworkNamespace");
}

}  // namespace
