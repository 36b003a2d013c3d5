#pragma once
// The notices that start and end a project's life on screen, in the form ImportNotices.h
// describes. The screens and the publish coordinator post them; the sleep preventer, among
// others, observes them, so they live below all of those.
#include <optional>

#include "Platform/NotificationCenter.h"
#include "Platform/Store/ObjectModel.h"
#include "Utils/Notifications.h"

namespace korvel {

namespace ProjectNotices {

// Notice::ProjectDidStart, the project's object id as the object: an import started or a
// project was resumed.
struct ProjectDidStart {
    ObjectId project = 0;
};
void post(const ProjectDidStart& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ProjectDidStart> readProjectDidStart(const Notification& notification);

// Notice::ProjectDidCancel, the project's object id as the object when the poster knows it,
// else no object: the coach gave the project up.
struct ProjectDidCancel {
    std::optional<ObjectId> project;
};
void post(const ProjectDidCancel& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ProjectDidCancel> readProjectDidCancel(const Notification& notification);

// Notice::PublishDidComplete, no object: every clip of the project is on the service.
struct PublishDidComplete {};
void post(const PublishDidComplete& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<PublishDidComplete> readPublishDidComplete(const Notification& notification);

// Notice::AddVideoDidComplete, Notice::ReviewDidComplete and Notice::OrganizeDidComplete, the
// project's object id as the object: the import, the review or the organising of the project
// is done (the window's controller moves on to the next screen).
struct AddVideoDidComplete {
    ObjectId project = 0;
};
void post(const AddVideoDidComplete& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<AddVideoDidComplete> readAddVideoDidComplete(const Notification& notification);

struct ReviewDidComplete {
    ObjectId project = 0;
};
void post(const ReviewDidComplete& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ReviewDidComplete> readReviewDidComplete(const Notification& notification);

struct OrganizeDidComplete {
    ObjectId project = 0;
};
void post(const OrganizeDidComplete& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<OrganizeDidComplete> readOrganizeDidComplete(const Notification& notification);

// Notice::ProjectDidComplete, no object: the coach starts over after a complete publish.
struct ProjectDidComplete {};
void post(const ProjectDidComplete& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ProjectDidComplete> readProjectDidComplete(const Notification& notification);

// Notice::ProjectDidGetUploadInfo, no object: the project's storage folder is known.
struct ProjectDidGetUploadInfo {};
void post(const ProjectDidGetUploadInfo& notice, NotificationCenter& center = NotificationCenter::defaultCenter());
std::optional<ProjectDidGetUploadInfo> readProjectDidGetUploadInfo(const Notification& notification);

}  // namespace ProjectNotices

}  // namespace korvel
