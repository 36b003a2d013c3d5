/*
 * Turns the typed publish notices into NotificationCenter posts and turns received notifications
 * back into the same types. A post overload packs a struct's fields into a Dict under fixed keys;
 * the matching read function compares the notification's name first and then unpacks the same
 * keys, so the two have to change together. A reader gives nothing for another notice's name or
 * when a field it requires cannot be read as its type, so a handler can try it on whatever
 * notification arrives. No state is kept between calls.
 */
#include "Publish/PublishNotices.h"

namespace korvel::PublishNotices {

void post(const ClipEncodingProgress& notice, NotificationCenter& center) {
    Dict info{{NoticeKey::progressPercentage, notice.progressPercentage},
              {NoticeKey::clipDuration, notice.clipDuration}};
    // Whether the id key is there at all is what tells an encoder's notice from the operation's
    // own, so an encoder without an id still sets the key, to a null value. Leaving it out would
    // make the reader return fromEncoder false.
    if (notice.fromEncoder) {
        if (notice.encodedClipObjectId)
            info.set(NoticeKey::encodedClipObjectId, int64_t(*notice.encodedClipObjectId));
        else
            info.set(NoticeKey::encodedClipObjectId, nullptr);
    }
    center.post(Notice::ClipEncodingProgress, std::move(info));
}

// Reverses the post above, with three outcomes for the id: no key gives fromEncoder false, a null
// value gives fromEncoder true with no id, and 42 gives fromEncoder true with id 42.
std::optional<ClipEncodingProgress> readClipEncodingProgress(const Notification& notification) {
    if (notification.name != Notice::ClipEncodingProgress) return std::nullopt;
    auto progress = notification.userInfo[NoticeKey::progressPercentage].asDouble();
    auto duration = notification.userInfo[NoticeKey::clipDuration].asDouble();
    // Both numbers are required; a zero still counts as present, because the test is on the
    // optional and not on the number in it. The 0 posted at a retry therefore gets through.
    if (!progress || !duration) return std::nullopt;
    ClipEncodingProgress out{*progress, *duration, false, std::nullopt};
    if (const Value* id = notification.userInfo.find(NoticeKey::encodedClipObjectId)) {
        out.fromEncoder = true;
        // A value that is not an integer leaves the id empty but keeps fromEncoder true, and the
        // notice is still delivered.
        if (auto value = id->asInt()) out.encodedClipObjectId = *value;
    }
    return out;
}

void post(const ClipDidErrorEncoding&, NotificationCenter& center) { center.post(Notice::ClipDidErrorEncoding); }

// The notice carries no data, so the name alone decides; the empty struct in the optional just
// says that it matched.
std::optional<ClipDidErrorEncoding> readClipDidErrorEncoding(const Notification& notification) {
    if (notification.name != Notice::ClipDidErrorEncoding) return std::nullopt;
    return ClipDidErrorEncoding{};
}

void post(const ClipEncodingDidComplete&, NotificationCenter& center) { center.post(Notice::ClipEncodingDidComplete); }

std::optional<ClipEncodingDidComplete> readClipEncodingDidComplete(const Notification& notification) {
    if (notification.name != Notice::ClipEncodingDidComplete) return std::nullopt;
    return ClipEncodingDidComplete{};
}

// ---- Upload notices ----

void post(const ClipUploadingStarted& notice, NotificationCenter& center) {
    center.post(Notice::ClipUploadingStarted, Dict{{NoticeKey::file, notice.file}});
}

// The file is what ties the upload notices of one transfer together, so a notice without it is
// dropped rather than returned with an empty path.
std::optional<ClipUploadingStarted> readClipUploadingStarted(const Notification& notification) {
    if (notification.name != Notice::ClipUploadingStarted) return std::nullopt;
    auto file = notification.userInfo[NoticeKey::file].asString();
    if (!file) return std::nullopt;
    return ClipUploadingStarted{*file};
}

void post(const ClipUploadingProgress& notice, NotificationCenter& center) {
    center.post(Notice::ClipUploadingProgress, Dict{{NoticeKey::file, notice.file},
                                                    {NoticeKey::progressPercentage, notice.progressPercentage},
                                                    {NoticeKey::clipDuration, notice.clipDuration}});
}

std::optional<ClipUploadingProgress> readClipUploadingProgress(const Notification& notification) {
    if (notification.name != Notice::ClipUploadingProgress) return std::nullopt;
    auto file = notification.userInfo[NoticeKey::file].asString();
    auto progress = notification.userInfo[NoticeKey::progressPercentage].asDouble();
    auto duration = notification.userInfo[NoticeKey::clipDuration].asDouble();
    // All three fields must be readable: a partly filled notice is refused whole, so a handler
    // never takes a default 0 for real progress.
    if (!file || !progress || !duration) return std::nullopt;
    return ClipUploadingProgress{*file, *progress, *duration};
}

void post(const ClipUploadingFinished& notice, NotificationCenter& center) {
    center.post(Notice::ClipUploadingFinished, Dict{{NoticeKey::file, notice.file}});
}

std::optional<ClipUploadingFinished> readClipUploadingFinished(const Notification& notification) {
    if (notification.name != Notice::ClipUploadingFinished) return std::nullopt;
    auto file = notification.userInfo[NoticeKey::file].asString();
    if (!file) return std::nullopt;
    return ClipUploadingFinished{*file};
}

void post(const ClipDidErrorUploading&, NotificationCenter& center) { center.post(Notice::ClipDidErrorUploading); }

std::optional<ClipDidErrorUploading> readClipDidErrorUploading(const Notification& notification) {
    if (notification.name != Notice::ClipDidErrorUploading) return std::nullopt;
    return ClipDidErrorUploading{};
}

void post(const ClipDidComplete&, NotificationCenter& center) { center.post(Notice::ClipDidComplete); }

std::optional<ClipDidComplete> readClipDidComplete(const Notification& notification) {
    if (notification.name != Notice::ClipDidComplete) return std::nullopt;
    return ClipDidComplete{};
}

void post(const TotalEncodingProgress& notice, NotificationCenter& center) {
    center.post(Notice::TotalEncodingProgress, Dict{{NoticeKey::progressPercentage, notice.progressPercentage}});
}

// Shares its key with TotalUploadingProgress; the name check is what keeps an encoding total from
// being read as an upload total.
std::optional<TotalEncodingProgress> readTotalEncodingProgress(const Notification& notification) {
    if (notification.name != Notice::TotalEncodingProgress) return std::nullopt;
    auto p = notification.userInfo[NoticeKey::progressPercentage].asDouble();
    if (!p) return std::nullopt;
    return TotalEncodingProgress{*p};
}

void post(const TotalUploadingProgress& notice, NotificationCenter& center) {
    center.post(Notice::TotalUploadingProgress, Dict{{NoticeKey::progressPercentage, notice.progressPercentage}});
}

std::optional<TotalUploadingProgress> readTotalUploadingProgress(const Notification& notification) {
    if (notification.name != Notice::TotalUploadingProgress) return std::nullopt;
    auto p = notification.userInfo[NoticeKey::progressPercentage].asDouble();
    if (!p) return std::nullopt;
    return TotalUploadingProgress{*p};
}

void post(const ViewIsActive& notice, NotificationCenter& center) {
    center.post(Notice::ViewIsActive, Dict{{"View", notice.view}});
}

std::optional<ViewIsActive> readViewIsActive(const Notification& notification) {
    if (notification.name != Notice::ViewIsActive) return std::nullopt;
    auto view = notification.userInfo["View"].asString();
    // Unlike the other readers with fields, a missing view does not reject the notice: the result
    // is then a ViewIsActive with an empty name.
    return ViewIsActive{view.value_or("")};
}

}  // namespace korvel::PublishNotices
