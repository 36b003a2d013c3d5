#pragma once
// The notices of the publish operations, in the form every subsystem's notices header has
// (see Pipeline/ImportNotices.h). The encoder's progress and the operation's completion are
// queued to the main queue by their posters; the encoding error is posted on the
// operation's own thread.
#include <optional>
#include <string>

#include "Platform/NotificationCenter.h"
#include "Platform/Store/ObjectModel.h"
#include "Utils/Notifications.h"

namespace korvel::PublishNotices {

// Notice::ClipEncodingProgress, no object: progressPercentage (0 to 1) and clipDuration
// (seconds); from the encoder also encodedClipObjectId (the clip's object id, or a null
// value when there is none), which the operation's own notices (1.0 at the end, 0 at a
// retry) leave out.
struct ClipEncodingProgress {
    double progressPercentage = 0;
    double clipDuration = 0;
    bool fromEncoder = false;
    std::optional<ObjectId> encodedClipObjectId;  // only when fromEncoder
};
void post(const ClipEncodingProgress& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipEncodingProgress> readClipEncodingProgress(const Notification& notification);

// Notice::ClipDidErrorEncoding, no object: an encode failed and is retried.
struct ClipDidErrorEncoding {};
void post(const ClipDidErrorEncoding& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipDidErrorEncoding> readClipDidErrorEncoding(const Notification& notification);

// Notice::ClipEncodingDidComplete, no object: an encode finished (after its 1.0 progress).
struct ClipEncodingDidComplete {};
void post(const ClipEncodingDidComplete& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipEncodingDidComplete> readClipEncodingDidComplete(const Notification& notification);

// ---- Upload notices (the upload operation) ----
// Started is posted on the upload's own thread, progress and finished on the main queue
// (finished also from a retry, on the thread that failed), the error where it was met.

// Notice::ClipUploadingStarted, no object: file (the file's local path), before the transfer.
struct ClipUploadingStarted {
    std::string file;
};
void post(const ClipUploadingStarted& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipUploadingStarted> readClipUploadingStarted(const Notification& notification);

// Notice::ClipUploadingProgress, no object: file, progressPercentage (bytes sent / bytes to
// send, always below 1) and clipDuration (seconds; 1 for a thumbnail).
struct ClipUploadingProgress {
    std::string file;
    double progressPercentage = 0;
    double clipDuration = 0;
};
void post(const ClipUploadingProgress& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipUploadingProgress> readClipUploadingProgress(const Notification& notification);

// Notice::ClipUploadingFinished, no object: file; after a successful transfer and at every retry.
struct ClipUploadingFinished {
    std::string file;
};
void post(const ClipUploadingFinished& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipUploadingFinished> readClipUploadingFinished(const Notification& notification);

// Notice::ClipDidErrorUploading, no object: a transfer, or its preparation, failed.
struct ClipDidErrorUploading {};
void post(const ClipDidErrorUploading& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipDidErrorUploading> readClipDidErrorUploading(const Notification& notification);

// ---- The clip angle and the coordinator's totals ----

// Notice::ClipDidComplete, no object: a clip's angle is on the service (files at state 3).
// Posted on the main thread.
struct ClipDidComplete {};
void post(const ClipDidComplete& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipDidComplete> readClipDidComplete(const Notification& notification);

// Notice::TotalEncodingProgress and Notice::TotalUploadingProgress, no object:
// progressPercentage, the project's fraction from 0 to 1. Posted on the thread that worked
// it out (the main thread, or an upload's when its transfer starts or ends).
struct TotalEncodingProgress {
    double progressPercentage = 0;
};
void post(const TotalEncodingProgress& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<TotalEncodingProgress> readTotalEncodingProgress(const Notification& notification);

struct TotalUploadingProgress {
    double progressPercentage = 0;
};
void post(const TotalUploadingProgress& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<TotalUploadingProgress> readTotalUploadingProgress(const Notification& notification);

// Notice::ViewIsActive, no object: "View", the class name of the screen now shown.
struct ViewIsActive {
    std::string view;
};
void post(const ViewIsActive& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ViewIsActive> readViewIsActive(const Notification& notification);

}  // namespace korvel::PublishNotices
