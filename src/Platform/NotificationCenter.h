#pragma once
// Named notifications with an object and a user-info dictionary, delivered synchronously
// on the posting thread to the observers in registration order.
#include <any>
#include <functional>
#include <string>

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
    // Waits for this observer's deliveries in flight on other threads.
    void removeObserver(Token token);

    void post(const Notification& notification);
    void post(const std::string& name, Dict userInfo = {});
    void post(const std::string& name, std::any object, const void* sender, Dict userInfo = {});

    size_t observerCount() const { return observers_.count(); }

private:
    ObserverList<const Notification&> observers_;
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
    void removeAll();

private:
    NotificationCenter* center_ = &NotificationCenter::defaultCenter();
    std::vector<NotificationCenter::Token> tokens_;
};

}  // namespace korvel
