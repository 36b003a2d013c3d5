/*
 * Supplies the credentials' link back to their file and the replaceable clock that expiry is
 * checked against.
 */
#include "Data/S3SingleFileCredentials.h"

#include "Data/PublishedFile.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace {
Mutex gClockMutex;
std::function<Date()> gClock GUARDED_BY(gClockMutex);
}  // namespace

std::shared_ptr<PublishedFile> S3SingleFileCredentials::file() const { return related<PublishedFile>("file"); }

Date S3SingleFileCredentials::now() {
    MutexLock g(gClockMutex);
    // The clock runs with the mutex held, so it must not call now() itself.
    return gClock ? gClock() : std::chrono::system_clock::now();
}

void S3SingleFileCredentials::setClockForTesting(std::function<Date()> clock) {
    MutexLock g(gClockMutex);
    gClock = std::move(clock);
}

}  // namespace korvel
