#include "Shell/ImportScreenController.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "Data/KorvelCoreData.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/GetVideoInfoStage.h"
#include "Pipeline/ImportChain.h"
#include "Pipeline/ImportNotices.h"
#include "Pipeline/SortStage.h"
#include "Platform/Dispatch.h"
#include "Platform/DockBadge.h"
#include "Platform/Log.h"
#include "Platform/VolumeNotifier.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/Notifications.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"
#include "Utils/VolumeManager.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

void logWorkflowEvent(std::string_view event, const Dict* details = nullptr) {
    KLOG_INFO("{}", logWorkflow(event, details));
}

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool hasAcceptedExtension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() < 2) return false;
    const auto& accepted = PreferenceController::supportedExtensions();
    return std::find(accepted.begin(), accepted.end(), upper(ext.substr(1))) != accepted.end();
}

std::string listText(const std::vector<std::string>& paths) {
    std::string text = "(";
    for (size_t i = 0; i < paths.size(); ++i) text += (i ? ", " : "") + paths[i];
    return text + ")";
}

}  // namespace

std::shared_ptr<ImportScreenController> ImportScreenController::create(Seams seams) {
    return std::make_shared<ImportScreenController>(std::move(seams));
}

ImportScreenController::ImportScreenController(Seams seams)
    : seams_(std::move(seams)), searchQueue_(OperationQueue::create("Import Search Queue", 1)) {
    if (!seams_.findVolumes) seams_.findVolumes = [](bool dvds) { return VolumeManager::findDvds(dvds); };
    if (!seams_.isValidVolume)
        seams_.isValidVolume = [](const std::string& p) { return VolumeManager::isValidPath(p); };
}

// A screen that goes while an import runs abandons it: nothing of it reaches the next screen.
ImportScreenController::~ImportScreenController() {
    stopObserving();
    for (auto& [dvd, token] : dvdObservations_) dvd->removeObserver(token);
    searchQueue_->cancelAllOperations();
    std::vector<std::shared_ptr<RemovableDrive>> drives;
    {
        std::lock_guard lock(search_->mutex);
        drives.swap(search_->removableDrives);
    }
    for (const auto& drive : drives) drive->cancelSearch();
    if (chain_) chain_->cancelOps();
}

