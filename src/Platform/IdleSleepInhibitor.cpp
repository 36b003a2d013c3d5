/*
 * Takes idle-sleep locks from logind over the system bus and keeps each as an open file descriptor
 * under a numeric id. acquire asks logind, duplicates the descriptor in the answer and files the
 * copy in a map; release, or the destructor for what is left, closes it and so ends the hold. A
 * mutex guards the map and the id counter, but is not held during the bus call, so a slow logind
 * does not block a release.
 */
#include "Platform/IdleSleepInhibitor.h"

#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "BuildConfig.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace {

// logind keeps the inhibitor lock for as long as the descriptor it hands out stays open.
class LogindIdleInhibitor : public IdleSleepInhibitor {
public:
    ~LogindIdleInhibitor() override {
        for (auto& [id, fd] : held_) ::close(fd);
    }

    uint32_t acquire(const std::string& reason) override {
        sd_bus* bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            KLOG_ERROR("Cannot prevent idle sleep: no system bus ({})", std::strerror(-r));
            return 0;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "idle",
                               KORVEL_APP_NAME, reason.c_str(), "block");
        uint32_t id = 0;
        if (r < 0) {
            KLOG_ERROR("Cannot prevent idle sleep: {}", error.message ? error.message : std::strerror(-r));
        } else {
            int fd = -1;
            r = sd_bus_message_read(reply, "h", &fd);
            // The reply owns its descriptor; keep a copy of our own.
            int kept = r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
            if (kept < 0) {
                KLOG_ERROR("Cannot prevent idle sleep: no lock descriptor in logind's answer");
            } else {
                MutexLock lock(mutex_);
                id = ++lastId_;
                // 0 tells the caller that no hold was taken, so a counter that wraps from
                // 4294967295 to 0 moves on to 1.
                if (id == 0) id = ++lastId_;
                held_[id] = kept;
            }
        }
        // Success and failure both end here. Freeing the reply closes its own descriptor; the
        // duplicate in held_ keeps the lock alive.
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        return id;
    }

    void release(uint32_t id) override {
        MutexLock lock(mutex_);
        auto it = held_.find(id);
        // An unknown id, 0 or a second release does nothing, so a descriptor number reused since
        // then is not closed by mistake.
        if (it == held_.end()) return;
        ::close(it->second);
        held_.erase(it);
    }

private:
    Mutex mutex_;
    uint32_t lastId_ GUARDED_BY(mutex_) = 0;
    std::map<uint32_t, int> held_ GUARDED_BY(mutex_);
};

}  // namespace

std::unique_ptr<IdleSleepInhibitor> IdleSleepInhibitor::createSystem() {
    return std::make_unique<LogindIdleInhibitor>();
}

}  // namespace korvel
