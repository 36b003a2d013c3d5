/*
 * Drives the main window through the phases of one project by turning workflow notices into screen
 * changes. A phase notice raises the project's stored state, saves it and swaps in a freshly made
 * screen, while start, complete and cancel notices set or drop the open project and the stored
 * session id. Launch uses the same path: an unfinished project is resumed by posting the notices
 * its saved state stands for. The handlers share project_ and current_, so screen changes are
 * brought to the main thread. Screens must be registered before loadInitialScreen runs, because an
 * unknown class name leaves the window as it was.
 */
#include "Shell/MainWindowController.h"

#include <filesystem>
#include <system_error>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/PrivateFiles.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"

namespace korvel {

namespace {

// Set when the first speed test of the process starts; it stays set whatever the outcome.
bool gSpeedTestStarted = false;

// Work runs inline on the main thread, because a sync onto the main queue from there would wait
// for itself. The wait is also what lets callers capture their locals and the notification by
// reference. A posting thread must not hold anything the main thread needs in order to finish.
void onMainThreadAndWait(const std::function<void()>& work) {
    if (isMainThread()) {
        work();
        return;
    }
    DispatchQueue::main()->sync(work);
}

}  // namespace

MainWindowController::MainWindowController(Seams seams) : seams_(seams) {
    auto& o = observations_;
    o.add(Notice::AddVideoDidComplete,
          [this](const Notification&) { setStateAndAdvance(ProjectProgressImported, ScreenClass::Review, true); });
    o.add(Notice::ReviewDidComplete,
          [this](const Notification&) { setStateAndAdvance(ProjectProgressReviewed, ScreenClass::Organize, false); });
    o.add(Notice::OrganizeDidGoBack, [this](const Notification&) { changeToStep(ScreenClass::Review); });
    o.add(Notice::OrganizeDidComplete,
          [this](const Notification&) { setStateAndAdvance(ProjectProgressOrganized, ScreenClass::Upload, false); });
    o.add(Notice::ProjectDidStart, [this](const Notification& n) { projectStart(n); });
    o.add(Notice::ProjectDidComplete,
          [this](const Notification&) { onMainThreadAndWait([this] { projectComplete(); }); });
    o.add(Notice::ProjectDidCancel, [this](const Notification&) { onMainThreadAndWait([this] { projectCancel(); }); });
    o.add(Notice::DisplayError, [this](const Notification& n) { onMainThreadAndWait([&] { displayErrorSheet(n); }); });
    o.add(Notice::RunSpeedTest, [this](const Notification& n) { onMainThreadAndWait([&] { performSpeedTest(n); }); });
}

MainWindowController::~MainWindowController() {
    *alive_ = false;
    // The observers go before the current screen is told it is inactive, so a notice posted from
    // viewInactive can no longer start a screen change in a controller that is being torn down.
    observations_.removeAll();
    if (current_) current_->viewInactive();
}

// The factory is kept rather than a screen: changeViewTo calls it on each change, so going back to
// a phase gives a new screen object that takes its state from the project.
void MainWindowController::registerScreen(const std::string& className, ScreenFactory factory) {
    registry_[className] = std::move(factory);
}

void MainWindowController::resetSpeedTestFlagForTesting() { gSpeedTestStarted = false; }

AlertSpec MainWindowController::quitAlert() {
    return {AlertStyle::Critical,
            "Cancel and Quit",
            "If you quit now, you will have to start over from the beginning.",
            {"Cancel & Quit", "Continue"}};
}

AlertSpec MainWindowController::slowConnectionAlert() {
    return {AlertStyle::Informational,
            "You're internet speeds are slow",
            "We've detected that your internet speeds are operating under 3mbps. Uploading video could take a long "
            "time.",
            {"OK"}};
}

// A deleted project counts as none, and from the published state on there is no work left to lose
// by quitting.
bool MainWindowController::needsQuitQuestion() const {
    return project_ && !project_->isDeleted() && project_->progressState() < ProjectProgressPublished;
}

// The state only ever rises: a project resumed at launch that completed its publish in the
// meantime stays published.
void MainWindowController::setStateAndAdvance(int16_t state, const char* nextScreen, bool countClips) {
    if (auto project = project_) {
        if (project->progressState() < state) project->setProgressState(state);
        // Zero stands for not counted yet, so the count is taken once. With 5 clips imported and 2
        // removed later, the same notice posted again at resume leaves the stored 5 alone.
        if (countClips && project->initialClipCount() == 0) project->setInitialClipCount(int16_t(project->clipCount()));
        project->save();
    }
    changeToStep(nextScreen);
}

void MainWindowController::changeToStep(const std::string& className) {
    onMainThreadAndWait([&] {
        // Saved here too because going back from the organize screen comes straight to this
        // method, without setStateAndAdvance.
        if (project_) project_->save();
        changeViewTo(className);
    });
}

bool MainWindowController::changeViewTo(const std::string& className) {
    auto it = registry_.find(className);
    if (it == registry_.end()) {
        KLOG_ERROR("no screen is registered under {}", className);
        return false;
    }
    // The new screen is made before the old one is touched, so a factory that yields nothing
    // leaves the window as it was.
    ScreenPtr next = it->second();
    if (!next) return false;
    next->setProject(project_);
    // A second reference keeps the old screen alive through its detach and viewInactive.
    ScreenPtr previous = current_;
    if (previous) {
        if (seams_.window) seams_.window->detachScreen(*previous);
        previous->viewInactive();
    }
    if (seams_.window) seams_.window->attachScreen(*next);
    next->viewActive();
    WorkflowNotices::postViewIsActive(className);
    // Assigned last: while viewActive and the view notice run, currentScreen() still answers with
    // the old screen.
    current_ = std::move(next);
    return true;
}

void MainWindowController::loadInitialScreen() {
    // A true result means the resume notices have already chosen the screen, so the import screen
    // must not replace it.
    if (!checkForExistingProjects()) changeViewTo(ScreenClass::Import);
}

bool MainWindowController::checkForExistingProjects() {
    auto context = KorvelCoreData::mainContext();
    if (!context) return false;
    std::vector<std::shared_ptr<Project>> projects;
    try {
        projects = Project::fetchAll(context);
    } catch (const std::exception& e) {
        KLOG_ERROR("could not fetch the projects at launch: {}", e.what());
        return false;
    }
    for (const auto& project : projects) {
        int16_t state = project->progressState();
        // The first project that can be resumed ends the loop. With the states published,
        // reviewed, importing in that order, the first is deleted, the second is resumed and the
        // third stays in the store. A project stopped in the middle of its import is deleted, not
        // resumed.
        if (state != ProjectProgressImporting && state != ProjectProgressPublished) return loadProject(project);
        deleteProject(project);
    }
    // Nothing resumed: what is left in the data folder belongs to no project.
    std::error_code ec;
    auto folder = ApplicationHelper::applicationFilesDirectory();
    // The error_code forms keep the walk from throwing; a folder that is missing or unreadable
    // just ends it.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // symlink_status does not follow links, so a link to a directory is left alone, as are
        // plain files. The separate error code keeps one unreadable entry from ending the walk.
        if (it->symlink_status(typeError).type() == std::filesystem::file_type::directory)
            ApplicationHelper::removeInsideApplicationFolder(it->path());
    }
    PreferenceController::setSessionId(std::nullopt);
    return false;
}

