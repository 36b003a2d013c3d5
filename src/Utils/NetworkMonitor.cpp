/*
 * Keeps one observable flag telling whether the configured hosts can be reached. A monitor owns a
 * source, takes its flags once, then follows the source's handler; each value passes through
 * setIsNetworkReachable, which stores it and announces it. The shared monitor gets its source from
 * sourceForConfiguredHosts, which asks a factory set beforehand or else the system, and joins
 * several hosts into one source. A factory must therefore be set before the first sharedInstance
 * call to affect that monitor.
 */
#include "Utils/NetworkMonitor.h"

#include <cstdlib>

#include "Platform/Mutex.h"
#include "Platform/S3Client.h"
#include "Utils/PreferenceController.h"

namespace korvel {

namespace {

using HostFactory = std::function<std::unique_ptr<Reachability>(const std::string& host)>;

// At most one of the two factories is set, as each setter clears the other; with both empty the
// system's own source is used.
struct SharedFactory {
    Mutex mutex;
    std::function<std::unique_ptr<Reachability>()> single GUARDED_BY(mutex);
    HostFactory perHost GUARDED_BY(mutex);
};
SharedFactory& sharedFactory() {
    static SharedFactory shared;
    return shared;
}

// Several hosts as one source: reachable while every one of them is, since a coach's clips
// need the service and the storage alike.
//
// Thread-safety: the flags of the parts are kept under a lock; the parts call their handlers
// on the main queue, and so does this source.
class AllHostsReachability : public Reachability {
public:
    explicit AllHostsReachability(std::vector<std::unique_ptr<Reachability>> parts)
        : parts_(std::move(parts)), flags_(parts_.size(), 0) {}

    // Refreshes the stored flags of each part, so a later change in one part is combined with
    // known values of the others. Before this call they are 0, which counts as unreachable.
    uint32_t currentFlags() override {
        MutexLock lock(mutex_);
        for (size_t i = 0; i < parts_.size(); ++i) flags_[i] = parts_[i]->currentFlags();
        return combinedLocked();
    }

    void start(FlagsHandler handler) override {
        for (size_t i = 0; i < parts_.size(); ++i) {
            // The parts are stopped before this source goes, so the handlers never outlive it.
            parts_[i]->start([this, i, handler](uint32_t flags) {
                uint32_t combined;
                {
                    MutexLock lock(mutex_);
                    flags_[i] = flags;
                    combined = combinedLocked();
                }
                // Called after the lock is released, so a handler that asks for currentFlags does
                // not wait for itself.
                handler(combined);
            });
        }
    }

    void stop() override {
        for (auto& part : parts_) part->stop();
    }

private:
    // Reduces the parts to one bit: if one part is reachable and another also has the
    // connection-required bit, the result is 0.
    uint32_t combinedLocked() const REQUIRES(mutex_) {
        for (uint32_t flags : flags_)
            if (!NetworkMonitor::isReachable(flags)) return 0;
        return ReachabilityFlagReachable;
    }

    // Must stay declared before flags_, whose size is taken from it during construction.
    const std::vector<std::unique_ptr<Reachability>> parts_;
    Mutex mutex_;
    std::vector<uint32_t> flags_ GUARDED_BY(mutex_);
};

// "host" or "host:port" without its port.
std::string hostOf(const std::string& address) { return address.substr(0, address.find(':')); }

}  // namespace

bool NetworkMonitor::isReachable(uint32_t flags) {
    return (flags & ReachabilityFlagReachable) && !(flags & ReachabilityFlagConnectionRequired);
}

NetworkMonitor::NetworkMonitor(std::unique_ptr<Reachability> source) : source_(std::move(source)) {
    // The value is set before the source starts, so a change reported by the handler is not
    // overwritten by this earlier reading.
    setIsNetworkReachable(isReachable(source_->currentFlags()));
    source_->start([this](uint32_t flags) { setIsNetworkReachable(isReachable(flags)); });
}

// The handler holds a bare pointer to this monitor, so the source is stopped while the members
// still exist.
NetworkMonitor::~NetworkMonitor() { source_->stop(); }

void NetworkMonitor::setIsNetworkReachable(bool reachable) {
    // Stored first, so an observer that reads the property during the announcement sees the new
    // value.
    reachable_.store(reachable);
    didChange(kIsNetworkReachable);
}

void NetworkMonitor::setSharedSourceFactory(std::function<std::unique_ptr<Reachability>()> factory) {
    auto& shared = sharedFactory();
    MutexLock lock(shared.mutex);
    shared.single = std::move(factory);
    shared.perHost = nullptr;
}

void NetworkMonitor::setSharedHostSourceFactory(HostFactory factory) {
    auto& shared = sharedFactory();
    MutexLock lock(shared.mutex);
    shared.perHost = std::move(factory);
    shared.single = nullptr;
}

std::vector<std::string> NetworkMonitor::configuredHosts() {
    std::vector<std::string> hosts{hostOf(PreferenceController::serverAddress().value_or(""))};
    // A variable that is unset or empty adds no second host.
    if (const char* storage = std::getenv("KORVEL_S3_ENDPOINT"); storage && *storage) {
        std::string host = S3Endpoint::fromEnvironment().host;
        if (host != hosts.front()) hosts.push_back(std::move(host));
    }
    return hosts;
}

std::unique_ptr<Reachability> NetworkMonitor::sourceForConfiguredHosts() {
    std::function<std::unique_ptr<Reachability>()> single;
    HostFactory perHost;
    {
        auto& shared = sharedFactory();
        MutexLock lock(shared.mutex);
        // Copied so that the factory runs without the lock held and may itself call the setters.
        single = shared.single;
        perHost = shared.perHost;
    }
    if (single) return single();
    if (!perHost) perHost = [](const std::string& host) { return Reachability::createForHost(host); };
    std::vector<std::unique_ptr<Reachability>> parts;
    for (const auto& host : configuredHosts()) parts.push_back(perHost(host));
    // A single host needs no combining, so its source is handed on with its flags unchanged.
    if (parts.size() == 1) return std::move(parts.front());
    return std::make_unique<AllHostsReachability>(std::move(parts));
}

NetworkMonitor& NetworkMonitor::sharedInstance() {
    // Never destroyed: its listener thread and observers may outlive static destruction.
    static NetworkMonitor* monitor = new NetworkMonitor(sourceForConfiguredHosts());
    return *monitor;
}

}  // namespace korvel
