#pragma once
// Named notifications with an object and a user-info dictionary, delivered synchronously
// on the posting thread to the observers in registration order, or, for an observer
// registered with a queue, handed to that queue with async.
//
// Thread-safety: every member may be called from any thread. Removal waits for deliveries
// in flight on other threads (see ObserverList.h for the deadlock this implies); an
// observer delivered on a queue never makes a removal wait for the queue. An exception
// escaping a handler is caught and logged; the poster never sees it.
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/Dispatch.h"
#include "Platform/Mutex.h"
#include "Platform/ObserverList.h"
#include "Platform/Value.h"

namespace korvel {

struct Notification {
    std::string name;
    // The object the notification is about (a project, an operation, ...), and its identity
    // for observers that filter by sender.
    std::any object;
    const void* sender = nullptr;
    Dict userInfo;
};

class NotificationCenter {
public:
    using Token = uint64_t;
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // An empty name observes every notification; a sender restricts to that sender's posts.
    Token addObserver(const std::string& name, Handler handler, const void* sender = nullptr);
    // Delivered on the queue (with async) instead of on the posting thread. Once removed on
    // that queue, the handler never runs again, also for posts already handed to the queue;
    // removal never waits for the queue, so it is safe from the queue itself whatever the
    // handler does.
    Token addObserver(const std::string& name, std::shared_ptr<DispatchQueue> queue, Handler handler,
                      const void* sender = nullptr);
    // Waits for this observer's deliveries in flight on other threads (for an observer
    // delivered on a queue: only for the hand-over to the queue).
    void removeObserver(Token token);

    void post(const Notification& notification);
    void post(const std::string& name, Dict userInfo = {});
    void post(const std::string& name, std::any object, const void* sender, Dict userInfo = {});

    size_t observerCount() const { return observers_.count(); }

private:
    ObserverList<const Notification&> observers_;
    Mutex queuedMutex_;
    std::map<Token, std::shared_ptr<std::atomic<bool>>> queuedRemoved_ GUARDED_BY(queuedMutex_);
};

// Removes its observations when destroyed.
class NotificationObservations {
public:
    NotificationObservations() = default;
    explicit NotificationObservations(NotificationCenter& center) : center_(&center) {}
    ~NotificationObservations() { removeAll(); }
    NotificationObservations(const NotificationObservations&) = delete;
    NotificationObservations& operator=(const NotificationObservations&) = delete;

    void add(const std::string& name, NotificationCenter::Handler handler, const void* sender = nullptr);
    // Delivered on the queue; see NotificationCenter::addObserver.
    void add(const std::string& name, std::shared_ptr<DispatchQueue> queue, NotificationCenter::Handler handler,
             const void* sender = nullptr);
    void removeAll();

private:
    NotificationCenter* center_ = &NotificationCenter::defaultCenter();
    std::vector<NotificationCenter::Token> tokens_;
};

}  // namespace korvel
