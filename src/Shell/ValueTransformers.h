#pragma once
// The three value transformers of the review clip list: a clip to its play icon's image
// name, a clip to its text colour, and a flag to a text colour. One value in, one value
// out; none of them transforms back.
//
// Thread-safety: pure functions of their argument; read the clip on its context's thread.
#include <memory>
#include <optional>
#include <string>

#include "Platform/Store/ManagedObject.h"
#include "Platform/Value.h"

namespace korvel {

struct Rgb {
    int red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kBlack{0, 0, 0};
// The system's grey colour (half white).
inline constexpr Rgb kSystemGray{128, 128, 128};

class QZPlayIconValueTransformer {
public:
    static bool allowsReverseTransformation() { return false; }
    // The image resource's name, or none. Anything but a clip gives none.
    static std::optional<std::string> transformedValue(const std::shared_ptr<ManagedObject>& value);
};

class QZClipListTextColorTransformer {
public:
    static bool allowsReverseTransformation() { return false; }
    // Anything but a clip gives black.
    static Rgb transformedValue(const std::shared_ptr<ManagedObject>& value);
};

class QZDisabledTextValueTransformer {
public:
    static bool allowsReverseTransformation() { return false; }
    // A false number gives the system's grey; true, anything that is not a number, or none
    // gives black.
    static Rgb transformedValue(const Value& value);
};

}  // namespace korvel
