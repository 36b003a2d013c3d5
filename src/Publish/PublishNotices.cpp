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

// ---- Upload notices ----

void postClipUploadingStarted(const std::string& file) {
    NotificationCenter::defaultCenter().post(Notice::ClipUploadingStarted, Dict{{NoticeKey::file, file}});
}

std::optional<ClipUploadingStarted> readClipUploadingStarted(const Notification& notification) {
    if (notification.name != Notice::ClipUploadingStarted) return std::nullopt;
    return ClipUploadingStarted{notification.userInfo[NoticeKey::file].stringOr()};
}

void postClipUploadingProgress(const ClipUploadingProgress& progress) {
    NotificationCenter::defaultCenter().post(Notice::ClipUploadingProgress,
                                             Dict{{NoticeKey::file, progress.file},
                                                  {NoticeKey::progressPercentage, progress.progressPercentage},
                                                  {NoticeKey::clipDuration, progress.clipDuration}});
}

std::optional<ClipUploadingProgress> readClipUploadingProgress(const Notification& notification) {
    if (notification.name != Notice::ClipUploadingProgress) return std::nullopt;
    return ClipUploadingProgress{notification.userInfo[NoticeKey::file].stringOr(),
                                 notification.userInfo[NoticeKey::progressPercentage].doubleOr(0),
                                 notification.userInfo[NoticeKey::clipDuration].doubleOr(0)};
}

void postClipUploadingFinished(const std::string& file) {
    NotificationCenter::defaultCenter().post(Notice::ClipUploadingFinished, Dict{{NoticeKey::file, file}});
}

std::optional<ClipUploadingFinished> readClipUploadingFinished(const Notification& notification) {
    if (notification.name != Notice::ClipUploadingFinished) return std::nullopt;
    return ClipUploadingFinished{notification.userInfo[NoticeKey::file].stringOr()};
}

void postClipDidErrorUploading() { NotificationCenter::defaultCenter().post(Notice::ClipDidErrorUploading); }

std::optional<ClipDidErrorUploading> readClipDidErrorUploading(const Notification& notification) {
    if (notification.name != Notice::ClipDidErrorUploading) return std::nullopt;
    return ClipDidErrorUploading{};
}

}  // namespace korvel
