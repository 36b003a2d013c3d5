#pragma once
// Key-value observation of named properties: a class calls didChange(key) after it
// sets a property, and the observers of that key run synchronously on that thread.
#include <functional>
#include <string>

#include "Platform/ObserverList.h"

namespace korvel {

class Observable {
public:
    using Token = uint64_t;
    virtual ~Observable() = default;

    // The handler receives the key that changed.
    Token addObserver(const std::string& key, std::function<void(const std::string&)> handler) {
        return observers_.add(key, std::move(handler));
    }
    // Waits for this observer's deliveries in flight on other threads: the handler must
    // not wait for the remover's thread or queue (see ObserverList.h).
    void removeObserver(Token token) { observers_.remove(token); }

protected:
    void didChange(const std::string& key) { observers_.notify(key, nullptr, key); }

private:
    ObserverList<const std::string&> observers_;
};

}  // namespace korvel
