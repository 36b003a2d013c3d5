/*
 * Holds the four operation queues for publishing behind one shared instance and lets an operation
 * be added to a queue after a delay. Until its delay ends, such an operation is listed in
 * waiting_, which has a mutex of its own.
 */
#include "Publish/PublishQueues.h"

#include <algorithm>

#include "Platform/Dispatch.h"
#include "Platform/Mutex.h"

namespace korvel {

namespace {
Mutex sharedMutex;
std::shared_ptr<PublishQueues> sharedQueues GUARDED_BY(sharedMutex);
}  // namespace

PublishQueues::PublishQueues()
    : encode_(OperationQueue::create(kEncodeQueueName, kEncodeQueueWidth)),
      upload_(OperationQueue::create(kUploadQueueName, kUploadQueueWidth)),
      thumbnail_(OperationQueue::create(kThumbnailQueueName, kThumbnailQueueWidth)),
      content_(OperationQueue::create(kContentQueueName, kContentQueueWidth)) {}

std::shared_ptr<PublishQueues> PublishQueues::sharedInstance() {
    MutexLock g(sharedMutex);
    // Made on first use under the lock, so two threads cannot each create a set of queues.
    if (!sharedQueues) sharedQueues = std::make_shared<PublishQueues>();
    return sharedQueues;
}

void PublishQueues::setSharedInstanceForTesting(std::shared_ptr<PublishQueues> queues) {
    MutexLock g(sharedMutex);
    // Null makes the next sharedInstance() build a fresh set; holders of the old one keep it.
    sharedQueues = std::move(queues);
}

// Reaches operations already in the queues; those still waiting out a delay are found through
// waitingCopies().
void PublishQueues::cancelAllOperations() {
    content_->cancelAllOperations();
    upload_->cancelAllOperations();
    encode_->cancelAllOperations();
    thumbnail_->cancelAllOperations();
}

void PublishQueues::addAfterDelay(std::shared_ptr<Operation> operation, std::shared_ptr<OperationQueue> queue,
                                  double delaySeconds) {
    if (!operation || !queue) return;
    {
        MutexLock g(waitingMutex_);
        waiting_.push_back(operation);
    }
    // The pending addition holds the queue and the copy; nothing cancels it. The owner is
    // held weakly: queues outlive their owner only in tests.
    std::weak_ptr<PublishQueues> weakSelf = weak_from_this();
    dispatchAfterDelay(
        DispatchQueue::main(),
        [weakSelf, operation, queue] {
            if (auto self = weakSelf.lock()) {
                MutexLock g(self->waitingMutex_);
                self->waiting_.erase(std::remove(self->waiting_.begin(), self->waiting_.end(), operation),
                                     self->waiting_.end());
            }
            // Runs outside the lock, and also when the owner is gone, since the closure holds the
            // queue and operation itself.
            queue->addOperation(operation);
        },
        delaySeconds);
}

std::vector<std::shared_ptr<Operation>> PublishQueues::waitingCopies() const {
    MutexLock g(waitingMutex_);
    return waiting_;
}

}  // namespace korvel
