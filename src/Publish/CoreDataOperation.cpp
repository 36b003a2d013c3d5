/*
 * Runs work on a store context, with a retry on failure and cleanup on every path out of
 * performOperation. The base main runs between start and performOperation.
 */
#include "Publish/CoreDataOperation.h"

#include <exception>

namespace korvel {

void CoreDataOperation::start() {
    if (isCancelled()) {
        cleanup();
        finish();
        return;
    }
    setExecuting(true);
    main();
    finish();
}

void CoreDataOperation::main() {
    // Kept for the retry; outside an operation queue, the operation's own queue stands in.
    runningQueue_ = OperationQueue::current();
    if (!runningQueue_) runningQueue_ = queue();
    workRan_ = false;
    KorvelCoreDataOperation::main();
    // The store had no context to offer: the work never ran, cleanup is still owed.
    if (!workRan_) cleanup();
}

void CoreDataOperation::performOperation(const KorvelContextPtr& context) {
    // Set before the cancel check, so main does not clean up a second time.
    workRan_ = true;
    if (isCancelled()) {
        cleanup();
        return;
    }
    try {
        performOperationInContext(context);
    } catch (const std::exception&) {
        try {
            // Only standard exceptions are retried; others clean up and propagate.
            retry(runningQueue_);
        } catch (...) {
            cleanup();
            throw;
        }
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

void CoreDataOperation::performOperationInContext(const KorvelContextPtr&) {
    throw InternalInconsistencyException("You must override performOperationInContext in a subclass");
}

}  // namespace korvel
