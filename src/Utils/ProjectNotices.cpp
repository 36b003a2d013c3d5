#include "Utils/ProjectNotices.h"

namespace korvel {

namespace ProjectNotices {

void post(const ProjectDidStart& notice, NotificationCenter& center) {
    center.post(Notice::ProjectDidStart, std::any(notice.project), nullptr);
}

std::optional<ProjectDidStart> readProjectDidStart(const Notification& notification) {
    if (notification.name != Notice::ProjectDidStart) return std::nullopt;
    const auto* project = std::any_cast<ObjectId>(&notification.object);
    if (!project) return std::nullopt;
    return ProjectDidStart{*project};
}

void post(const ProjectDidCancel& notice, NotificationCenter& center) {
    if (notice.project)
        center.post(Notice::ProjectDidCancel, std::any(*notice.project), nullptr);
    else
        center.post(Notice::ProjectDidCancel);
}

std::optional<ProjectDidCancel> readProjectDidCancel(const Notification& notification) {
    if (notification.name != Notice::ProjectDidCancel) return std::nullopt;
    ProjectDidCancel notice;
    if (const auto* project = std::any_cast<ObjectId>(&notification.object)) notice.project = *project;
    return notice;
}

void post(const PublishDidComplete&, NotificationCenter& center) { center.post(Notice::PublishDidComplete); }

std::optional<PublishDidComplete> readPublishDidComplete(const Notification& notification) {
    if (notification.name != Notice::PublishDidComplete) return std::nullopt;
    return PublishDidComplete{};
}

}  // namespace ProjectNotices

}  // namespace korvel
