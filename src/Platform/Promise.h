#pragma once
// A promise that settles once, with a value or an error, and runs its handlers on the
// main queue. Handlers added before or after settling run once each, in the order they
// were added, always later (never inline in `then` or in the settling call).
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/Mutex.h"

namespace korvel {

// The value of a promise that carries none.
struct Nothing {
    bool operator==(const Nothing&) const { return true; }
};

// The domain of the rejection of a promise whose body threw.
inline constexpr const char* kPromiseErrorDomain = "com.korvel.velmoor.Promise";

template <class T>
class Promise {
    struct State;

public:
    using Result = std::variant<T, Error>;
    using OnFulfilled = std::function<void(const T&)>;
    using OnRejected = std::function<void(const Error&)>;

    // The settling side of a promise; copies share it. Only the first settle counts.
    class Resolver {
    public:
        bool fulfill(T value) const { return state_->settle(Result(std::in_place_index<0>, std::move(value))); }
        bool reject(Error error) const { return state_->settle(Result(std::in_place_index<1>, std::move(error))); }

    private:
        friend class Promise;
        explicit Resolver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    // A pending promise; the body receives its resolver at once (on the calling thread). An
    // exception thrown by the body rejects the promise (when it has not settled yet) and goes
    // no further, so a promise always settles.
    explicit Promise(const std::function<void(const Resolver&)>& body) : state_(std::make_shared<State>()) {
        Resolver resolver(state_);
        try {
            body(resolver);
        } catch (const std::exception& e) { resolver.reject(Error(kPromiseErrorDomain, 1, e.what())); } catch (...) {
            resolver.reject(Error(kPromiseErrorDomain, 1, "unknown exception"));
        }
    }

    static Promise fulfilled(T value) {
        return Promise([&](const Resolver& r) { r.fulfill(std::move(value)); });
    }
    static Promise rejected(Error error) {
        return Promise([&](const Resolver& r) { r.reject(std::move(error)); });
    }

    // Either handler may be empty. Returns this promise, so calls can be chained.
    const Promise& then(OnFulfilled onFulfilled, OnRejected onRejected = {}) const {
        state_->addHandler([f = std::move(onFulfilled), r = std::move(onRejected)](const Result& result) {
            if (result.index() == 0) {
                if (f) f(std::get<0>(result));
            } else if (r) {
                r(std::get<1>(result));
            }
        });
        return *this;
    }

    bool isPending() const { return !state_->settled(); }
    // The outcome once settled (for inspection; handlers are the way to react).
    std::optional<Result> result() const { return state_->current(); }

private:
    struct State : std::enable_shared_from_this<State> {
        Mutex mutex;
        std::optional<Result> result GUARDED_BY(mutex);
        std::vector<std::function<void(const Result&)>> handlers GUARDED_BY(mutex);

        bool settled() {
            MutexLock lock(mutex);
            return result.has_value();
        }
        std::optional<Result> current() {
            MutexLock lock(mutex);
            return result;
        }
        bool settle(Result r) {
            std::vector<std::function<void(const Result&)>> toRun;
            {
                MutexLock lock(mutex);
                if (result) return false;
                result = std::move(r);
                toRun.swap(handlers);
            }
            for (auto& h : toRun) deliver(std::move(h));
            return true;
        }
        void addHandler(std::function<void(const Result&)> h) {
            {
                MutexLock lock(mutex);
                if (!result) {
                    handlers.push_back(std::move(h));
                    return;
                }
            }
            deliver(std::move(h));
        }
        void deliver(std::function<void(const Result&)> h) {
            DispatchQueue::main()->async(
                [self = this->shared_from_this(), h = std::move(h)] { h(self->settledResult()); });
        }
        // The result never changes once set, so a handler reads it without the lock.
        const Result& settledResult() const NO_THREAD_SAFETY_ANALYSIS { return *result; }
    };

    std::shared_ptr<State> state_;
};

}  // namespace korvel
