/*
 * Forwards cancel and exit requests to the one publish coordinator, and turns its settled state
 * into a callback by polling it on the main queue.
 */
#include "Shell/SharedPublishCoordinator.h"

#include "Platform/Dispatch.h"
#include "Publish/PublishCoordinator.h"

namespace korvel {

void SharedPublishCoordinator::createSharedInstance() { PublishCoordinator::sharedInstance(); }

void SharedPublishCoordinator::whenCancelSettled(std::function<void()> done) {
    PublishCoordinator::sharedInstance()->whenCancelSettled(std::move(done));
}

namespace {
// The shared coordinator lives until the process ends, so the checks need no guard.
void runWhenSettled(std::shared_ptr<std::function<void()>> done) {
    if (PublishCoordinator::sharedInstance()->isSettledForExit()) {
        (*done)();
        return;
    }
    // A timed recheck leaves the main queue free between looks.
    Scheduler::shared()->schedule(std::chrono::milliseconds(50), DispatchQueue::main(),
                                  [done] { runWhenSettled(done); });
}
}  // namespace

void SharedPublishCoordinator::stopForExit(std::function<void()> done) {
    // Stopping comes before the first check; if that finds the coordinator already settled, done
    // runs before this call returns.
    PublishCoordinator::sharedInstance()->stopForExit();
    runWhenSettled(std::make_shared<std::function<void()>>(std::move(done)));
}

}  // namespace korvel
