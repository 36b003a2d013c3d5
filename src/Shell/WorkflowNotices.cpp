/*
 * Packs workflow events into notifications and unpacks them again, so that posters and observers
 * need not know the layout. A project travels as its object id, which the reader resolves in the
 * main context. The readers test what they find before using it, so a notification with another
 * kind of object gives a null project or an empty file list.
 */
#include "Shell/WorkflowNotices.h"

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Utils/ProjectNotices.h"

namespace korvel {
namespace WorkflowNotices {

void postProjectNotice(const char* name, const std::shared_ptr<Project>& project) {
    std::optional<ObjectId> id;
    if (project) id = project->objectId();
    // Going through string_view compares the characters of the name, not the address of the
    // pointer.
    if (std::string_view(name) == Notice::ProjectDidStart) {
        // A start without a project posts nothing, because its notice needs an id; a cancel is
        // posted even then, with an empty id.
        if (id) ProjectNotices::post(ProjectNotices::ProjectDidStart{*id});
        return;
    }
    if (std::string_view(name) == Notice::ProjectDidCancel) {
        ProjectNotices::post(ProjectNotices::ProjectDidCancel{id});
        return;
    }
    std::any object;
    // Without a project the object stays an empty any, which projectOf reads back as null.
    if (id) object = *id;
    NotificationCenter::defaultCenter().post(name, object, nullptr);
}

std::shared_ptr<Project> projectOf(const Notification& notification) {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the id
    // can be tried first and a directly carried project second.
    if (auto id = std::any_cast<ObjectId>(&notification.object))
        return Project::existingObjectWithId(*id, KorvelCoreData::mainContext());
    if (auto p = std::any_cast<std::shared_ptr<Project>>(&notification.object)) return *p;
    return nullptr;
}

void postViewIsActive(const std::string& screenClassName) {
    NotificationCenter::defaultCenter().post(Notice::ViewIsActive, Dict{{"View", screenClassName}});
}

std::string viewIsActiveClassName(const Notification& notification) { return notification.userInfo["View"].stringOr(); }

void postAppDidStartWithFiles(const std::vector<std::string>& paths) {
    NotificationCenter::defaultCenter().post(Notice::AppDidStartWithFiles, std::any(paths), nullptr);
}

std::vector<std::string> openedFilesOf(const Notification& notification) {
    if (auto p = std::any_cast<std::vector<std::string>>(&notification.object)) return *p;
    return {};
}

void postDisplayError(const Error& error) {
    Dict e{{"domain", error.domain}, {"code", int64_t(error.code)}, {"description", error.description}};
    NotificationCenter::defaultCenter().post(Notice::DisplayError, Dict{{"error", Value(std::move(e))}});
}

void postDisplayError(const std::string& title, const std::string& message) {
    NotificationCenter::defaultCenter().post(Notice::DisplayError, Dict{{"title", title}, {"message", message}});
}

DisplayErrorRequest displayErrorOf(const Notification& notification) {
    DisplayErrorRequest request;
    // A dictionary under "error" marks the error form; without one, request.error stays unset,
    // which tells the caller to use the title and message.
    if (const Dict* e = notification.userInfo["error"].asDict()) {
        request.error = Error((*e)["domain"].stringOr(), long((*e)["code"].intOr()), (*e)["description"].stringOr());
    }
    request.title = notification.userInfo["title"].stringOr();
    request.message = notification.userInfo["message"].stringOr();
    return request;
}

}  // namespace WorkflowNotices
}  // namespace korvel
