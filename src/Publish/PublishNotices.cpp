#include "Publish/PublishNotices.h"

namespace korvel {

void postClipEncodingProgress(const ClipEncodingProgress& progress) {
    Dict info{{NoticeKey::progressPercentage, progress.progressPercentage},
              {NoticeKey::clipDuration, progress.clipDuration}};
    if (progress.fromEncoder) {
        if (progress.encodedClipObjectId)
            info.set(NoticeKey::encodedClipObjectId, int64_t(*progress.encodedClipObjectId));
        else
            info.set(NoticeKey::encodedClipObjectId, nullptr);
    }
    NotificationCenter::defaultCenter().post(Notice::ClipEncodingProgress, std::move(info));
}

std::optional<ClipEncodingProgress> readClipEncodingProgress(const Notification& notification) {
    if (notification.name != Notice::ClipEncodingProgress) return std::nullopt;
    ClipEncodingProgress out;
    out.progressPercentage = notification.userInfo[NoticeKey::progressPercentage].doubleOr(0);
    out.clipDuration = notification.userInfo[NoticeKey::clipDuration].doubleOr(0);
    if (notification.userInfo.containsKey(NoticeKey::encodedClipObjectId)) {
        out.fromEncoder = true;
        if (auto id = notification.userInfo[NoticeKey::encodedClipObjectId].asInt()) out.encodedClipObjectId = *id;
    }
    return out;
}

void postClipDidErrorEncoding() { NotificationCenter::defaultCenter().post(Notice::ClipDidErrorEncoding); }

std::optional<ClipDidErrorEncoding> readClipDidErrorEncoding(const Notification& notification) {
    if (notification.name != Notice::ClipDidErrorEncoding) return std::nullopt;
    return ClipDidErrorEncoding{};
}

void postClipEncodingDidComplete() { NotificationCenter::defaultCenter().post(Notice::ClipEncodingDidComplete); }

std::optional<ClipEncodingDidComplete> readClipEncodingDidComplete(const Notification& notification) {
    if (notification.name != Notice::ClipEncodingDidComplete) return std::nullopt;
    return ClipEncodingDidComplete{};
}

}  // namespace korvel
