#pragma once
// The application's badge: the publish's combined percentage, which the publish progress sets
// and clears. Its listeners show it: the launcher entry on the session bus (installed by the
// core, see LauncherEntry.h) carries it to docks and task managers that show badges, and the
// window adds the label to its title.
//
// Thread-safety: every member may be called from any thread; listeners run synchronously on
// the setting thread (a window moves the change to its own thread). A listener is called
// only when the badge really changes.
#include <functional>
#include <optional>
#include <string>

#include "Platform/Mutex.h"
#include "Platform/ObserverList.h"

namespace korvel {

class DockBadge {
public:
    using Token = uint64_t;
    using Listener = std::function<void(const std::optional<std::string>& label)>;

    static DockBadge& shared();

    // Shows "N%" (N cut to 0...100); none removes the badge.
    void setPercentage(std::optional<int> percent);
    std::optional<int> percentage() const;

    // The text shown ("57%"), or none. A label of the form "N%" also sets the percentage; none
    // or an empty text clears the badge.
    void setLabel(std::optional<std::string> label);
    std::optional<std::string> label() const;

    Token addListener(Listener listener);
    // Waits for this listener's calls in flight on other threads.
    void removeListener(Token token);

private:
    mutable Mutex mutex_;
    std::optional<int> percent_ GUARDED_BY(mutex_);
    std::optional<std::string> label_ GUARDED_BY(mutex_);
    ObserverList<const std::optional<std::string>&> listeners_;
};

}  // namespace korvel
