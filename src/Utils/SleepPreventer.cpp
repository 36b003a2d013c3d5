#include "Utils/SleepPreventer.h"

#include "Platform/Log.h"
#include "Utils/Notifications.h"

namespace korvel {

SleepPreventer& SleepPreventer::sharedInstance() {
    static SleepPreventer* preventer = new SleepPreventer(IdleSleepInhibitor::createSystem());
    return *preventer;
}

SleepPreventer::SleepPreventer(std::unique_ptr<IdleSleepInhibitor> inhibitor, NotificationCenter& center)
    : inhibitor_(std::move(inhibitor)), observations_(center) {
    observations_.add(Notice::ProjectDidStart, [this](const Notification&) { projectDidStart(); });
    observations_.add(Notice::ProjectDidCancel, [this](const Notification&) { projectDidEnd(); });
    observations_.add(Notice::PublishDidComplete, [this](const Notification&) { projectDidEnd(); });
}

SleepPreventer::~SleepPreventer() {
    observations_.removeAll();
    MutexLock lock(mutex_);
    if (assertionId_ != 0) inhibitor_->release(assertionId_);
}

uint32_t SleepPreventer::assertionId() const {
    MutexLock lock(mutex_);
    return assertionId_;
}

void SleepPreventer::projectDidStart() {
    // A start while a hold is kept (a resumed project, say) keeps that one hold, so none
    // is ever left behind without an id to release it.
    MutexLock lock(mutex_);
    if (assertionId_ != 0) return;
    assertionId_ = inhibitor_->acquire(kAssertionName);
    if (assertionId_ != 0) KLOG_INFO("Idle sleep prevented while the project runs");
}

void SleepPreventer::projectDidEnd() {
    MutexLock lock(mutex_);
    if (assertionId_ == 0) return;
    inhibitor_->release(assertionId_);
    assertionId_ = 0;
}

}  // namespace korvel
