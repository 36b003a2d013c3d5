/*
 * Drives the import screen: it lists discs and drives, tracks which one is chosen, and hands the
 * choice or a set of files to the import session. Searches run on a queue and report back through
 * the main queue, where the screen's own state is changed; the state shared with the searches sits
 * behind a mutex. The session calls back with progress, completion, failure or a dead end, which
 * this code turns into the progress sheet, one error alert and the workflow notices. Callbacks
 * hold the screen weakly, so a late one finds nothing to act on once the screen is gone.
 */
#include "Shell/ImportScreenController.h"

#include <algorithm>

#include "Data/KorvelCoreData.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/Dispatch.h"
#include "Platform/DockBadge.h"
#include "Platform/Log.h"
#include "Platform/VolumeNotifier.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/Notifications.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"
#include "Utils/VolumeManager.h"
#include "Workflow/ImportSessionSources.h"

namespace korvel {

namespace {

void logWorkflowEvent(std::string_view event, const Dict* details = nullptr) {
    KLOG_INFO("{}", logWorkflow(event, details));
}

// A disc's or drive's name as the alerts quote it, or the words for it when it has none.
std::string quotedName(const std::string& name, const char* unnamed) {
    return name.empty() ? std::string(unnamed) : "\u201c" + name + "\u201d";
}

}  // namespace

// The screen has to be owned by a shared_ptr, because its callbacks are built from
// weak_from_this() and some steps use shared_from_this().
std::shared_ptr<ImportScreenController> ImportScreenController::create(Seams seams) {
    return std::make_shared<ImportScreenController>(std::move(seams));
}

ImportScreenController::ImportScreenController(Seams seams)
    : seams_(std::move(seams)), searchQueue_(OperationQueue::create("Import Search Queue", 1)),
      session_(ImportSession::create(*this)) {
    // Only seams left empty get the real volume functions, so a test can replace either one alone.
    if (!seams_.findVolumes) seams_.findVolumes = [](bool dvds) { return VolumeManager::findDvds(dvds); };
    if (!seams_.isValidVolume)
        seams_.isValidVolume = [](const std::string& p) { return VolumeManager::isValidPath(p); };
}

// A screen that goes while an import runs abandons it: nothing of it reaches the next screen.
ImportScreenController::~ImportScreenController() {
    // Observers go first, so no new notice is taken in while the searches and the session are
    // being stopped.
    stopObserving();
    for (auto& [weakDvd, token] : dvdObservations_)
        if (auto dvd = weakDvd.lock()) dvd->removeObserver(token);
    searchQueue_->cancelAllOperations();
    std::vector<std::shared_ptr<RemovableDrive>> drives;
    {
        MutexLock lock(search_->mutex);
        // The list is emptied under the lock, but the drives are cancelled after it is released: a
        // search's completion block takes this same mutex.
        drives.swap(search_->removableDrives);
    }
    for (const auto& drive : drives) drive->cancelSearch();
    session_->cancel();
}

// ---- The screen's protocol ----

void ImportScreenController::viewActive() {
    logWorkflowEvent("Transitioned to Phase 1");
    logWorkflowEvent("WorkflowStart");
    DockBadge::shared().setLabel(std::nullopt);
    observe();
    {
        MutexLock lock(search_->mutex);
        // cancelSearchOps() leaves this flag set, and didEndSheet() reads it. It is lowered here,
        // before the new searches are queued, so that an earlier cancel does not count against
        // this visit.
        search_->canceled = false;
    }
    setupDVDPaths();
    setupDrivePaths();
    updateCounts();
    // A disc wins over a drive, and the Files tab is the fallback. The counts must be up to date
    // before this choice.
    setSelectedTabIndex(hasDvds_ ? kTabDvd : hasDrives_ ? kTabDrive : kTabFiles);
    updateGoNext();
    nextHidden_ = selectedTabIndex_ == kTabFiles;
    canSelectFiles_ = true;
    if (seams_.view) seams_.view->sourcesChanged();
}

void ImportScreenController::viewInactive() { stopObserving(); }

void ImportScreenController::observe() {
    // Drops earlier registrations first, so becoming active twice does not make each notice run
    // its handler twice.
    stopObserving();
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    // A handler may run on another thread: it only hands the notice to the main queue.
    auto onMainQueue = [weak](std::function<void(ImportScreenController&)> work) {
        DispatchQueue::main()->async([weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    auto& o = observations_;
    o.add(Notice::PreparationDidStart,
          [onMainQueue](const Notification&) { onMainQueue([](ImportScreenController& self) { self.prepStart(); }); });
    o.add(Notice::AppDidStartWithFiles, [onMainQueue](const Notification& n) {
        // The paths are read from the notification at once, and only the resulting list travels to
        // the main queue.
        auto paths = WorkflowNotices::openedFilesOf(n);
        onMainQueue([paths](ImportScreenController& self) { self.startWithFiles(paths); });
    });
    NotificationCenter& workspace = seams_.workspace ? *seams_.workspace : VolumeNotifier::workspaceCenter();
    workspaceObservations_ = std::make_unique<NotificationObservations>(workspace);
    auto pathOf = [](const Notification& n) { return n.userInfo[kWorkspaceDevicePathKey].stringOr(); };
    workspaceObservations_->add(kWorkspaceDidMountNotification, [onMainQueue, pathOf](const Notification& n) {
        onMainQueue([path = pathOf(n)](ImportScreenController& self) { self.diskMounted(path); });
    });
    workspaceObservations_->add(kWorkspaceDidUnmountNotification, [onMainQueue, pathOf](const Notification& n) {
        onMainQueue([path = pathOf(n)](ImportScreenController& self) { self.diskUnmounted(path); });
    });
}

void ImportScreenController::stopObserving() {
    observations_.removeAll();
    workspaceObservations_.reset();
}

// ---- Sources ----

std::shared_ptr<Dvd> ImportScreenController::addDvdWithPath(const std::string& path) {
    auto dvd = std::make_shared<Dvd>(path);
    dvds_.push_back(dvd);
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    std::weak_ptr<Dvd> weakDvd = dvd;
    // Registered before the parse is queued, so the end of even a quick parse is seen. The
    // observer refers to the disc weakly; a strong reference would let the disc keep itself alive
    // through its own observer.
    dvdObservations_.emplace_back(dvd, dvd->addObserver("isParsing", [weak, weakDvd](const std::string&) {
        DispatchQueue::main()->async([weak, weakDvd] {
            auto self = weak.lock();
            auto read = weakDvd.lock();
            if (!self) return;
            // Marks the disc as read. Without this mark, a disc still waiting for its parse would
            // look the same as one that was read and found empty.
            if (read && !read->isParsing()) self->readDvds_.insert(read);
            self->updateGoNext();
            self->sayWhenTheChosenSourceIsEmpty();
        });
    }));
    // The queued block owns the disc, so it survives being taken off the list before its parse has
    // run.
    searchQueue_->addOperationWithBlock([dvd] { dvd->parse(); });
    return dvd;
}

std::shared_ptr<RemovableDrive> ImportScreenController::addDriveWithPath(const std::string& path) {
    auto drive = RemovableDrive::initWithPath(path);
    drives_.push_back(drive);
    {
        // Listed before the search is queued, so that cancelSearchOps() and the destructor can
        // reach a drive whose search has not begun.
        MutexLock lock(search_->mutex);
        search_->removableDrives.push_back(drive);
    }
    std::weak_ptr<SearchState> search = search_;
    std::weak_ptr<RemovableDrive> weakDrive = drive;
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    searchQueue_->addOperationWithBlock([drive, search, weakDrive, weak] {
        drive->searchWithCompletionBlock([search, weakDrive, weak] {
            // The search state is separate from the screen and held weakly. If the state or the
            // drive is gone, nobody is left to tell.
            auto state = search.lock();
            auto d = weakDrive.lock();
            if (!state || !d) return;
            {
                MutexLock lock(state->mutex);
                auto& list = state->removableDrives;
                // This search is over, so the drive leaves the list of those a cancel has to
                // reach; removableDriveCount() falls with it.
                list.erase(std::remove(list.begin(), list.end(), d), list.end());
            }
            // The files found are still being read on the drive's own queue: its days are
            // known once those reads are done. A step after them on that queue says so,
            // without a thread held waiting for them.
            auto read = BlockOperation::create([weakDrive, weak] {
                if (auto drive = weakDrive.lock())
                    DispatchQueue::main()->async([drive, weak] {
                        if (auto self = weak.lock()) self->driveSearchEnded(drive);
                    });
            });
            // The new step waits for the operations that are on the drive's queue at this moment.
            // The dependencies are added before the step is queued, since it could otherwise start
            // ahead of the reads.
            for (const auto& reading : d->processQueue()->operations()) read->addDependency(reading);
            d->processQueue()->addOperation(read);
        });
    });
    return drive;
}

void ImportScreenController::setupDVDPaths() {
    dvds_.clear();
    // Runs after the list is cleared, because a weak entry expires only when the last owner lets
    // go of the disc.
    forgetGoneSources();
    for (const auto& path : seams_.findVolumes(true))
        if (ImportSources::isDvdPath(path)) addDvdWithPath(path);
}

void ImportScreenController::setupDrivePaths() {
    drives_.clear();
    forgetGoneSources();
    for (const auto& path : seams_.findVolumes(false)) addDriveWithPath(path);
}

void ImportScreenController::updateCounts() {
    hasDvds_ = !dvds_.empty();
    hasDrives_ = !drives_.empty();
}

// A newly mounted source takes over the screen: its tab is opened and its row selected. A path
// that is neither a disc nor a valid volume is ignored.
void ImportScreenController::diskMounted(const std::string& path) {
    Dict details{{"Path", path}};
    if (ImportSources::isDvdPath(path)) {
        logWorkflowEvent("Found DVD", &details);
        setSelectedTabIndex(kTabDvd);
        addDvdWithPath(path);
        updateCounts();
        if (seams_.view) {
            seams_.view->sourcesChanged();
            seams_.view->selectDvdRow(dvds_.size() - 1);
        }
        // The new disc is the last row: with two listed before, it is row 2. The selection is made
        // directly here, so it also happens when there is no view.
        dvdsTableSelectionDidChange(int(dvds_.size() - 1));
    } else if (seams_.isValidVolume(path)) {
        logWorkflowEvent("Found volume", &details);
        setSelectedTabIndex(kTabDrive);
        addDriveWithPath(path);
        updateCounts();
        if (seams_.view) {
            seams_.view->sourcesChanged();
            seams_.view->selectDriveRow(drives_.size() - 1);
        }
        drivesTableSelectionDidChange(int(drives_.size() - 1));
    }
}

// Drives are looked through first, and discs only when no drive has this path. An unknown path
// changes no list, but the view is still refreshed.
void ImportScreenController::diskUnmounted(const std::string& path) {
    Dict details{{"Path", path}};
    auto drive = std::find_if(drives_.begin(), drives_.end(), [&](const auto& d) { return d->path() == path; });
    if (drive != drives_.end()) {
        logWorkflowEvent("Lost volume", &details);
        drives_.erase(drive);
    } else {
        auto dvd = std::find_if(dvds_.begin(), dvds_.end(), [&](const auto& d) { return d->path() == path; });
        if (dvd != dvds_.end()) {
            logWorkflowEvent("Lost DVD", &details);
            dvds_.erase(dvd);
        }
    }
    forgetGoneSources();
    updateCounts();
    if (seams_.view) seams_.view->sourcesChanged();
}

// Removes the records of sources that no longer exist. A source that something else still owns,
// such as a queued parse or the selection, keeps its records until a later call.
void ImportScreenController::forgetGoneSources() {
    auto gone = [](const auto& source) { return source.expired(); };
    std::erase_if(readDvds_, gone);
    std::erase_if(searchedDrives_, gone);
    std::erase_if(dvdObservations_, [&](const auto& observation) { return gone(observation.first); });
}

// ---- Tabs, selections and Next ----

void ImportScreenController::setSelectedTabIndex(int index) {
    selectedTabIndex_ = index;
    nextHidden_ = index == kTabFiles;
    updateGoNext();
}

// The chosen recording group belongs to the drive chosen before, so it is dropped with every
// selection. On the drives tab Next then stays off until a group is picked.
void ImportScreenController::setSelectedDrive(std::shared_ptr<RemovableDrive> drive) {
    selectedDrive_ = std::move(drive);
    selectedRecordingGroup_.reset();
}

void ImportScreenController::dvdsTableSelectionDidChange(int row) {
    if (row < 0 || size_t(row) >= dvds_.size()) return;
    // Another disc clears the memory of the last alert, while selecting the same row again keeps
    // it. Choosing empty disc A, then B, then A again tells the coach about A twice; clicking A
    // twice in a row tells once.
    if (selectedDvd_ != dvds_[size_t(row)]) toldEmpty_ = nullptr;
    selectedDvd_ = dvds_[size_t(row)];
    updateGoNext();
    sayWhenTheChosenSourceIsEmpty();
}

void ImportScreenController::drivesTableSelectionDidChange(int row) {
    if (row < 0 || size_t(row) >= drives_.size()) return;
    if (selectedDrive_ != drives_[size_t(row)]) toldEmpty_ = nullptr;
    setSelectedDrive(drives_[size_t(row)]);
    updateGoNext();
    sayWhenTheChosenSourceIsEmpty();
}

void ImportScreenController::driveSearchEnded(const std::shared_ptr<RemovableDrive>& drive) {
    searchedDrives_.insert(drive);
    if (seams_.view) seams_.view->sourcesChanged();
    sayWhenTheChosenSourceIsEmpty();
}

// Called both when a source is selected and when its search ends, since either can come last. The
// alert needs both: the source is the chosen one on the open tab, and its reading has finished.
// While an import has a project it stays silent.
void ImportScreenController::sayWhenTheChosenSourceIsEmpty() {
    if (project()) return;
    if (selectedTabIndex_ == kTabDvd && selectedDvd_ && toldEmpty_ != selectedDvd_.get() &&
        readDvds_.count(selectedDvd_) && !selectedDvd_->isParsing() && selectedDvd_->sequences().empty()) {
        // Set before the alert, so another call for the same source does not raise it again. The
        // pointer is only compared, not followed.
        toldEmpty_ = selectedDvd_.get();
        showDeadEnd(noTitleSetsAlert(selectedDvd_->name()));
    }
    if (selectedTabIndex_ == kTabDrive && selectedDrive_ && toldEmpty_ != selectedDrive_.get() &&
        searchedDrives_.count(selectedDrive_) && selectedDrive_->recordingGroups().empty()) {
        toldEmpty_ = selectedDrive_.get();
        showDeadEnd(noRecordingsAlert(selectedDrive_->name()));
    }
}

void ImportScreenController::showDeadEnd(const AlertSpec& alert) {
    // Nothing was started: the alert is all there is, and the screen stays as it was.
    if (seams_.alerts) seams_.alerts->runAlert(alert, [](int) {});
}

// Takes a copy of the groups first and checks the row against it. An out-of-range row leaves the
// earlier choice in place.
void ImportScreenController::recordingGroupsTableSelectionDidChange(int row) {
    if (row < 0 || !selectedDrive_) return;
    auto groups = selectedDrive_->recordingGroups();
    if (size_t(row) >= groups.size()) return;
    selectedRecordingGroup_ = groups[size_t(row)];
    updateGoNext();
}

void ImportScreenController::updateGoNext() {
    // Next needs a finished disc with at least one sequence, or a drive with a chosen group. The
    // Files tab leaves the value alone, as its Next button is hidden.
    if (selectedTabIndex_ == kTabDvd)
        canGoNext_ = selectedDvd_ && !selectedDvd_->isParsing() && !selectedDvd_->sequences().empty();
    if (selectedTabIndex_ == kTabDrive) canGoNext_ = selectedDrive_ && selectedRecordingGroup_;
    if (seams_.view) seams_.view->sourcesChanged();
}

void ImportScreenController::goNext() {
    if (project()) return;  // an import is already running
    if (selectedTabIndex_ == kTabDvd && selectedDvd_) performDvdLoad(selectedDvd_);
    if (selectedTabIndex_ == kTabDrive && selectedRecordingGroup_) performCameraLoad(selectedRecordingGroup_);
}

// ---- Files ----

void ImportScreenController::chooseFile() { openPanel(ImportChoice::Files); }

void ImportScreenController::chooseFolder() { openPanel(ImportChoice::Folder); }

void ImportScreenController::openPanel(ImportChoice choice) {
    if (!seams_.view) return;
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    seams_.view->chooseFiles(choice, [weak](std::vector<std::string> paths) {
        // After the panel has closed.
        DispatchQueue::main()->async([weak, paths = std::move(paths)] {
            if (auto self = weak.lock()) self->performFileDrop(paths);
        });
    });
}

void ImportScreenController::startWithFiles(const std::vector<std::string>& paths) {
    if (project()) return;  // one import at a time
    if (paths.size() == 1 && ImportSources::isDvdPath(paths[0])) {
        // A lone disc path is parsed within this call, not on the search queue, and does not join
        // the listed discs. It goes through the disc import instead of the file import.
        auto dvd = std::make_shared<Dvd>(paths[0]);
        dvd->parse();
        performDvdLoad(dvd);
        return;
    }
    performFileDrop(paths);
}

void ImportScreenController::dragEntered() {
    if (seams_.view) seams_.view->setDropHighlighted(true);
    canSelectFiles_ = false;
    if (seams_.view) seams_.view->sourcesChanged();
}

void ImportScreenController::dragExited() {
    if (seams_.view) seams_.view->setDropHighlighted(false);
    canSelectFiles_ = true;
    if (seams_.view) seams_.view->sourcesChanged();
}

// Stops the queued searches and those already running. The flag stays up until the screen becomes
// active again, and while it is up didEndSheet() posts no preparation error.
void ImportScreenController::cancelSearchOps() {
    searchQueue_->cancelAllOperations();
    std::vector<std::shared_ptr<RemovableDrive>> drives;
    {
        MutexLock lock(search_->mutex);
        search_->canceled = true;
        drives.swap(search_->removableDrives);
    }
    for (const auto& drive : drives) drive->cancelSearch();
}

bool ImportScreenController::searchCanceled() const {
    MutexLock lock(search_->mutex);
    return search_->canceled;
}

size_t ImportScreenController::removableDriveCount() const {
    MutexLock lock(search_->mutex);
    return search_->removableDrives.size();
}

// ---- Imports ----

void ImportScreenController::resetProgress() {
    totalFileSize_ = 0;
    totalKnown_ = false;
    progressValue_ = 0;
    errorAlertShown_ = false;
}

void ImportScreenController::performDvdLoad(const std::shared_ptr<Dvd>& dvd) {
    if (!dvd || project()) return;
    resetProgress();
    // Kept for the alert about missing title sets: a disc opened by path need not be the selected
    // one.
    lastDiscName_ = dvd->name();
    session_->startDvd(*dvd);
}

void ImportScreenController::performCameraLoad(const std::shared_ptr<RecordingGroup>& group) {
    if (!group || project()) return;
    resetProgress();
    // The session is told whether the group comes from a storage-type drive; with no drive
    // selected this is false.
    const bool storage = selectedDrive_ && selectedDrive_->type() == RemovableDrive::kTypeStorage;
    session_->startRecordingGroup(*group, storage);
}

void ImportScreenController::performFileDrop(const std::vector<std::string>& paths) {
    cancelSearchOps();
    // Puts the drop highlight and file selection back to their resting state; a panel choice
    // passes through here too, with the same effect.
    dragExited();
    // Paths that arrive while an import runs must not wipe its progress or its record that the
    // error alert was shown.
    if (!project()) resetProgress();
    session_->startFiles(paths);
}

// False means nobody can be asked, and answer is then dropped without being called.
bool ImportScreenController::askVideoQuality(std::function<void(bool hd)> answer) {
    if (!seams_.view) return false;
    seams_.view->askVideoQuality(std::move(answer));
    return true;
}

// ---- The progress sheet ----

void ImportScreenController::prepStart() {
    // An import already given up (its alert is up) opens no sheet.
    if (!project() || sheetOpen_ || errorAlertShown_) return;
    progressValue_ = 0;
    sheetOpen_ = true;
    if (seams_.view) {
        seams_.view->openProgressSheet();
        seams_.view->setProgressValue(0);
        // The total can become known before or after the sheet opens. Known already, it is used
        // here; otherwise the maximum is 0 until importTotalKnown() sets it on the open sheet.
        seams_.view->setProgressMaximum(totalKnown_ ? double(totalFileSize_) : 0.0);
    }
}

void ImportScreenController::importTotalKnown(uint64_t totalBytes) {
    totalFileSize_ = totalBytes;
    totalKnown_ = true;
    if (sheetOpen_ && seams_.view) seams_.view->setProgressMaximum(double(totalFileSize_));
}

void ImportScreenController::importProgressed(double bytesDone) {
    progressValue_ = bytesDone;
    if (sheetOpen_ && seams_.view) seams_.view->setProgressValue(progressValue_);
}

void ImportScreenController::importCompleted(ObjectId) {
    auto self = shared_from_this();  // the end of the sheet changes the screen
    endSheet(kSheetHasClips);
}

void ImportScreenController::importFailed(const std::optional<std::string>&) { prepError(); }

// The first three cases only inform the coach and leave the screen as it was. The last two give
// the import up through prepError().
void ImportScreenController::importReachedDeadEnd(ImportDeadEnd deadEnd) {
    switch (deadEnd) {
    case ImportDeadEnd::NoAcceptedFiles: showDeadEnd(noVideoFilesAlert()); return;
    case ImportDeadEnd::NoRecordings:
        showDeadEnd(noRecordingsAlert(selectedDrive_ ? selectedDrive_->name() : std::string()));
        return;
    case ImportDeadEnd::NoTitleSets: showDeadEnd(noTitleSetsAlert(lastDiscName_)); return;
    case ImportDeadEnd::NoClips:
        // Closes the sheet before the search is cancelled, so didEndSheet() can still post the
        // preparation error if no cancel came earlier. The endSheet() inside prepError() then
        // finds the sheet closed and does nothing.
        endSheet(kSheetNoClips);
        // An import that made no clip cannot go on, whatever its source: one alert, then
        // the project is cancelled.
        prepError();
        return;
    case ImportDeadEnd::NoVideo:
        // Nothing would ever complete: the coach hears of it at once.
        prepError();
        return;
    }
}

void ImportScreenController::endSheet(int code) {
    if (!sheetOpen_) return;
    // Cleared before the view and didEndSheet() are called, so a nested call returns at once and
    // the sheet's result is acted on once.
    sheetOpen_ = false;
    if (seams_.view) seams_.view->closeProgressSheet();
    didEndSheet(code);
}

// Clips lead on to the next step of the workflow. No clips count as an error only if the search
// was not cancelled, so giving up an import does not report one.
void ImportScreenController::didEndSheet(int code) {
    if (code == kSheetHasClips) {
        WorkflowNotices::postProjectNotice(Notice::AddVideoDidComplete, nullptr);
    } else if (code == kSheetNoClips && !searchCanceled()) {
        ImportNotices::post(ImportNotices::PreparationDidError{});
    }
}

void ImportScreenController::prepError() {
    // One alert per import: further failures of the same import, and failures that arrive
    // after it was given up, add nothing.
    if (!project() || errorAlertShown_) return;
    errorAlertShown_ = true;
    // The order matters: this raises the cancelled flag, and cancelOps() then closes the sheet
    // with the no-clips code. The other way round, didEndSheet() would post another preparation
    // error.
    cancelSearchOps();
    cancelOps();
    if (!seams_.alerts) {
        postProjectDidCancel();
        return;
    }
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    // The project is given up when the alert is answered, whichever way that happens. Without an
    // alert presenter the cancel is posted at once.
    seams_.alerts->runAlert(prepErrorAlert(seams_.supportPageURL), [weak](int) {
        if (auto self = weak.lock()) self->postProjectDidCancel();
    });
}

void ImportScreenController::cancelOps() {
    endSheet(kSheetNoClips);
    session_->cancel();
    searchQueue_->cancelAllOperations();
}

// The same shutdown as after an error but without an alert. Here too the search is cancelled
// first, so closing the sheet posts no preparation error.
void ImportScreenController::cancelPrep() {
    if (!project()) return;
    cancelSearchOps();
    cancelOps();
    postProjectDidCancel();
}

void ImportScreenController::postProjectDidCancel() {
    auto self = shared_from_this();  // the cancel replaces the screen
    // The project is kept locally for the notice, and the session forgets it before observers run.
    // A second call finds no project and posts nothing.
    auto project = session_->project();
    session_->forgetProject();
    if (project) WorkflowNotices::postProjectNotice(Notice::ProjectDidCancel, project);
}

// The accepted extensions are read from the preferences each time, so the text follows the current
// setting.
AlertSpec ImportScreenController::noVideoFilesAlert() {
    return {AlertStyle::Informational,
            "No video files to import",
            "None of the files you chose is a video file that can be imported " +
                ImportSources::listText(PreferenceController::supportedExtensions()) +
                ". Choose video files, or a folder that holds them.",
            {"OK"}};
}

AlertSpec ImportScreenController::noTitleSetsAlert(const std::string& discName) {
    return {AlertStyle::Informational,
            "This disc has no video to import",
            "No title set with video was found on " + quotedName(discName, "this disc") +
                ". Try another disc, or choose its video files on the Files tab.",
            {"OK"}};
}

// An empty name, as when no drive is selected, reads as "this drive" without quotation marks.
AlertSpec ImportScreenController::noRecordingsAlert(const std::string& driveName) {
    return {AlertStyle::Informational,
            "No recordings were found on " + quotedName(driveName, "this drive"),
            "It holds no video that can be imported. Try another card or drive, or choose the video files on the "
            "Files tab.",
            {"OK"}};
}

AlertSpec ImportScreenController::prepErrorAlert(const std::string& supportPageURL) {
    return {AlertStyle::Critical,
            "Sorry, there was a problem preparing your video.",
            "Please try again. If you continue to have trouble please contact support: " + supportPageURL,
            {"OK"}};
}

}  // namespace korvel
