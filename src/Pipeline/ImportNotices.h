#pragma once
// The notices of the import: the stages post them on their own threads; the import screen
// moves them to the main queue.
//
// Every subsystem's notices header has this form:
//   - one struct per notification, named after its Notice:: constant, whose members are the
//     notification's payload (its object and its user-info entries); a notification without
//     a payload has an empty struct;
//   - `void post(const X&, NotificationCenter& = defaultCenter())` posts it under its wire
//     name with exactly its wire payload;
//   - `std::optional<X> readX(const Notification&)` gives the payload back, or nothing when
//     the notification is another one or lacks a part of its payload.
// Observers register under the Notice:: name and read with readX; nobody else spells a
// user-info key. Posting and reading are as thread-safe as the notification centre: an
// observer runs on the posting thread.
#include <optional>
#include <string>

#include "Platform/NotificationCenter.h"
#include "Platform/Store/ObjectModel.h"
#include "Utils/Notifications.h"

namespace korvel {

namespace ImportNotices {

// Notice::FileCopyProgress, no object: videoFile keys one file's progress, bytesCopied is
// that file's cumulative amount so far.
struct FileCopyProgress {
    std::string videoFile;
    double bytesCopied = 0;
};
void post(const FileCopyProgress& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<FileCopyProgress> readFileCopyProgress(const Notification& notification);

// Notice::PreparationDidError, no object: a stage failed; the import stops.
// With a reason when the coach can act on it (a missing program, say).
struct PreparationDidError {
    std::optional<std::string> reason;
};
void post(const PreparationDidError& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<PreparationDidError> readPreparationDidError(const Notification& notification);

// Notice::ClipDidBecomeReady, the clip's object id as the object: the clip has its publish
// records and is in its project.
struct ClipDidBecomeReady {
    ObjectId clip = 0;
};
void post(const ClipDidBecomeReady& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ClipDidBecomeReady> readClipDidBecomeReady(const Notification& notification);

}  // namespace ImportNotices

}  // namespace korvel
