#include "Data/S3SingleFileCredentials.h"

#include <mutex>

#include "Data/PublishedFile.h"

namespace korvel {

namespace {
std::mutex gClockMutex;
std::function<Date()> gClock;
}  // namespace

std::shared_ptr<PublishedFile> S3SingleFileCredentials::file() const { return related<PublishedFile>("file"); }

Date S3SingleFileCredentials::now() {
    std::lock_guard g(gClockMutex);
    return gClock ? gClock() : std::chrono::system_clock::now();
}

void S3SingleFileCredentials::setClockForTesting(std::function<Date()> clock) {
    std::lock_guard g(gClockMutex);
    gClock = std::move(clock);
}

}  // namespace korvel