bool MainWindowController::loadProject(const std::shared_ptr<Project>& project) {
    PreferenceController::setSessionId(project->sessionId());
    const char* notice = nullptr;
    switch (project->progressState()) {
    case ProjectProgressImported: notice = Notice::AddVideoDidComplete; break;
    case ProjectProgressReviewed: notice = Notice::ReviewDidComplete; break;
    case ProjectProgressOrganized: notice = Notice::OrganizeDidComplete; break;
    default: return false;
    }
    // The start notice must come first, since its handler sets project_ and the phase handler
    // works on that. A project saved as reviewed then gets ReviewDidComplete, which leaves its
    // state as it is and shows the organize screen.
    WorkflowNotices::postProjectNotice(Notice::ProjectDidStart, project);
    WorkflowNotices::postProjectNotice(notice, project);
    for (const auto& clip : project->clips())
        NotificationCenter::defaultCenter().post(Notice::ClipDidBecomeReady, std::any(clip->objectId()), nullptr);
    return true;
}

void MainWindowController::projectStart(const Notification& notification) {
    // The project is looked up in the main context, on its thread.
    onMainThreadAndWait([&] {
        project_ = WorkflowNotices::projectOf(notification);
        windowDelegate_ = true;
    });
}

// The import screen is shown before the project goes; the publish coordinator observed the
// notice before this controller (it is made first) and has taken what it needs.
void MainWindowController::projectComplete() {
    // Nothing of an ended project can be undone any more.
    if (seams_.window) seams_.window->clearUndoHistory();
    auto project = project_;
    changeViewTo(ScreenClass::Import);
    deleteProject(project);
    project_.reset();
    PreferenceController::setSessionId(std::nullopt);
}

