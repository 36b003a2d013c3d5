/*
 * Watches the kernel's network state from a background thread and reports when a host gains or
 * loses a route. The thread sleeps in poll on a netlink socket and a wake descriptor; a burst of
 * messages leads to one new probe, whose result goes into the shared State. A changed result is
 * posted to the main queue, where the handler runs under deliveryMutex. The destructor clears the
 * handler, wakes the thread and joins it before closing the wake descriptor.
 */
#include "Platform/Reachability.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace {

// A route to one of the host's addresses exists: connecting a datagram socket picks the
// route and the source address without sending anything.
uint32_t probeHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || !found) return 0;
    uint32_t flags = 0;
    // The first address with a route settles the answer, so a host with an unroutable IPv6 address
    // and a routable IPv4 one counts as reachable.
    for (addrinfo* a = found; a && !flags; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) flags = ReachabilityFlagReachable;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return flags;
}

// The thread and the blocks queued on the main queue hold State by shared pointer, so a block that
// runs after this object is gone finds valid state and an empty handler.
class NetlinkReachability : public Reachability {
public:
    explicit NetlinkReachability(std::string host) : state_(std::make_shared<State>()) {
        state_->host = std::move(host);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([state = state_, wake = wakeFd_] { run(state, wake); });
    }

    ~NetlinkReachability() override {
        stop();
        uint64_t one = 1;
        // The thread never reads this counter, so the descriptor stays readable: a wake sent while
        // a probe is running still ends the next poll.
        if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
        state_->stopping = true;
        // The join comes before the close, since the thread polls this descriptor until it
        // returns. It can last as long as a name lookup in progress.
        if (thread_.joinable()) thread_.join();
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    uint32_t currentFlags() override {
        // The first probe runs on the listener's thread (name resolution may take a while);
        // wait a bounded time for it, and report later answers as changes.
        UniqueMutexLock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::seconds(1),
                                 [&]() REQUIRES(state_->mutex) { return state_->probed; });
        // Later probes compare with what the caller was told. If the wait ran out and 0 was
        // returned, a first probe that then finds 2 is delivered as a change.
        state_->reported = state_->flags;
        return state_->flags;
    }

    void start(FlagsHandler handler) override {
        MutexLock delivery(state_->deliveryMutex);
        state_->handler = std::move(handler);
    }

    void stop() override {
        // Handlers run with this mutex held, so taking it waits for a running one, and a block
        // still queued finds the handler empty.
        MutexLock delivery(state_->deliveryMutex);
        state_->handler = nullptr;
    }

private:
    struct State {
        std::string host;
        Mutex mutex;
        std::condition_variable_any changed;
        bool probed GUARDED_BY(mutex) = false;
        uint32_t flags GUARDED_BY(mutex) = 0;
        uint32_t reported GUARDED_BY(mutex) = 0;  // the flags last handed out
        std::atomic<bool> stopping{false};
        // Separate from mutex, so that a slow handler does not hold up a probe or currentFlags.
        Mutex deliveryMutex;
        FlagsHandler handler GUARDED_BY(deliveryMutex);
    };

    static void deliver(const std::shared_ptr<State>& state, uint32_t flags) {
        DispatchQueue::main()->async([state, flags] {
            MutexLock delivery(state->deliveryMutex);
            if (state->handler) state->handler(flags);
        });
    }

    static void probe(const std::shared_ptr<State>& state) {
        uint32_t flags = probeHost(state->host);
        bool changed = false;
        {
            MutexLock lock(state->mutex);
            changed = flags != state->reported;
            state->flags = flags;
            if (changed) state->reported = flags;
            state->probed = true;
        }
        state->changed.notify_all();
        if (changed) deliver(state, flags);
    }

    static int openNetlink() {
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) return -1;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Reads whatever is waiting; the messages themselves do not matter, only that the
    // kernel's routes, links or addresses changed.
    static void drain(int fd) {
        char buffer[16384];
        while (true) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            return;  // empty (EAGAIN), or overrun (ENOBUFS), which also means: probe again
        }
    }

    static void run(std::shared_ptr<State> state, int wakeFd) {
        int netlink = openNetlink();
        if (netlink < 0)
            KLOG_INFO("Network change listener unavailable ({}); reachability stays as first probed",
                      std::strerror(errno));
        // Probing after the socket is bound leaves no gap: a change during the name lookup waits
        // in the socket and triggers another probe.
        probe(state);
        while (!state->stopping) {
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {netlink, POLLIN, 0}};
            // Without a netlink socket only the wake descriptor is polled. The second entry's
            // revents then stays 0 and the branch below is not taken.
            int n = ::poll(fds, netlink >= 0 ? 2 : 1, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (fds[0].revents & POLLIN) || state->stopping) break;
            if (fds[1].revents & (POLLIN | POLLERR)) {
                // Changes come in bursts (a link going up brings addresses and routes):
                // let the burst settle, then probe once.
                do { drain(netlink); } while (::poll(&fds[1], 1, 200) > 0 && !state->stopping);
                if (state->stopping) break;
                probe(state);
            }
        }
        if (netlink >= 0) ::close(netlink);
    }

    std::shared_ptr<State> state_;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Reachability> Reachability::createForHost(std::string host) {
    return std::make_unique<NetlinkReachability>(std::move(host));
}

}  // namespace korvel
