#pragma once
// Holding off the system's idle sleep while long work runs.
#include <cstdint>
#include <memory>
#include <string>

namespace korvel {

class IdleSleepInhibitor {
public:
    virtual ~IdleSleepInhibitor() = default;
    // Takes a hold named for the reason; returns its id, or 0 when none could be taken
    // (the reason has been logged).
    virtual uint32_t acquire(const std::string& reason) = 0;
    virtual void release(uint32_t id) = 0;

    // The system's inhibitor: logind's idle inhibitor lock on the system bus.
    static std::unique_ptr<IdleSleepInhibitor> createSystem();
};

}  // namespace korvel