void MainWindowController::projectCancel() {
    if (seams_.window) seams_.window->clearUndoHistory();
    auto project = project_;
    // The project is deleted and project_ emptied before the screen changes, so the new import
    // screen is given no project.
    deleteProject(project);
    project_.reset();
    changeViewTo(ScreenClass::Import);
    PreferenceController::setSessionId(std::nullopt);
}

void MainWindowController::deleteProject(const std::shared_ptr<Project>& project) {
    // Cleared ahead of the early return, so the controller leaves the window's close even when
    // there is nothing to delete.
    windowDelegate_ = false;
    if (!project || project->isDeleted()) return;
    // Only a folder strictly inside the application folder is removed (checked there).
    project->deleteProject();
    // The record goes after the project's own clean-up. A failed save is only logged, and the
    // caller carries on to the import screen.
    if (auto context = project->managedObjectContext()) {
        context->deleteObject(project);
        Error error;
        if (!context->save(&error)) KLOG_ERROR("could not save after deleting a project: {}", error.text());
    }
}

void MainWindowController::displayErrorSheet(const Notification& notification) {
    if (!seams_.alerts) return;
    auto request = WorkflowNotices::displayErrorOf(notification);
    AlertSpec alert;
    // An error object wins over the title and message of the request, and its description becomes
    // the headline with no further text.
    if (request.error) {
        alert = {AlertStyle::Warning, request.error->description, {}, {"OK"}};
    } else {
        alert = {AlertStyle::Warning, request.title, request.message, {"OK"}};
    }
    seams_.alerts->showSheet(alert);
}

void MainWindowController::performSpeedTest(const Notification& notification) {
    if (gSpeedTestStarted) return;
    // Set before the runner is looked for, so a process without one counts as tested as well. The
    // organize screen posts this notice on each team it selects, and the flag reduces those to one
    // test.
    gSpeedTestStarted = true;
    if (!seams_.speedTest) return;
    // The test may finish after the controller is gone. The weak pointer expires together with
    // alive_, and it must be checked before this is used.
    std::weak_ptr<bool> alive = alive_;
    seams_.speedTest->performS3UploadSpeedTest(notification.object,
                                               [this, alive](std::optional<double> kbps, std::optional<Error> error) {
                                                   if (alive.expired()) return;
                                                   // A failed test or a missing figure counts as slow.
                                                   // The limit itself does not: 2999.9 kbps warns,
                                                   // 3000.0 does not.
                                                   bool slow = error.has_value() || !kbps || *kbps < 3000.0;
                                                   if (slow && seams_.alerts)
                                                       seams_.alerts->showSheet(slowConnectionAlert());
                                               });
}

bool MainWindowController::handleKeyDown(bool command, bool shift, const std::string& characters) {
    // Either modifier is enough. Without a URL opener no key is handled and no folder is made.
    if (!(command || shift) || !seams_.urls) return false;
    std::filesystem::path folder;
    if (characters == "l") {
        folder = ApplicationHelper::logsDirectory();
    } else if (characters == "p") {
        folder = ApplicationHelper::applicationFilesDirectory();
    } else {
        return false;
    }
    // Made as the application makes it, private to the user.
    PrivateFiles::makeFolders(folder.parent_path(), folder);
    seams_.urls->revealFolder(folder.string());
    return true;
}

}  // namespace korvel
