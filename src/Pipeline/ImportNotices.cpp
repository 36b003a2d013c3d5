/*
 * Turns typed import notices into notifications and back, with each reader checking the name first
 * and then the payload parts it cannot do without.
 */
#include "Pipeline/ImportNotices.h"

namespace korvel {

namespace ImportNotices {

void post(const FileCopyProgress& notice, NotificationCenter& center) {
    center.post(Notice::FileCopyProgress,
                Dict{{NoticeKey::bytesCopied, notice.bytesCopied}, {NoticeKey::videoFile, notice.videoFile}});
}

std::optional<FileCopyProgress> readFileCopyProgress(const Notification& notification) {
    if (notification.name != Notice::FileCopyProgress) return std::nullopt;
    auto videoFile = notification.userInfo[NoticeKey::videoFile].asString();
    auto bytesCopied = notification.userInfo[NoticeKey::bytesCopied].asDouble();
    // Tests whether the values are present, not what they are, so a count of 0 bytes is a valid
    // notice.
    if (!videoFile || !bytesCopied) return std::nullopt;
    return FileCopyProgress{*videoFile, *bytesCopied};
}

void post(const PreparationDidError& notice, NotificationCenter& center) {
    // Without a reason the key is left out entirely, which the reader gives back as an empty
    // optional.
    if (notice.reason)
        center.post(Notice::PreparationDidError, Dict{{NoticeKey::failureReason, *notice.reason}});
    else
        center.post(Notice::PreparationDidError);
}

std::optional<PreparationDidError> readPreparationDidError(const Notification& notification) {
    if (notification.name != Notice::PreparationDidError) return std::nullopt;
    // A missing reason does not reject the notice; only a different name does.
    return PreparationDidError{notification.userInfo[NoticeKey::failureReason].asString()};
}

void post(const ClipDidBecomeReady& notice, NotificationCenter& center) {
    center.post(Notice::ClipDidBecomeReady, std::any(notice.clip), nullptr);
}

std::optional<ClipDidBecomeReady> readClipDidBecomeReady(const Notification& notification) {
    if (notification.name != Notice::ClipDidBecomeReady) return std::nullopt;
    // The pointer form of any_cast gives null instead of throwing when the object holds another
    // type. The match is exact, so posters must store an ObjectId itself.
    const auto* clip = std::any_cast<ObjectId>(&notification.object);
    if (!clip) return std::nullopt;
    return ClipDidBecomeReady{*clip};
}

}  // namespace ImportNotices

}  // namespace korvel
