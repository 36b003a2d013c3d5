#include "Publish/Retry.h"

#include "Data/KorvelCoreDataOperation.h"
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
    std::shared_ptr<Operation> copy = kind.recreate();
    if (!copy) return nullptr;
    for (const auto& q : queues.publishQueues()) {
        for (const auto& op : q->operations())
            if (op.get() != &failed && op->hasDependency(&failed)) op->addDependency(copy);
    }
    if (queue) queues.addAfterDelay(copy, queue, kRetryDelaySeconds);
    return copy;
}

}  // namespace korvel
