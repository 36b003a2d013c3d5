/*
 * Posts the play and pause notices through whichever center the caller passes, and recognises a
 * received one by its name alone, ignoring any object.
 */
#include "Shell/ReviewNotices.h"

namespace korvel::ReviewNotices {

void postClipDidPlay(NotificationCenter& center) { center.post(Notice::ClipDidPlay); }
void postClipDidPause(NotificationCenter& center) { center.post(Notice::ClipDidPause); }
bool isClipDidPlay(const Notification& notification) { return notification.name == Notice::ClipDidPlay; }
bool isClipDidPause(const Notification& notification) { return notification.name == Notice::ClipDidPause; }

}  // namespace korvel::ReviewNotices
