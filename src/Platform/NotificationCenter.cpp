/*
 * Delivers notifications to observers registered by name and optional sender, either directly or
 * through a dispatch queue. All forms of post() end in observers_.notify(). A queued observer is
 * registered as a small wrapper that puts the real handler on its queue, with a shared flag that
 * removeObserver() sets. NotificationObservations collects the tokens of its registrations so that
 * they can be removed together.
 */
#include "Platform/NotificationCenter.h"

namespace korvel {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Allocated and never destroyed, so it can still be used during static destruction.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Handler handler,
                                                          const void* sender) {
    return observers_.add(name, std::move(handler), sender);
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, std::shared_ptr<DispatchQueue> queue,
                                                          Handler handler, const void* sender) {
    // Shared by the wrapper, its queued blocks and queuedRemoved_. If a notification is posted,
    // the observer removed and the block run only then, the block finds true and skips the
    // handler. A handler already past that check is not interrupted.
    auto removed = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<Handler>(std::move(handler));
    Token token = observers_.add(
        name,
        [queue = std::move(queue), removed, shared](const Notification& n) {
            // The notification is captured by value because the block may run after post() has
            // returned.
            queue->async([removed, shared, n] {
                if (!removed->load()) (*shared)(n);
            });
        },
        sender);
    MutexLock g(queuedMutex_);
    queuedRemoved_[token] = std::move(removed);
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    {
        MutexLock g(queuedMutex_);
        // Observers added without a queue have no entry here and are only removed from observers_
        // below.
        auto it = queuedRemoved_.find(token);
        if (it != queuedRemoved_.end()) {
            it->second->store(true);
            queuedRemoved_.erase(it);
        }
    }
    observers_.remove(token);
}

void NotificationCenter::post(const Notification& n) { observers_.notify(n.name, n.sender, n); }

void NotificationCenter::post(const std::string& name, Dict userInfo) {
    Notification n;
    n.name = name;
    n.userInfo = std::move(userInfo);
    post(n);
}

void NotificationCenter::post(const std::string& name, std::any object, const void* sender, Dict userInfo) {
    Notification n;
    n.name = name;
    n.object = std::move(object);
    n.sender = sender;
    n.userInfo = std::move(userInfo);
    post(n);
}

void NotificationObservations::add(const std::string& name, NotificationCenter::Handler handler, const void* sender) {
    tokens_.push_back(center_->addObserver(name, std::move(handler), sender));
}

void NotificationObservations::add(const std::string& name, std::shared_ptr<DispatchQueue> queue,
                                   NotificationCenter::Handler handler, const void* sender) {
    tokens_.push_back(center_->addObserver(name, std::move(queue), std::move(handler), sender));
}

void NotificationObservations::removeAll() {
    for (auto t : tokens_) center_->removeObserver(t);
    // Cleared so that a second call does not remove the same tokens again.
    tokens_.clear();
}

}  // namespace korvel
