/*
 * Turns each typed notice into a named notification carrying the clip's ObjectId in a std::any,
 * and back; post and its reader must agree on name and type.
 */
#include "Data/DataModelNotices.h"

namespace korvel {

namespace DataModelNotices {

void post(const ClipWasDeleted& notice, NotificationCenter& center) {
    center.post(Notice::ClipWasDeleted, std::any(notice.clip), nullptr);
}

std::optional<ClipWasDeleted> readClipWasDeleted(const Notification& notification) {
    if (notification.name != Notice::ClipWasDeleted) return std::nullopt;
    // The pointer form of any_cast gives null for another held type instead of throwing, so a
    // mismatched object reads as none.
    const auto* clip = std::any_cast<ObjectId>(&notification.object);
    if (!clip) return std::nullopt;
    return ClipWasDeleted{*clip};
}

void post(const ClipWasEdited& notice, NotificationCenter& center) {
    center.post(Notice::ClipWasEdited, std::any(notice.clip), nullptr);
}

std::optional<ClipWasEdited> readClipWasEdited(const Notification& notification) {
    if (notification.name != Notice::ClipWasEdited) return std::nullopt;
    const auto* clip = std::any_cast<ObjectId>(&notification.object);
    if (!clip) return std::nullopt;
    return ClipWasEdited{*clip};
}

}  // namespace DataModelNotices

}  // namespace korvel
