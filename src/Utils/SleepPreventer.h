#pragma once
// Holds off idle sleep from a project's start until it is cancelled or its publish
// completes. It has no interface of its own: it acts on the notifications
// QZProjectDidStart, QZProjectDidCancel and QZPublishDidComplete.
#include <cstdint>
#include <memory>

#include "Platform/IdleSleepInhibitor.h"
#include "Platform/Mutex.h"
#include "Platform/NotificationCenter.h"

namespace korvel {

class SleepPreventer {
public:
    static constexpr const char* kAssertionName = "Korvel Velmoor Video Publish";

    // The one preventer of the process over the system's inhibitor, made on the first call.
    static SleepPreventer& sharedInstance();

    explicit SleepPreventer(std::unique_ptr<IdleSleepInhibitor> inhibitor,
                            NotificationCenter& center = NotificationCenter::defaultCenter());
    ~SleepPreventer();
    SleepPreventer(const SleepPreventer&) = delete;
    SleepPreventer& operator=(const SleepPreventer&) = delete;

    // The id of the hold kept; 0 while none is held.
    uint32_t assertionId() const;

private:
    void projectDidStart() EXCLUDES(mutex_);
    void projectDidEnd() EXCLUDES(mutex_);

    mutable Mutex mutex_;
    uint32_t assertionId_ GUARDED_BY(mutex_) = 0;
    std::unique_ptr<IdleSleepInhibitor> inhibitor_;
    NotificationObservations observations_;
};

}  // namespace korvel
