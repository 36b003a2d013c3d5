/*
 * Turns changes of the dock badge into D-Bus signals for the desktop's launcher. install()
 * registers a listener that asks DockBadge for its current percentage and hands it to send(),
 * which builds and sends one signal. The connection is opened by the first send, kept for later
 * ones and dropped after a failure; busMutex guards it together with the listener's token.
 */
#include "Platform/LauncherEntry.h"

#include <cstring>

#include <systemd/sd-bus.h>

#include "Platform/Log.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace {

// Held through the whole of send(), since an sd-bus connection must not be used by two threads at
// once.
Mutex busMutex;
sd_bus* bus GUARDED_BY(busMutex) = nullptr;
bool noBusLogged GUARDED_BY(busMutex) = false;
std::optional<DockBadge::Token> listenerToken GUARDED_BY(busMutex);

sd_bus* openedBusLocked() REQUIRES(busMutex) {
    if (bus) return bus;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        bus = nullptr;
        if (!noBusLogged) {
            noBusLogged = true;
            KLOG_INFO("No session bus ({}): the launcher shows no publish progress", std::strerror(-r));
        }
        return nullptr;
    }
    return bus;
}

}  // namespace

std::string LauncherEntry::applicationURI() { return std::string("application://") + kDesktopEntry; }

bool LauncherEntry::send(std::optional<int> percent) {
    MutexLock lock(busMutex);
    sd_bus* b = openedBusLocked();
    if (!b) return false;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(b, &m, kObjectPath, kInterface, "Update");
    const std::string uri = applicationURI();
    if (r >= 0) r = sd_bus_message_append(m, "s", uri.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) {
        // With 45 the signal carries count 45, progress 0.45 and both flags 1; without a value it
        // carries 0, 0.0 and 0. sd-bus reads the variable arguments by type code, so "x" needs a
        // 64-bit integer and "b" an int.
        const int64_t count = percent.value_or(0);
        const double progress = double(percent.value_or(0)) / 100.0;
        const int visible = percent ? 1 : 0;
        r = sd_bus_message_append(m, "{sv}", "count", "x", count);
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "count-visible", "b", visible);
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "progress", "d", progress);
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", "progress-visible", "b", visible);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_send(b, m, nullptr);
    // sd_bus_send() may only queue the message, and no event loop serves this connection, so the
    // queue is written out here.
    if (r >= 0) r = sd_bus_flush(b);
    sd_bus_message_unref(m);
    if (r < 0) {
        KLOG_INFO("The launcher's progress could not be sent ({})", std::strerror(-r));
        // A broken connection is opened again at the next change.
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
        return false;
    }
    return true;
}

void LauncherEntry::install() {
    MutexLock lock(busMutex);
    if (listenerToken) return;
    listenerToken = DockBadge::shared().addListener(
        [](const std::optional<std::string>&) { LauncherEntry::send(DockBadge::shared().percentage()); });
}

void LauncherEntry::uninstallForTesting() {
    std::optional<DockBadge::Token> token;
    {
        MutexLock lock(busMutex);
        token = listenerToken;
        listenerToken.reset();
    }
    if (token) DockBadge::shared().removeListener(*token);
    MutexLock lock(busMutex);
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
    noBusLogged = false;
}

}  // namespace korvel
