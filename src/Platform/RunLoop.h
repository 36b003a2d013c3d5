#pragma once
// Pumps the main queue on the main thread, for tests and command-line tools.
#include <chrono>
#include <functional>

namespace korvel {

class RunLoop {
public:
    // Runs main-queue tasks until none is queued.
    static void runUntilIdle();
    // Runs main-queue tasks until the predicate holds (checked after every task and at
    // least every few milliseconds) or the timeout passes; returns the predicate's value.
    static bool runUntil(const std::function<bool()>& predicate,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Runs main-queue tasks for the given real time.
    static void runFor(std::chrono::milliseconds duration);
};

}  // namespace korvel
