#pragma once
// A keychain whose lookups wait until the test lets them go, as a hung Secret Service would:
// a login that reads the stored password stays under way until release(). The wait has a
// real safety limit only, so a test that forgets release() fails instead of hanging.
// Thread-safety: lookups on any thread; release() from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Platform/Dispatch.h"
#include "Platform/Keychain.h"

namespace korvel {

class GatedKeychain : public InMemoryKeychain {
public:
    PasswordLookup lookupPassword(const std::string& service, const std::string& account) override {
        lookupsOnMain += isMainThread() ? 1 : 0;
        ++lookups;
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
        return {password(service, account), std::nullopt};
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    std::atomic<int> lookupsOnMain{0};
    std::atomic<int> lookups{0};

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

}  // namespace korvel
