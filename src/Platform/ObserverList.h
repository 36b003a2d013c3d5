#pragma once
// Observers keyed by name, called synchronously on the notifying thread in registration
// order. Removing an observer waits for its deliveries in flight on other threads (one
// in flight on the removing thread itself, i.e. a removal from inside the callback, does
// not wait), so after remove() returns the callback is not running and never runs again.
//
// Deadlock warning: because remove() waits, a callback must never wait for the thread or
// queue that removes it (a callback that syncs onto the main queue, removed on the main
// thread, hangs both). A callback that needs the remover's queue hands its work there with
// async (holding a weak reference), or is registered to be delivered on that queue
// (NotificationCenter::addObserver with a queue).
//
// An exception escaping a callback is caught and logged; the other observers still get the
// notification and the notifier never sees it.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/Log.h"
#include "Platform/Mutex.h"

namespace korvel {

template <typename... Args>
class ObserverList {
public:
    using Handler = std::function<void(Args...)>;
    using Token = uint64_t;

    // An empty key observes every key.
    Token add(std::string key, Handler handler, const void* filter = nullptr) {
        auto e = std::make_shared<Entry>();
        e->key = std::move(key);
        e->handler = std::move(handler);
        e->filter = filter;
        MutexLock g(mutex_);
        e->token = ++next_;
        // Tokens only grow, so each key's list stays in registration order.
        byKey_[e->key].push_back(e);
        keyOf_.emplace(e->token, e->key);
        return e->token;
    }

    void remove(Token token) {
        std::shared_ptr<Entry> e;
        {
            MutexLock g(mutex_);
            auto k = keyOf_.find(token);
            if (k == keyOf_.end()) return;
            auto list = byKey_.find(k->second);
            auto& entries = list->second;
            auto it = std::lower_bound(entries.begin(), entries.end(), token,
                                       [](const auto& x, Token t) { return x->token < t; });
            e = *it;
            entries.erase(it);
            if (entries.empty()) byKey_.erase(list);
            keyOf_.erase(k);
        }
        UniqueMutexLock lock(e->mutex);
        e->removed = true;
        auto self = std::this_thread::get_id();
        e->cv.wait(lock, [&]() REQUIRES(e->mutex) {
            return std::all_of(e->inFlight.begin(), e->inFlight.end(), [&](auto id) { return id == self; });
        });
    }

    // Calls every observer of key (and of every key) whose filter is null or equals sender.
    // Only the observers of that key and of every key are looked at, merged by token so
    // that they run in registration order.
    void notify(const std::string& key, const void* sender, Args... args) {
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            MutexLock g(mutex_);
            const auto* named = find(key);
            const auto* any = key.empty() ? nullptr : find(std::string());
            auto take = [&](const std::shared_ptr<Entry>& e) {
                if (!e->filter || e->filter == sender) snapshot.push_back(e);
            };
            size_t i = 0, j = 0;
            size_t ni = named ? named->size() : 0, nj = any ? any->size() : 0;
            while (i < ni || j < nj) {
                if (j == nj || (i < ni && (*named)[i]->token < (*any)[j]->token))
                    take((*named)[i++]);
                else
                    take((*any)[j++]);
            }
        }
        auto self = std::this_thread::get_id();
        for (auto& e : snapshot) {
            {
                MutexLock g(e->mutex);
                if (e->removed) continue;
                e->inFlight.push_back(self);
            }
            struct Leave {
                Entry& e;
                std::thread::id self;
                ~Leave() {
                    MutexLock g(e.mutex);
                    auto it = std::find(e.inFlight.begin(), e.inFlight.end(), self);
                    if (it != e.inFlight.end()) e.inFlight.erase(it);
                    e.cv.notify_all();
                }
            } leave{*e, self};
            try {
                e->handler(args...);
            } catch (const std::exception& x) {
                KLOG_ERROR("Exception in the observer of {}: {}", key, x.what());
            } catch (...) { KLOG_ERROR("Exception in the observer of {}", key); }
        }
    }

    size_t count() const {
        MutexLock g(mutex_);
        return keyOf_.size();
    }

private:
    struct Entry {
        Token token = 0;
        std::string key;
        Handler handler;
        const void* filter = nullptr;
        Mutex mutex;
        std::condition_variable_any cv;
        std::vector<std::thread::id> inFlight GUARDED_BY(mutex);
        bool removed GUARDED_BY(mutex) = false;
    };
    using Entries = std::vector<std::shared_ptr<Entry>>;
    const Entries* find(const std::string& key) const REQUIRES(mutex_) {
        auto it = byKey_.find(key);
        return it == byKey_.end() ? nullptr : &it->second;
    }

    mutable Mutex mutex_;
    // The observers of each key (the empty key: of every key), each list in token order.
    std::unordered_map<std::string, Entries> byKey_ GUARDED_BY(mutex_);
    std::unordered_map<Token, std::string> keyOf_ GUARDED_BY(mutex_);
    Token next_ GUARDED_BY(mutex_) = 0;
};

}  // namespace korvel
