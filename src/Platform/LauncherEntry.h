#pragma once
// The dock badge on Linux desktops: the com.canonical.Unity.LauncherEntry "Update" signal on
// the session bus, for the application's desktop entry (KDE's task manager and GNOME's dock
// extensions read it). "count" is the badge's percentage and "progress" its fraction; a
// removed badge sends both "count-visible" and "progress-visible" false.
//
// Without a session bus nothing is shown: one Info line is logged and later changes are
// dropped quietly.
//
// Thread-safety: install() and uninstall() from any thread; the signal is sent on the thread
// that changed the badge, over a bus connection of the sender's own, under its lock.
#include <memory>
#include <optional>
#include <string>

#include "Platform/DockBadge.h"

namespace korvel {

class LauncherEntry {
public:
    static constexpr const char* kDesktopEntry = "korvel-velmoor.desktop";
    static constexpr const char* kObjectPath = "/com/korvel/velmoor/LauncherEntry";
    static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

    // Makes the process-wide sender a listener of DockBadge::shared() (once; later calls
    // do nothing).
    static void install();
    // Removes the listener (tests).
    static void uninstallForTesting();

    // "application://korvel-velmoor.desktop"
    static std::string applicationURI();

    // Sends one Update for the percentage (none: the badge is removed). False when there is
    // no session bus or the signal could not be sent.
    static bool send(std::optional<int> percent);
};

}  // namespace korvel
