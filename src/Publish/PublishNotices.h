#pragma once
// The notices the encode operation and its encoder post, each as a typed payload with one
// post and one read function. Progress and completion go to the main queue (the poster
// queues them there); the encoding error is posted on the operation's own thread.
#include <optional>
#include <string>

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

// ---- Upload notices (the upload operation) ----
// Started is posted on the upload's own thread, progress and finished on the main queue
// (finished also from a retry, on the thread that failed); the error notice where the
// failure was met.

// QZClipUploadingStartedNotification, no object: "file" = the file's local path.
struct ClipUploadingStarted {
    std::string file;
};
void postClipUploadingStarted(const std::string& file);
std::optional<ClipUploadingStarted> readClipUploadingStarted(const Notification& notification);

// QZClipUploadingProgressNotification, no object: "file", "progressPercentage" (bytes
// sent / bytes to send, below 1), "clipDuration" (seconds; 1 for a thumbnail).
struct ClipUploadingProgress {
    std::string file;
    double progressPercentage = 0;
    double clipDuration = 0;
};
void postClipUploadingProgress(const ClipUploadingProgress& progress);
std::optional<ClipUploadingProgress> readClipUploadingProgress(const Notification& notification);

// QZClipUploadingFinishedNotification, no object: "file".
struct ClipUploadingFinished {
    std::string file;
};
void postClipUploadingFinished(const std::string& file);
std::optional<ClipUploadingFinished> readClipUploadingFinished(const Notification& notification);

// QZClipDidErrorUploading, no object, no user info.
struct ClipDidErrorUploading {};
void postClipDidErrorUploading();
std::optional<ClipDidErrorUploading> readClipDidErrorUploading(const Notification& notification);

}  // namespace korvel
