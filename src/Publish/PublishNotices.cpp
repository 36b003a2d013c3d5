#include "Publish/PublishNotices.h"

namespace korvel::PublishNotices {

void post(const ClipEncodingProgress& notice, NotificationCenter& center) {
    Dict info{{NoticeKey::progressPercentage, notice.progressPercentage},
              {NoticeKey::clipDuration, notice.clipDuration}};
    if (notice.fromEncoder) {
        if (notice.encodedClipObjectId)
            info.set(NoticeKey::encodedClipObjectId, int64_t(*notice.encodedClipObjectId));
        else
            info.set(NoticeKey::encodedClipObjectId, nullptr);
    }
    center.post(Notice::ClipEncodingProgress, std::move(info));
}

std::optional<ClipEncodingProgress> readClipEncodingProgress(const Notification& notification) {
    if (notification.name != Notice::ClipEncodingProgress) return std::nullopt;
    auto progress = notification.userInfo[NoticeKey::progressPercentage].asDouble();
    auto duration = notification.userInfo[NoticeKey::clipDuration].asDouble();
    if (!progress || !duration) return std::nullopt;
    ClipEncodingProgress out{*progress, *duration};
    if (const Value* id = notification.userInfo.find(NoticeKey::encodedClipObjectId)) {
        out.fromEncoder = true;
        if (auto value = id->asInt()) out.encodedClipObjectId = *value;
    }
    return out;
}

void post(const ClipDidErrorEncoding&, NotificationCenter& center) { center.post(Notice::ClipDidErrorEncoding); }

std::optional<ClipDidErrorEncoding> readClipDidErrorEncoding(const Notification& notification) {
    if (notification.name != Notice::ClipDidErrorEncoding) return std::nullopt;
    return ClipDidErrorEncoding{};
}

void post(const ClipEncodingDidComplete&, NotificationCenter& center) { center.post(Notice::ClipEncodingDidComplete); }

std::optional<ClipEncodingDidComplete> readClipEncodingDidComplete(const Notification& notification) {
    if (notification.name != Notice::ClipEncodingDidComplete) return std::nullopt;
    return ClipEncodingDidComplete{};
}

}  // namespace korvel::PublishNotices
