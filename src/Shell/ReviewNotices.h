#pragma once
// The review screen's playback notices: the selected clip's movie started or stopped. The
// encode operations hold back while a clip plays. Posted on the main thread, no object.
#include <optional>

#include "Platform/NotificationCenter.h"
#include "Utils/Notifications.h"

namespace korvel::ReviewNotices {

// Notice::ClipDidPlay / Notice::ClipDidPause.
void postClipDidPlay(NotificationCenter& center = NotificationCenter::defaultCenter());
void postClipDidPause(NotificationCenter& center = NotificationCenter::defaultCenter());
// True for the notice of that name.
bool isClipDidPlay(const Notification& notification);
bool isClipDidPause(const Notification& notification);

}  // namespace korvel::ReviewNotices
