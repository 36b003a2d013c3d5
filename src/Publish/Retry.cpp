/*
 * Replaces a failed operation by a fresh copy, which every queued dependant of the failed one must
 * then wait for as well. Call it before the failed operation finishes, or a dependant could start
 * before it has been tied to the copy. Retry supplies the copy through recreate(), and
 * PublishQueues holds it during the delay.
 */
#include "Publish/Retry.h"

#include "Data/KorvelCoreDataOperation.h"
#include "Platform/Log.h"
#include "Publish/PublishQueues.h"

namespace korvel {

std::shared_ptr<Operation> Retry::recreate() {
    throw InternalInconsistencyException("You must override recreate in a subclass");
}

Operation& Retry::retryingOperation() {
    auto* op = dynamic_cast<Operation*>(this);
    if (!op) throw InternalInconsistencyException("Retry is mixed into an object that is not an operation");
    return *op;
}

void Retry::retry(const std::shared_ptr<OperationQueue>& queue) {
    requeueCopy(retryingOperation(), *this, queue, *PublishQueues::sharedInstance());
}

std::shared_ptr<Operation> requeueCopy(Operation& failed, Retry& kind, const std::shared_ptr<OperationQueue>& queue,
                                       PublishQueues& queues) {
    if (failed.isCancelled()) return nullptr;
    // A copy that could join no queue would hold its dependants back for ever.
    std::shared_ptr<OperationQueue> target = queue ? queue : failed.queue();
    if (!target) {
        KLOG_ERROR("A failed operation {} has no queue to retry on; it is not retried", failed.name());
        return nullptr;
    }
    std::shared_ptr<Operation> copy = kind.recreate();
    if (!copy) return nullptr;
    for (const auto& q : queues.publishQueues()) {
        // The failed operation may itself be in the walked queue and is skipped.
        for (const auto& op : q->operations())
            if (op.get() != &failed && op->hasDependency(&failed)) op->addDependency(copy);
    }
    // Comes last, so the dependants already wait for the copy before it can run.
    queues.addAfterDelay(copy, target, kRetryDelaySeconds);
    return copy;
}

}  // namespace korvel
