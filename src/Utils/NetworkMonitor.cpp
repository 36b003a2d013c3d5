#include "Utils/NetworkMonitor.h"

#include "BuildConfig.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace {

struct SharedFactory {
    Mutex mutex;
    std::function<std::unique_ptr<Reachability>()> factory GUARDED_BY(mutex);
};
SharedFactory& sharedFactory() {
    static SharedFactory shared;
    return shared;
}

}  // namespace

bool NetworkMonitor::isReachable(uint32_t flags) {
    return (flags & ReachabilityFlagReachable) && !(flags & ReachabilityFlagConnectionRequired);
}

NetworkMonitor::NetworkMonitor(std::unique_ptr<Reachability> source) : source_(std::move(source)) {
    setIsNetworkReachable(isReachable(source_->currentFlags()));
    source_->start([this](uint32_t flags) { setIsNetworkReachable(isReachable(flags)); });
}

NetworkMonitor::~NetworkMonitor() { source_->stop(); }

void NetworkMonitor::setIsNetworkReachable(bool reachable) {
    reachable_.store(reachable);
    didChange(kIsNetworkReachable);
}

void NetworkMonitor::setSharedSourceFactory(std::function<std::unique_ptr<Reachability>()> factory) {
    auto& shared = sharedFactory();
    MutexLock lock(shared.mutex);
    shared.factory = std::move(factory);
}

NetworkMonitor& NetworkMonitor::sharedInstance() {
    // Never destroyed: its listener thread and observers may outlive static destruction.
    static NetworkMonitor* monitor = [] {
        std::function<std::unique_ptr<Reachability>()> factory;
        {
            auto& shared = sharedFactory();
            MutexLock lock(shared.mutex);
            factory = shared.factory;
        }
        return new NetworkMonitor(factory ? factory() : Reachability::createForHost(KORVEL_STORAGE_HOST));
    }();
    return *monitor;
}

}  // namespace korvel
