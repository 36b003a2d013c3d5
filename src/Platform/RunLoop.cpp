/*
 * Runs queued main-queue tasks from the calling thread, with runFor built on runUntil and that on
 * single-task drains.
 */
#include "Platform/RunLoop.h"

#include "Platform/Dispatch.h"

namespace korvel {

void RunLoop::runUntilIdle() {
    while (drainMainQueue() > 0) {}
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (drainMainQueue(1) > 0) continue;
        auto now = std::chrono::steady_clock::now();
        // The last look catches a predicate that turned true since the check above.
        if (now >= deadline) return predicate();
        waitForMainQueueTask(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
    }
}

void RunLoop::runFor(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    // The extra 50 ms let the predicate, not the timeout, end the loop.
    runUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::milliseconds(50));
}

}  // namespace korvel
