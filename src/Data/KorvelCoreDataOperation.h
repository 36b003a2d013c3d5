#pragma once
// A queue operation whose work runs in a store context of its own: main() makes a new
// child context and runs performOperation with it on the context's queue, waiting. The
// base neither saves the context nor checks for cancellation; subclasses do both.
#include <stdexcept>

#include "Data/KorvelCoreData.h"
#include "Platform/Operation.h"

namespace korvel {

// Raised when a class breaks the contract of its base.
class InternalInconsistencyException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class KorvelCoreDataOperation : public Operation {
public:
    void main() override;
    // The subclass's work; the base raises InternalInconsistencyException.
    virtual void performOperation(const KorvelContextPtr& context);
};

}  // namespace korvel
