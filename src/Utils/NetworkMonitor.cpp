#include "Utils/NetworkMonitor.h"

#include <mutex>

#include "BuildConfig.h"

namespace korvel {

namespace {

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}

std::function<std::unique_ptr<Reachability>()>& sharedFactory() {
    static std::function<std::unique_ptr<Reachability>()> factory;
    return factory;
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
    std::lock_guard lock(factoryMutex());
    sharedFactory() = std::move(factory);
}

NetworkMonitor& NetworkMonitor::sharedInstance() {
    // Never destroyed: its listener thread and observers may outlive static destruction.
    static NetworkMonitor* monitor = [] {
        std::function<std::unique_ptr<Reachability>()> factory;
        {
            std::lock_guard lock(factoryMutex());
            factory = sharedFactory();
        }
        return new NetworkMonitor(factory ? factory() : Reachability::createForHost(KORVEL_STORAGE_HOST));
    }();
    return *monitor;
}

}  // namespace korvel
