#pragma once
// The notices of the data model, in the form ImportNotices.h describes.
#include <optional>

#include "Platform/NotificationCenter.h"
#include "Platform/Store/ObjectModel.h"
#include "Utils/Notifications.h"

namespace korvel {

namespace DataModelNotices {

// Notice::ClipWasDeleted, the clip's object id as the object: posted before the clip leaves
// its project, so that observers can still stop the clip's work.
struct ClipWasDeleted {
    ObjectId clip = 0;
};
void post(const ClipWasDeleted& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipWasDeleted> readClipWasDeleted(const Notification& notification);

// Notice::ClipWasEdited, the clip's object id as the object: the clip's span changed, so its
// published files must be made again.
struct ClipWasEdited {
    ObjectId clip = 0;
};
void post(const ClipWasEdited& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipWasEdited> readClipWasEdited(const Notification& notification);

}  // namespace DataModelNotices

}  // namespace korvel
