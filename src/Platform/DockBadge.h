#pragma once
// The application's badge: a short text (the publish's combined percentage) that the
// publish progress sets and clears. Its listeners show it: the window adds it to its title,
// and the launcher-entry signal on the session bus carries it to docks that show badges.
//
// Thread-safety: every member may be called from any thread; listeners run synchronously on
// the setting thread (a window moves the change to its own thread).
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ObserverList.h"

namespace korvel {

class DockBadge {
public:
    using Token = uint64_t;
    using Listener = std::function<void(const std::optional<std::string>& label)>;

    static DockBadge& shared();

    // None or an empty text clears the badge.
    void setLabel(std::optional<std::string> label);
    std::optional<std::string> label() const;

    Token addListener(Listener listener);
    // Waits for this listener's calls in flight on other threads.
    void removeListener(Token token);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> label_;
    ObserverList<const std::optional<std::string>&> listeners_;
};

}  // namespace korvel
