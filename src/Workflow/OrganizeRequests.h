#pragma once
// What the organise workflow's service requests share: the log line of a failed request (the
// message, the request's path, the error and any parameters, so every failure reads the
// same), the delay before a failed request is asked again, and the guard of their callbacks.
// Thread-safety: pure functions of their arguments; logging is thread-safe. A guarded
// callback runs on the thread that calls it; its owner's check is the owner's to make safe.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

// Seconds before a failed request of the organise screen is asked again.
inline constexpr double kOrganizeRepeatDelay = 10.0;

inline void logOrganizeNetworkFailure(std::string_view message, const std::string& path, const Error& error,
                                      const Dict* params = nullptr) {
    Dict details{{"URL", path}, {"Error", error.text()}};
    if (params) details.set("Params", QZLogFormatter::stringForLogging(*params));
    KLOG_ERROR("{}", logNetwork(message, details));
}

// Wraps f so that it runs only while the owner exists and live(owner) holds: a reply or a
// repeat that arrives after the owner is gone, or while its screen is not the active one,
// does nothing.
template <class Owner, class Live, class F>
auto whileOwnerLive(std::weak_ptr<Owner> owner, Live live, F f) {
    return [owner = std::move(owner), live = std::move(live), f = std::move(f)](auto&&... args) {
        auto self = owner.lock();
        if (!self || !live(*self)) return;
        f(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace korvel
