/*
 * Turns typed notices into named notifications and back again. Each post overload chooses the name
 * and, where the notice carries a project, wraps its bare ObjectId in a std::any; the matching
 * read function checks the name first and only then unpacks the object. The two halves share just
 * that name and the wrapped type, so a change to either has to be made on both sides.
 */
#include "Utils/ProjectNotices.h"

namespace korvel {

namespace ProjectNotices {

void post(const ProjectDidStart& notice, NotificationCenter& center) {
    center.post(Notice::ProjectDidStart, std::any(notice.project), nullptr);
}

std::optional<ProjectDidStart> readProjectDidStart(const Notification& notification) {
    if (notification.name != Notice::ProjectDidStart) return std::nullopt;
    // The pointer form of any_cast gives null for an empty object or any type other than ObjectId,
    // where the reference form would throw. A notification with the right name but no usable id
    // therefore reads as none.
    const auto* project = std::any_cast<ObjectId>(&notification.object);
    if (!project) return std::nullopt;
    return ProjectDidStart{*project};
}

void post(const ProjectDidCancel& notice, NotificationCenter& center) {
    // The test is on the optional, not on the number, so an id of 0 still goes out as a known
    // project. Wrapping the optional itself would break the reader, which looks for a plain
    // ObjectId.
    if (notice.project)
        center.post(Notice::ProjectDidCancel, std::any(*notice.project), nullptr);
    else
        center.post(Notice::ProjectDidCancel);
}

std::optional<ProjectDidCancel> readProjectDidCancel(const Notification& notification) {
    if (notification.name != Notice::ProjectDidCancel) return std::nullopt;
    ProjectDidCancel notice;
    // Here a missing id is no failure. An empty result means a different notice, while a result
    // whose project is empty means a cancel that named no project; callers have to tell the two
    // apart.
    if (const auto* project = std::any_cast<ObjectId>(&notification.object)) notice.project = *project;
    return notice;
}

void post(const PublishDidComplete&, NotificationCenter& center) { center.post(Notice::PublishDidComplete); }

std::optional<PublishDidComplete> readPublishDidComplete(const Notification& notification) {
    // The name alone decides; an object that came along would be ignored.
    if (notification.name != Notice::PublishDidComplete) return std::nullopt;
    return PublishDidComplete{};
}

void post(const AddVideoDidComplete& notice, NotificationCenter& center) {
    center.post(Notice::AddVideoDidComplete, std::any(notice.project), nullptr);
}

std::optional<AddVideoDidComplete> readAddVideoDidComplete(const Notification& notification) {
    if (notification.name != Notice::AddVideoDidComplete) return std::nullopt;
    const auto* project = std::any_cast<ObjectId>(&notification.object);
    if (!project) return std::nullopt;
    return AddVideoDidComplete{*project};
}

void post(const ReviewDidComplete& notice, NotificationCenter& center) {
    center.post(Notice::ReviewDidComplete, std::any(notice.project), nullptr);
}

std::optional<ReviewDidComplete> readReviewDidComplete(const Notification& notification) {
    if (notification.name != Notice::ReviewDidComplete) return std::nullopt;
    const auto* project = std::any_cast<ObjectId>(&notification.object);
    if (!project) return std::nullopt;
    return ReviewDidComplete{*project};
}

void post(const OrganizeDidComplete& notice, NotificationCenter& center) {
    center.post(Notice::OrganizeDidComplete, std::any(notice.project), nullptr);
}

std::optional<OrganizeDidComplete> readOrganizeDidComplete(const Notification& notification) {
    if (notification.name != Notice::OrganizeDidComplete) return std::nullopt;
    // As this notice names the project that is done, one without an id is refused instead of being
    // read as project 0, the default of the struct.
    const auto* project = std::any_cast<ObjectId>(&notification.object);
    if (!project) return std::nullopt;
    return OrganizeDidComplete{*project};
}

void post(const ProjectDidComplete&, NotificationCenter& center) { center.post(Notice::ProjectDidComplete); }

std::optional<ProjectDidComplete> readProjectDidComplete(const Notification& notification) {
    if (notification.name != Notice::ProjectDidComplete) return std::nullopt;
    return ProjectDidComplete{};
}

void post(const ProjectDidGetUploadInfo&, NotificationCenter& center) { center.post(Notice::ProjectDidGetUploadInfo); }

std::optional<ProjectDidGetUploadInfo> readProjectDidGetUploadInfo(const Notification& notification) {
    if (notification.name != Notice::ProjectDidGetUploadInfo) return std::nullopt;
    return ProjectDidGetUploadInfo{};
}

}  // namespace ProjectNotices

}  // namespace korvel
