#pragma once
#include "Platform/Error.h"

namespace korvel {

class KorvelCoreData;

// Told after every save of the master context, on the master's queue.
class KorvelCoreDataDelegate {
public:
    virtual ~KorvelCoreDataDelegate() = default;
    // error is none after a successful save.
    virtual void coreDataDidSaveWithError(KorvelCoreData& coreData, const Error* error) {}
};

}  // namespace korvel
