#pragma once
// Whether the storage service can be reached, as the observable property
// "isNetworkReachable". Changes arrive on the main thread; every set is announced to the
// observers, also when the value stays the same.
#include <atomic>
#include <functional>
#include <memory>

#include "Platform/Observable.h"
#include "Platform/Reachability.h"

namespace korvel {

class NetworkMonitor : public Observable {
public:
    static constexpr const char* kIsNetworkReachable = "isNetworkReachable";

    // The one monitor of the process, made on the first call (safely under concurrent first
    // calls), watching the storage host. The first value is read on the calling thread.
    static NetworkMonitor& sharedInstance();
    // Tools and tests may choose the source of the shared monitor before its first use.
    static void setSharedSourceFactory(std::function<std::unique_ptr<Reachability>()> factory);

    // A monitor over the given source: takes its current flags, then follows its changes.
    explicit NetworkMonitor(std::unique_ptr<Reachability> source);
    ~NetworkMonitor() override;
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    bool isNetworkReachable() const { return reachable_.load(); }
    void setIsNetworkReachable(bool reachable);

    // Reachable exactly when the reachable bit is set and the connection-required bit is not.
    static bool isReachable(uint32_t flags);

private:
    std::atomic<bool> reachable_{false};
    std::unique_ptr<Reachability> source_;
};

}  // namespace korvel
