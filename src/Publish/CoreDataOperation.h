#pragma once
// The base of the store-backed publish operations (encode, thumbnail): the work runs in a
// fresh private child context of the store, and an exception escaping it becomes a retry.
//
// Contract of a run (main, on the queue's thread):
// - The queue running the operation is captured first, before the work enters its store
//   context: the work runs on the context's thread, where OperationQueue::current() is none.
//   Without a current queue, the queue the operation was added to is taken.
// - Cancelled by the time the work would start (before the queue starts it, or before the
//   context runs it): cleanup() only; the work does not run.
// - Otherwise performOperationInContext(context) runs on the context's queue while the
//   queue's thread waits. Any std::exception escaping it (a filesystem_error as much as an
//   InternalInconsistencyException) is swallowed and becomes retry(runningQueue()); nothing
//   is logged here. An exception of any other kind still gets cleanup() and then goes on to
//   the caller.
// - cleanup() runs exactly once per run, whether the work returned, raised or was skipped,
//   also when the process has no store (then the work does not run).
// - The operation then finishes normally; dependants see it finished, the completion
//   handler runs.
//
// Thread-safety: runningQueue() is set once at the start of main and read by the work on
// the context's thread afterwards (ordered by the context's wait).
#include <memory>

#include "Data/KorvelCoreDataOperation.h"
#include "Publish/Retry.h"

namespace korvel {

class CoreDataOperation : public KorvelCoreDataOperation, public Retry {
public:
    // A cancelled operation finishes at once, after cleanup(); else main() runs.
    void start() override;
    void main() override;
    // The hook of the store base: the steps above.
    void performOperation(const KorvelContextPtr& context) final;
    // The subclass's work. The base raises InternalInconsistencyException ("You must
    // override performOperationInContext in a subclass").
    virtual void performOperationInContext(const KorvelContextPtr& context);
    // Runs once at the end of every run. The base does nothing.
    virtual void cleanup() {}

    // The queue that is running this operation (captured in main), or none before that.
    std::shared_ptr<OperationQueue> runningQueue() const { return runningQueue_; }

private:
    std::shared_ptr<OperationQueue> runningQueue_;
    bool workRan_ = false;
};

}  // namespace korvel
