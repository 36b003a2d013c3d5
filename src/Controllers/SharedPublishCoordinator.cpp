/*
 * Passes both calls to PublishCoordinator::sharedInstance(): one discards the result, the other
 * moves the callback on to it.
 */
#include "Controllers/SharedPublishCoordinator.h"

#include "Publish/PublishCoordinator.h"

namespace korvel {

void SharedPublishCoordinator::createSharedInstance() { PublishCoordinator::sharedInstance(); }

void SharedPublishCoordinator::whenCancelSettled(std::function<void()> done) {
    PublishCoordinator::sharedInstance()->whenCancelSettled(std::move(done));
}

}  // namespace korvel
