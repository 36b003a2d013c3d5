#pragma once
// The notices the encode operation and its encoder post, each as a typed payload with one
// post and one read function. Progress and completion go to the main queue (the poster
// queues them there); the encoding error is posted on the operation's own thread.
#include <optional>

#include "Platform/NotificationCenter.h"
#include "Platform/Store/ObjectModel.h"
#include "Utils/Notifications.h"

namespace korvel {

// QZClipEncodingProgress, no object: "progressPercentage" (0 to 1), "clipDuration"
// (seconds) and, from the encoder, "encodedClipObjectId" (the clip's object id, or a null
// value when the clip has none; absent from the operation's own notices).
struct ClipEncodingProgress {
    double progressPercentage = 0;
    double clipDuration = 0;
    bool fromEncoder = false;
    std::optional<ObjectId> encodedClipObjectId;
};
void postClipEncodingProgress(const ClipEncodingProgress& progress);
std::optional<ClipEncodingProgress> readClipEncodingProgress(const Notification& notification);

// QZClipDidErrorEncoding, no object, no user info.
struct ClipDidErrorEncoding {};
void postClipDidErrorEncoding();
std::optional<ClipDidErrorEncoding> readClipDidErrorEncoding(const Notification& notification);

// QZClipEncodingDidComplete, no object, no user info.
struct ClipEncodingDidComplete {};
void postClipEncodingDidComplete();
std::optional<ClipEncodingDidComplete> readClipEncodingDidComplete(const Notification& notification);

}  // namespace korvel
