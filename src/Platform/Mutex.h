#pragma once
// A mutex the thread-safety analysis can follow, its scoped lock, and a lock that a
// condition variable may release while it waits.
//
//   Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void add() { MutexLock lock(mutex_); ++count_; }
//
//   std::condition_variable_any changed_;
//   void waitForZero() {
//       UniqueMutexLock lock(mutex_);
//       changed_.wait(lock, [&]() REQUIRES(mutex_) { return count_ == 0; });
//   }
//
// Thread-safety: a Mutex is what makes other state thread-safe; it is not recursive, and a
// lock object belongs to the thread that made it.
#include <mutex>

#include "Platform/ThreadAnnotations.h"

namespace korvel {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // Tells the analysis that the caller holds the mutex where it cannot see it (a callback
    // the holder runs); checks nothing at run time.
    void assertHeld() const ASSERT_CAPABILITY(this) {}

private:
    std::mutex mutex_;
};

// Holds the mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds the mutex for its lifetime, but may let it go and take it again in between: for
// std::condition_variable_any, and for a caller that must call out without the lock.
class SCOPED_CAPABILITY UniqueMutexLock {
public:
    explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~UniqueMutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    UniqueMutexLock(const UniqueMutexLock&) = delete;
    UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace korvel
