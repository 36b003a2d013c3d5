#pragma once
// The store contexts of this program. save() without arguments is the plain form every
// caller uses: it answers whether the save went through.
#include <memory>

#include "Platform/Store/ManagedObjectContext.h"

namespace korvel {

class KorvelManagedObjectContext : public ManagedObjectContext {
public:
    // The key of the context's name in its user info.
    static constexpr const char* kIdentifierKey = "mocIdentifier";

    using ManagedObjectContext::ManagedObjectContext;

    // Without changes: true, and nothing is saved. Without a store: false, no error.
    bool save(Error* error = nullptr) override;

    std::string identifier() const { return userInfoValue(kIdentifierKey).stringOr(); }
};

using KorvelContextPtr = std::shared_ptr<KorvelManagedObjectContext>;

}  // namespace korvel