void ImportScreenController::onMain(std::function<void(ImportScreenController&)> work) {
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    DispatchQueue::main()->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// ---- The screen's protocol ----

void ImportScreenController::viewActive() {
    logWorkflowEvent("Transitioned to Phase 1");
    logWorkflowEvent("WorkflowStart");
    DockBadge::shared().setLabel(std::nullopt);
    observe();
    {
        std::lock_guard lock(search_->mutex);
        search_->canceled = false;
    }
    setupDVDPaths();
    setupDrivePaths();
    updateCounts();
    setSelectedTabIndex(hasDvds_ ? kTabDvd : hasDrives_ ? kTabDrive : kTabFiles);
    updateGoNext();
    nextHidden_ = selectedTabIndex_ == kTabFiles;
    canSelectFiles_ = true;
    if (seams_.view) seams_.view->sourcesChanged();
}

void ImportScreenController::viewInactive() { stopObserving(); }

void ImportScreenController::observe() {
    stopObserving();
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    // Every handler may run on a stage's thread: it only hands the notice to the main queue.
    auto onMainQueue = [weak](std::function<void(ImportScreenController&)> work) {
        DispatchQueue::main()->async([weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    auto& o = observations_;
    o.add(Notice::PreparationDidStart,
          [onMainQueue](const Notification&) { onMainQueue([](ImportScreenController& self) { self.prepStart(); }); });
    o.add(Notice::FileCopyProgress, [onMainQueue](const Notification& n) {
        auto notice = ImportNotices::readFileCopyProgress(n);
        if (!notice || notice->videoFile.empty()) return;
        onMainQueue([notice = *notice](ImportScreenController& self) {
            self.copyProgress(notice.videoFile, notice.bytesCopied);
        });
    });
    o.add(Notice::PreparationDidComplete, [onMainQueue](const Notification& n) {
        ObjectId project = 0;
        if (auto id = std::any_cast<ObjectId>(&n.object)) project = *id;
        onMainQueue([project](ImportScreenController& self) { self.prepComplete(project); });
    });
    o.add(Notice::PreparationDidError,
          [onMainQueue](const Notification&) { onMainQueue([](ImportScreenController& self) { self.prepError(); }); });
    o.add(Notice::AppDidStartWithFiles, [onMainQueue](const Notification& n) {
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

bool ImportScreenController::isDvdPath(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path) / "VIDEO_TS", ec);
}

std::shared_ptr<Dvd> ImportScreenController::addDvdWithPath(const std::string& path) {
    auto dvd = std::make_shared<Dvd>(path);
    dvds_.push_back(dvd);
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    dvdObservations_.emplace_back(dvd, dvd->addObserver("isParsing", [weak](const std::string&) {
        DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->updateGoNext();
        });
    }));
    searchQueue_->addOperationWithBlock([dvd] { dvd->parse(); });
    return dvd;
}

std::shared_ptr<RemovableDrive> ImportScreenController::addDriveWithPath(const std::string& path) {
    auto drive = RemovableDrive::initWithPath(path);
    drives_.push_back(drive);
    {
        std::lock_guard lock(search_->mutex);
        search_->removableDrives.push_back(drive);
    }
    std::weak_ptr<SearchState> search = search_;
    std::weak_ptr<RemovableDrive> weakDrive = drive;
    searchQueue_->addOperationWithBlock([drive, search, weakDrive] {
        drive->searchWithCompletionBlock([search, weakDrive] {
            auto state = search.lock();
            auto d = weakDrive.lock();
            if (!state || !d) return;
            std::lock_guard lock(state->mutex);
            auto& list = state->removableDrives;
            list.erase(std::remove(list.begin(), list.end(), d), list.end());
        });
    });
    return drive;
}

void ImportScreenController::setupDVDPaths() {
    dvds_.clear();
    for (const auto& path : seams_.findVolumes(true))
        if (isDvdPath(path)) addDvdWithPath(path);
}

void ImportScreenController::setupDrivePaths() {
    drives_.clear();
    for (const auto& path : seams_.findVolumes(false)) addDriveWithPath(path);
}

void ImportScreenController::updateCounts() {
    hasDvds_ = !dvds_.empty();
    hasDrives_ = !drives_.empty();
}

void ImportScreenController::diskMounted(const std::string& path) {
    Dict details{{"Path", path}};
    if (isDvdPath(path)) {
        logWorkflowEvent("Found DVD", &details);
        setSelectedTabIndex(kTabDvd);
        addDvdWithPath(path);
        updateCounts();
        if (seams_.view) {
            seams_.view->sourcesChanged();
            seams_.view->selectDvdRow(dvds_.size() - 1);
        }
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
    updateCounts();
    if (seams_.view) seams_.view->sourcesChanged();
}

// ---- Tabs, selections and Next ----

void ImportScreenController::setSelectedTabIndex(int index) {
    selectedTabIndex_ = index;
    nextHidden_ = index == kTabFiles;
    updateGoNext();
}

void ImportScreenController::setSelectedDrive(std::shared_ptr<RemovableDrive> drive) {
    selectedDrive_ = std::move(drive);
    selectedRecordingGroup_.reset();
}

void ImportScreenController::dvdsTableSelectionDidChange(int row) {
    if (row < 0 || size_t(row) >= dvds_.size()) return;
    selectedDvd_ = dvds_[size_t(row)];
    updateGoNext();
}

void ImportScreenController::drivesTableSelectionDidChange(int row) {
    if (row < 0 || size_t(row) >= drives_.size()) return;
    setSelectedDrive(drives_[size_t(row)]);
    updateGoNext();
}

void ImportScreenController::recordingGroupsTableSelectionDidChange(int row) {
    if (row < 0 || !selectedDrive_) return;
    auto groups = selectedDrive_->recordingGroups();
    if (size_t(row) >= groups.size()) return;
    selectedRecordingGroup_ = groups[size_t(row)];
    updateGoNext();
}

void ImportScreenController::updateGoNext() {
    if (selectedTabIndex_ == kTabDvd)
        canGoNext_ = selectedDvd_ && !selectedDvd_->isParsing() && !selectedDvd_->sequences().empty();
    if (selectedTabIndex_ == kTabDrive) canGoNext_ = selectedDrive_ && selectedRecordingGroup_;
    if (seams_.view) seams_.view->sourcesChanged();
}

void ImportScreenController::goNext() {
    if (project_) return;  // an import is already running
    if (selectedTabIndex_ == kTabDvd && selectedDvd_) performDvdLoad(selectedDvd_);
    if (selectedTabIndex_ == kTabDrive && selectedRecordingGroup_) performCameraLoad(selectedRecordingGroup_);
}

// ---- Files ----

void ImportScreenController::chooseFile() {
    if (!seams_.view) return;
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    seams_.view->chooseFiles([weak](std::vector<std::string> paths) {
        // After the panel has closed.
        DispatchQueue::main()->async([weak, paths = std::move(paths)] {
            if (auto self = weak.lock()) self->performFileDrop(paths);
        });
    });
}

void ImportScreenController::startWithFiles(const std::vector<std::string>& paths) {
    if (project_) return;  // one import at a time
    if (paths.size() == 1 && isDvdPath(paths[0])) {
        auto dvd = std::make_shared<Dvd>(paths[0]);
        dvd->parse();
        performDvdLoad(dvd);
        return;
    }
    performFileDrop(paths);
}

std::vector<std::string> ImportScreenController::addFilesFromFolders(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths) {
        std::error_code ec;
        auto status = fs::status(path, ec);
        if (ec || !fs::exists(status)) continue;
        if (fs::is_directory(status)) {
            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code entryError;
                if (!it->exists(entryError) || it->is_directory(entryError)) continue;
                if (hasAcceptedExtension(it->path())) files.push_back(it->path().string());
            }
        } else if (hasAcceptedExtension(path)) {
            files.push_back(path);
        }
    }
    return files;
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

void ImportScreenController::cancelSearchOps() {
    searchQueue_->cancelAllOperations();
    std::vector<std::shared_ptr<RemovableDrive>> drives;
    {
        std::lock_guard lock(search_->mutex);
        search_->canceled = true;
        drives.swap(search_->removableDrives);
    }
    for (const auto& drive : drives) drive->cancelSearch();
}

bool ImportScreenController::searchCanceled() const {
    std::lock_guard lock(search_->mutex);
    return search_->canceled;
}

size_t ImportScreenController::removableDriveCount() const {
    std::lock_guard lock(search_->mutex);
    return search_->removableDrives.size();
}

// ---- Imports ----

std::shared_ptr<Project> ImportScreenController::newProject(int16_t sourceType) {
    ObjectId id = ImportChain::createProjectFromSource(sourceType);
    project_ = Project::existingObjectWithId(id, KorvelCoreData::mainContext());
    chain_ = ImportChain::create();
    totalFileSize_ = 0;
    totalKnown_ = false;
    progressValue_ = 0;
    copiedAmounts_.clear();
    errorAlertShown_ = false;
    return project_;
}

void ImportScreenController::announceStart() {
    WorkflowNotices::postProjectNotice(Notice::ProjectDidStart, project_);
    WorkflowNotices::postProjectNotice(Notice::PreparationDidStart, project_);
}

void ImportScreenController::performDvdLoad(const std::shared_ptr<Dvd>& dvd) {
    if (!dvd || project_) return;
    Dict details{{"DVD", dvd->description()}};
    logWorkflowEvent("Loading DVD", &details);
    auto project = newProject(VideoSourceDVD);
    if (!project) return;
    std::vector<int> titles;
    for (const auto& sequence : dvd->sequences()) titles.push_back(Dvd::titleNumberOf(sequence));
    const ObjectId projectId = project->objectId();
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    chain_->performDvdLoad(projectId, dvd->path(), titles, dvd->widescreen(), [weak, projectId] {
        // On the main queue, after the last title set's prepare stage.
        if (auto self = weak.lock(); self && self->project_) self->project_->save();
        WorkflowNotices::postProjectNotice(Notice::PreparationDidComplete,
                                           Project::existingObjectWithId(projectId, KorvelCoreData::mainContext()));
    });
    announceStart();
    setProgressMaximum(chain_->totalFileSize());
    // A disc without title sets never completes: the coach hears of it at once.
    if (titles.empty()) prepError();
}

void ImportScreenController::performCameraLoad(const std::shared_ptr<RecordingGroup>& group) {
    if (!group || project_) return;
    Dict details{{"Group", group->description()}};
    logWorkflowEvent("Loading from camera", &details);
    auto videos = group->videos();
    if (videos.empty()) return;
    const bool storage = selectedDrive_ && selectedDrive_->type() == RemovableDrive::kTypeStorage;
    auto project = newProject(storage ? VideoSourceExternalHD : VideoSourceHDDCamera);
    if (!project) return;
    std::vector<ObjectId> files;
    auto context = KorvelCoreData::mainContext();
    for (const auto& facts : videos) {
        auto file = VideoFile::create(context);
        file->setProject(project);
        file->loadFrom(*facts);
        files.push_back(file->objectId());
    }
    project->save();
    announceStart();
    createPrepStepsWithFiles(files);
}

void ImportScreenController::performFileDrop(const std::vector<std::string>& paths) {
    Dict details{{"Files", listText(paths)}};
    logWorkflowEvent("Loading from storage", &details);
    cancelSearchOps();
    dragExited();
    if (project_) return;  // one import at a time
    auto files = addFilesFromFolders(paths);
    if (files.empty()) return;
    auto project = newProject(VideoSourceFiles);
    if (!project) return;
    const ObjectId projectId = project->objectId();

    auto sort = makeStage<SortStage>();
    std::vector<std::shared_ptr<GetVideoInfoStage>> infos;
    for (size_t i = 0; i < files.size(); ++i) {
        auto info = makeStage<GetVideoInfoStage>();
        info->stageContext().setVideoPath(files[i]).setFileNum(int64_t(i + 1)).setProject(projectId);
        sort->addDependency(info);
        infos.push_back(info);
    }
    std::weak_ptr<SortStage> weakSort = sort;
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    sort->setCompletionBlock([weak, weakSort] {
        auto s = weakSort.lock();
        if (!s || s->isCancelled() || s->stageContext().isCancelled()) return;
        std::vector<ObjectId> sorted;
        if (auto ids = s->stageContext().sortedFiles()) sorted = *ids;
        DispatchQueue::main()->async([weak, sorted] {
            auto self = weak.lock();
            if (!self || !self->project_) return;
            // The info stages' saves were merged into the main context before this runs.
            self->createPrepStepsWithFiles(sorted);
        });
    });
    for (auto& info : infos) chain_->infoPipeline()->addOperation(info);
    chain_->pipeline()->addOperation(sort);
    announceStart();
}

void ImportScreenController::createPrepStepsWithFiles(const std::vector<ObjectId>& files) {
    uint64_t total = 0;
    bool anyHd = false;
    auto context = KorvelCoreData::mainContext();
    for (ObjectId id : files) {
        auto file = VideoFile::existingObjectWithId(id, context);
        if (!file) continue;
        total += uint64_t(std::max<int64_t>(0, file->fileSize()));
        anyHd = anyHd || file->isHDVideo();
    }
    setProgressMaximum(total);
    // No file with video: nothing would ever complete, so the coach hears of it now.
    if (files.empty()) {
        prepError();
        return;
    }
    if (anyHd && shouldShowVideoQualitySelector() && seams_.view) {
        const ObjectId project = project_->objectId();
        // Asked from the main queue, so that the progress sheet, whose opening is already
        // queued, is open first and the question comes on top of it.
        onMain([files, project](ImportScreenController& self) {
            if (!self.seams_.view || !self.project_ || self.project_->objectId() != project) return;
            std::weak_ptr<ImportScreenController> weak = self.weak_from_this();
            self.seams_.view->askVideoQuality([weak, files, project](bool hd) {
                PreferenceController::setPublishHD(hd);
                auto me = weak.lock();
                if (!me) return;
                // The import may have been cancelled while the question was open.
                if (me->project_ && me->project_->objectId() == project) me->buildCopyChain(files);
            });
        });
        return;
    }
    buildCopyChain(files);
}

void ImportScreenController::buildCopyChain(const std::vector<ObjectId>& files) {
    if (!project_ || !chain_) return;
    const ObjectId projectId = project_->objectId();
    chain_->createPrepStepsWithFiles(files, projectId, [projectId] {
        WorkflowNotices::postProjectNotice(Notice::PreparationDidComplete,
                                           Project::existingObjectWithId(projectId, KorvelCoreData::mainContext()));
    });
}

void ImportScreenController::setProgressMaximum(uint64_t total) {
    totalFileSize_ = total;
    totalKnown_ = true;
    if (sheetOpen_ && seams_.view) seams_.view->setProgressMaximum(double(totalFileSize_));
}

bool ImportScreenController::shouldShowVideoQualitySelector() { return !PreferenceController::hasSetQuality(); }

// ---- The progress sheet ----

void ImportScreenController::prepStart() {
    if (!project_ || sheetOpen_) return;
    prepStartDate_ = std::chrono::system_clock::now();
    copiedAmounts_.clear();
    progressValue_ = 0;
    sheetOpen_ = true;
    if (seams_.view) {
        seams_.view->openProgressSheet();
        seams_.view->setProgressValue(0);
        seams_.view->setProgressMaximum(totalKnown_ ? double(totalFileSize_) : 0.0);
    }
}

void ImportScreenController::copyProgress(const std::string& key, double bytesCopied) {
    if (!project_) return;
    auto& last = copiedAmounts_[key];
    progressValue_ += bytesCopied - last;
    last = bytesCopied;
    if (sheetOpen_ && seams_.view) seams_.view->setProgressValue(progressValue_);
}

void ImportScreenController::prepComplete(ObjectId projectId) {
    if (!project_ || project_->objectId() != projectId) return;
    auto self = shared_from_this();  // the end of the sheet changes the screen
    flagProblemClips(project_);
    const auto now = std::chrono::system_clock::now();
    project_->setPublishStartDate(now);
    project_->setPreparingTime(std::chrono::duration<double>(now - prepStartDate_).count());
    project_->save();
    if (project_->clipCount() == 0) {
        endSheet(kSheetNoClips);
        // An import that made no clip cannot go on, whatever its source: one alert, then
        // the project is cancelled.
        prepError();
        return;
    }
    endSheet(kSheetHasClips);
}

void ImportScreenController::endSheet(int code) {
    if (!sheetOpen_) return;
    sheetOpen_ = false;
    if (seams_.view) seams_.view->closeProgressSheet();
    didEndSheet(code);
}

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
    if (!project_ || errorAlertShown_) return;
    errorAlertShown_ = true;
    cancelSearchOps();
    cancelOps();
    if (!seams_.alerts) {
        postProjectDidCancel();
        return;
    }
    std::weak_ptr<ImportScreenController> weak = weak_from_this();
    seams_.alerts->runAlert(prepErrorAlert(seams_.supportPageURL), [weak](int) {
        if (auto self = weak.lock()) self->postProjectDidCancel();
    });
}

void ImportScreenController::cancelOps() {
    endSheet(kSheetNoClips);
    if (chain_) chain_->cancelOps();
    searchQueue_->cancelAllOperations();
}

void ImportScreenController::cancelPrep() {
    if (!project_) return;
    cancelSearchOps();
    cancelOps();
    postProjectDidCancel();
}

void ImportScreenController::postProjectDidCancel() {
    auto self = shared_from_this();  // the cancel replaces the screen
    auto project = std::move(project_);
    project_.reset();
    if (project) WorkflowNotices::postProjectNotice(Notice::ProjectDidCancel, project);
}

AlertSpec ImportScreenController::prepErrorAlert(const std::string& supportPageURL) {
    return {AlertStyle::Critical,
            "Sorry, there was a problem preparing your video.",
            "Please try again. If you continue to have trouble please contact support: " + supportPageURL,
            {"OK"}};
}

// ---- Problem clips ----

double ImportScreenController::durationStandardDeviationFromMean(const std::vector<double>& durations, double mean) {
    if (durations.empty()) return 0;
    double sum = 0;
    for (double d : durations) sum += (d - mean) * (d - mean);
    return std::sqrt(sum / double(durations.size()));
}

void ImportScreenController::flagProblemClips(const std::shared_ptr<Project>& project) {
    if (!project) return;
    auto clips = project->clips();
    if (clips.empty()) return;
    std::vector<double> durations;
    for (const auto& clip : clips) durations.push_back(clip->duration());
    double mean = 0;
    for (double d : durations) mean += d;
    mean /= double(durations.size());
    const double deviation = durationStandardDeviationFromMean(durations, mean);
    for (size_t i = 0; i < clips.size(); ++i) {
        const int16_t type = clips[i]->sourceType();
        if (type != VideoClipSourceSceneScan && type != VideoClipSourceOther) continue;
        const double d = durations[i];
        if (d < mean - 2 * deviation || d > mean + 2 * deviation || d < 2.0) clips[i]->setFlagged(true);
    }
}

}  // namespace korvel
