#pragma once
// Whether the video service and the storage can be reached, as the observable property
// "isNetworkReachable". Changes arrive on the main thread; every set is announced to the
// observers, also when the value stays the same.
//
// Thread-safety: isNetworkReachable may be read on any thread; sets and the announcements
// happen on the main thread. The shared factory and sharedInstance are safe from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Observable.h"
#include "Platform/Reachability.h"

namespace korvel {

class NetworkMonitor : public Observable {
public:
    static constexpr const char* kIsNetworkReachable = "isNetworkReachable";

    // The one monitor of the process, made on the first call (safely under concurrent first
    // calls), watching the configured hosts. The first value is read on the calling thread.
    static NetworkMonitor& sharedInstance();
    // Tools and tests may choose the source of the shared monitor before its first use: one
    // source standing for every host, or one source per host it is given.
    static void setSharedSourceFactory(std::function<std::unique_ptr<Reachability>()> factory);
    static void
    setSharedHostSourceFactory(std::function<std::unique_ptr<Reachability>(const std::string& host)> factory);

    // The hosts the program talks to, as they are configured now: the service's host from the
    // server-address preference, then the storage endpoint's host when KORVEL_S3_ENDPOINT names
    // another one. Hosts only, without ports.
    static std::vector<std::string> configuredHosts();
    // A source over the configured hosts (from the shared factory, else the system's): its
    // flags say reachable exactly when every host is reachable.
    static std::unique_ptr<Reachability> sourceForConfiguredHosts();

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
