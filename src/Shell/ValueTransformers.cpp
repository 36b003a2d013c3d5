/*
 * Maps a row's model value to what the row draws; for a clip, the flagged state is tested first,
 * so it outranks playing and mouse-over in both icon and text colour.
 */
#include "Shell/ValueTransformers.h"

#include "Data/VideoClip.h"

namespace korvel {

std::optional<std::string> QZPlayIconValueTransformer::transformedValue(const std::shared_ptr<ManagedObject>& value) {
    auto clip = std::dynamic_pointer_cast<VideoClip>(value);
    if (!clip) return std::nullopt;
    // Returning inside this branch keeps an idle flagged clip from falling through to the default
    // icons.
    if (clip->flagged()) {
        if (clip->playing() || clip->isMouseOver()) return "icon-play-flagged-over.png";
        return std::nullopt;
    }
    if (clip->playing()) return "icon-play-default-active.png";
    if (clip->isMouseOver()) return "icon-play-default-over.png";
    return std::nullopt;
}

Rgb QZClipListTextColorTransformer::transformedValue(const std::shared_ptr<ManagedObject>& value) {
    auto clip = std::dynamic_pointer_cast<VideoClip>(value);
    if (!clip) return kBlack;
    if (clip->flagged()) return {208, 51, 51};
    if (clip->playing()) return {203, 227, 255};
    return kBlack;
}

Rgb QZDisabledTextValueTransformer::transformedValue(const Value& value) {
    if (value.isNumber() || value.isBool()) {
        // A number counts as on unless it equals zero: 0 greys the text, while 0.5 or -1 leaves it
        // black.
        bool on = value.isBool() ? value.boolOr() : value.doubleOr() != 0;
        return on ? kBlack : kSystemGray;
    }
    return kBlack;
}

}  // namespace korvel
