#pragma once
// The workflow notices the application shell posts and reads: the project's start and end,
// the phase changes, the active screen, files opened with the application and error sheets.
// One typed post and one read per notification; the wire strings are those of
// Utils/Notifications.h.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Data/Project.h"
#include "Platform/Error.h"
#include "Platform/NotificationCenter.h"
#include "Utils/Notifications.h"

namespace korvel {

namespace WorkflowNotices {

// QZProjectDidStart, QZProjectDidComplete, QZProjectDidCancel and the phase notices
// (QZAddVideoDidComplete, QZReviewDidComplete, QZOrganizeDidGoBack, QZOrganizeDidComplete):
// the object is the project's object id, or none (objects never cross threads; the start
// and the cancel go through ProjectNotices). projectOf finds the project in the main
// context, so it is read on the main thread.
void postProjectNotice(const char* name, const std::shared_ptr<Project>& project);
std::shared_ptr<Project> projectOf(const Notification& notification);

// QZViewIsActiveNotification: no object, {"View": the screen's class name}.
void postViewIsActive(const std::string& screenClassName);
std::string viewIsActiveClassName(const Notification& notification);

// QZAppDidStartWithFiles: the object is the list of absolute paths.
void postAppDidStartWithFiles(const std::vector<std::string>& paths);
std::vector<std::string> openedFilesOf(const Notification& notification);

// QZDisplayError: either an error (user info "error": {domain, code, description}) or a
// title and a message ("title", "message").
void postDisplayError(const Error& error);
void postDisplayError(const std::string& title, const std::string& message);
struct DisplayErrorRequest {
    std::optional<Error> error;
    std::string title;
    std::string message;
};
DisplayErrorRequest displayErrorOf(const Notification& notification);

}  // namespace WorkflowNotices
}  // namespace korvel
