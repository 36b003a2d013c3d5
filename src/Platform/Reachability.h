#pragma once
// Whether a host can be reached, as flags, and their changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvel {

enum ReachabilityFlag : uint32_t {
    ReachabilityFlagReachable = 2,
    ReachabilityFlagConnectionRequired = 4,
};

class Reachability {
public:
    using FlagsHandler = std::function<void(uint32_t flags)>;
    virtual ~Reachability() = default;

    // The flags as they are now.
    virtual uint32_t currentFlags() = 0;
    // From now on the handler receives the new flags on the main queue whenever they change.
    virtual void start(FlagsHandler handler) = 0;
    // No handler call begins after this returns, and none is running any more.
    virtual void stop() = 0;

    // The system's source for a host name: a listener for route, link and address changes
    // of the kernel, deciding by a route probe of the host's addresses.
    static std::unique_ptr<Reachability> createForHost(std::string host);
};

}  // namespace korvel
