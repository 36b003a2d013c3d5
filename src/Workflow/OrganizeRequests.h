#pragma once
// What the organise workflow's service requests share: the log line of a failed request (the
// message, the request's path, the error and any parameters, so every failure reads the
// same), the delay before a failed request is asked again, the guard of their callbacks, and
// the set of requests in flight that leaving the screen cancels.
// Thread-safety: pure functions of their arguments; logging is thread-safe. A guarded
// callback runs on the thread that calls it; its owner's check is the owner's to make safe.
// An OrganizeRequestsInFlight is used on one thread (the main thread), like its owner.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/HttpClient.h"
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

// The requests an organise object has sent, held weakly: the client owns them while they
// run. cancelAll ends those still in flight (each gets its cancellation through its failure
// handler, which its owner must already ignore); ended ones are let go when the next is sent.
class OrganizeRequestsInFlight {
public:
    void track(const std::shared_ptr<HttpTask>& task) {
        requests_.erase(std::remove_if(requests_.begin(), requests_.end(), [](const auto& r) { return r.expired(); }),
                        requests_.end());
        if (task) requests_.push_back(task);
    }
    void cancelAll() {
        auto requests = std::move(requests_);
        requests_.clear();
        for (const auto& weak : requests)
            if (auto task = weak.lock()) task->cancel();
    }

private:
    std::vector<std::weak_ptr<HttpTask>> requests_;
};

}  // namespace korvel
