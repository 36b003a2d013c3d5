#pragma once
// The re-queue every publish operation shares: a failed operation never gives up; it makes
// a fresh copy of itself, hands its place among the publish queues' dependants to the copy,
// and has the copy join a queue 15 seconds later, as often as it takes.
//
// Contract of retry(queue) on a failed operation X:
// - A cancelled X is never retried: nothing is copied and no dependant is re-wired.
// - Otherwise Y = recreate(): same kind, same target (object ids), not queued, no
//   dependencies, and nothing else of X's run.
// - At once, on the calling thread: over a snapshot of each publish queue's operations, in
//   the order encode, upload, thumbnail, content, every operation depending on X also
//   depends on Y from now on (X stays among its dependencies). Operations outside the four
//   queues are not looked at.
// - kRetryDelaySeconds later, on the main queue, Y is added to the queue (through
//   PublishQueues::addAfterDelay, so a clip's cancel can reach Y while it waits). The
//   pending addition holds the queue and Y; nothing cancels it.
// - Without a queue given, the queue X was added to is taken; with neither, nothing is
//   copied (and an error is logged): a copy that joins no queue would hold its dependants
//   back for ever.
// There is no count of attempts and no limit.
//
// Thread-safety: retry may be called from any thread (an operation's thread, or the main
// thread for callbacks); Retry holds no state of its own.
#include <memory>

#include "Platform/Operation.h"

namespace korvel {

class PublishQueues;

inline constexpr double kRetryDelaySeconds = 15.0;

// Mixed into every publish operation kind next to its Operation base.
class Retry {
public:
    virtual ~Retry() = default;

    // A new operation of the same kind for the same target, not queued, no dependencies.
    // The base raises InternalInconsistencyException ("You must override recreate in a
    // subclass").
    virtual std::shared_ptr<Operation> recreate();

    // The shared re-queue above, with the shared PublishQueues. A kind may override it to
    // do something first and then call Retry::retry.
    virtual void retry(const std::shared_ptr<OperationQueue>& queue);

protected:
    // The operation this mixin belongs to; the base finds it by a cross-cast and raises
    // InternalInconsistencyException when the mixin is used without an Operation.
    Operation& retryingOperation();
};

// The re-queue itself, for one failed operation, its copy maker and the queues to walk.
// Returns the copy, or nullptr when the operation was cancelled.
std::shared_ptr<Operation> requeueCopy(Operation& failed, Retry& kind, const std::shared_ptr<OperationQueue>& queue,
                                       PublishQueues& queues);

}  // namespace korvel
