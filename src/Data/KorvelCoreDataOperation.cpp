/*
 * Runs an operation's work in a fresh background context.
 */
#include "Data/KorvelCoreDataOperation.h"

namespace korvel {

// Waits for the block, so capturing this is sound and its exceptions leave main().
void KorvelCoreDataOperation::main() {
    KorvelCoreData::executeReadWriteOperation([this](const KorvelContextPtr& context) { performOperation(context); },
                                              false);
}

void KorvelCoreDataOperation::performOperation(const KorvelContextPtr&) {
    throw InternalInconsistencyException("You must override performOperation in a subclass");
}

}  // namespace korvel
