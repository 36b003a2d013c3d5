#pragma once
// The import screen's state, apart from its widgets: the sources it offers (mounted DVDs,
// camera cards and drives with their recording days, dropped or opened files), what Next
// needs on each tab, the progress sheet and the one error alert of a failed import. The
// import itself (the project, the stage chain, the bytes, the HD-or-SD question, the
// problem clips) is an ImportSession the screen drives and listens to.
//
// Thread-safety: made, used and destroyed on the main thread; it lives in a shared pointer
// (make it with create). Notices that arrive on other threads hold a weak reference and move
// to the main queue before they touch anything, so a late one never reaches a controller
// that is gone. The drives whose search still runs are kept apart under one lock, since a
// drive's search ends on the drive's own queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Data/Project.h"
#include "Platform/Mutex.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Operation.h"
#include "Shell/AppSeams.h"
#include "VideoInfo/Dvd.h"
#include "VideoInfo/RecordingGroup.h"
#include "VideoInfo/RemovableDrive.h"
#include "Workflow/ImportSession.h"

namespace korvel {

// What the screen's widgets show for the controller. Called on the main thread only.
// What the open panel lets the coach pick: video files, or a folder whose videos (one level
// deep) are imported.
enum class ImportChoice { Files, Folder };

class ImportScreenView {
public:
    virtual ~ImportScreenView() = default;
    // The lists, the selections or one of the flags changed: show them again.
    virtual void sourcesChanged() = 0;
    // Selects the row of the new DVD (tab 0) or drive (tab 1) in its table.
    virtual void selectDvdRow(size_t row) = 0;
    virtual void selectDriveRow(size_t row) = 0;
    // The drop box is filled while a drag hovers over it.
    virtual void setDropHighlighted(bool highlighted) = 0;
    // The progress sheet: opened with the bar at 0 and animating; a maximum of 0 keeps the bar
    // indeterminate; closed without a callback (the controller ends it itself).
    virtual void openProgressSheet() = 0;
    virtual void setProgressMaximum(double maximum) = 0;
    virtual void setProgressValue(double value) = 0;
    virtual void closeProgressSheet() = 0;
    // The HD or SD question, as a sheet; answered with true for HD.
    virtual void askVideoQuality(std::function<void(bool hd)> answered) = 0;
    // The open panel, on the coach's videos folder (home when there is none), showing the
    // accepted video files: several files at once, or one folder. Answered with the chosen
    // paths (nothing on cancel, and then the callback is not called).
    virtual void chooseFiles(ImportChoice choice, std::function<void(std::vector<std::string>)> chosen) = 0;
};

class ImportScreenController : public std::enable_shared_from_this<ImportScreenController>,
                               private ImportSessionListener {
public:
    // The end codes of the progress sheet.
    static constexpr int kSheetNoClips = -1001;
    static constexpr int kSheetHasClips = -1002;
    // The tabs.
    static constexpr int kTabDvd = 0;
    static constexpr int kTabDrive = 1;
    static constexpr int kTabFiles = 2;

    struct Seams {
        ImportScreenView* view = nullptr;
        AlertPresenter* alerts = nullptr;
        // The address at the end of the error text.
        std::string supportPageURL;
        // The mounted DVD volumes (true) or card and drive volumes (false); whether a path is
        // a mounted local volume. Empty: the volume manager's.
        std::function<std::vector<std::string>(bool dvds)> findVolumes;
        std::function<bool(const std::string&)> isValidVolume;
        // Where the workspace posts its mount notices; none: the workspace's centre.
        NotificationCenter* workspace = nullptr;
    };

    static std::shared_ptr<ImportScreenController> create(Seams seams);
    explicit ImportScreenController(Seams seams);  // use create
    ~ImportScreenController();
    ImportScreenController(const ImportScreenController&) = delete;
    ImportScreenController& operator=(const ImportScreenController&) = delete;

    // The screen's protocol: observing from viewActive to viewInactive.
    void viewActive();
    void viewInactive();
    // The view is going: nothing is shown any more, even if the controller outlives it.
    void detachView() { seams_.view = nullptr; }

    // Sources.
    std::shared_ptr<Dvd> addDvdWithPath(const std::string& path);
    std::shared_ptr<RemovableDrive> addDriveWithPath(const std::string& path);
    void setupDVDPaths();
    void setupDrivePaths();
    void updateCounts();
    void diskMounted(const std::string& path);
    void diskUnmounted(const std::string& path);

    // Tabs, selections and Next. A row of -1 (a click that leaves no row selected) keeps
    // the previous choice. Next on the DVD tab waits until the chosen disc has been read and
    // has a title set to import.
    void setSelectedTabIndex(int index);
    void setSelectedDrive(std::shared_ptr<RemovableDrive> drive);
    void dvdsTableSelectionDidChange(int row);
    void drivesTableSelectionDidChange(int row);
    void recordingGroupsTableSelectionDidChange(int row);
    void updateGoNext();
    void goNext();

    // Files: the open panel for video files, or for a folder of them.
    void chooseFile();
    void chooseFolder();
    void startWithFiles(const std::vector<std::string>& paths);
    void dragEntered();
    void dragExited();
    void cancelSearchOps();

    // Imports.
    void performDvdLoad(const std::shared_ptr<Dvd>& dvd);
    void performCameraLoad(const std::shared_ptr<RecordingGroup>& group);
    void performFileDrop(const std::vector<std::string>& paths);
    // The progress sheet's cancel button.
    void cancelPrep();

    // The import error alert, as the coach reads it.
    static AlertSpec prepErrorAlert(const std::string& supportPageURL);
    // The alerts of a source with nothing to import: no dropped or chosen path is an accepted
    // video; the disc has no title set; the drive holds no recording day.
    static AlertSpec noVideoFilesAlert();
    static AlertSpec noTitleSetsAlert(const std::string& discName);
    static AlertSpec noRecordingsAlert(const std::string& driveName);

    // What the widgets show.
    const std::vector<std::shared_ptr<Dvd>>& dvds() const { return dvds_; }
    const std::vector<std::shared_ptr<RemovableDrive>>& drives() const { return drives_; }
    size_t removableDriveCount() const;
    int selectedTabIndex() const { return selectedTabIndex_; }
    const std::shared_ptr<Dvd>& selectedDvd() const { return selectedDvd_; }
    const std::shared_ptr<RemovableDrive>& selectedDrive() const { return selectedDrive_; }
    const std::shared_ptr<RecordingGroup>& selectedRecordingGroup() const { return selectedRecordingGroup_; }
    bool hasDvds() const { return hasDvds_; }
    bool hasDrives() const { return hasDrives_; }
    bool canGoNext() const { return canGoNext_; }
    bool nextHidden() const { return nextHidden_; }
    bool canSelectFiles() const { return canSelectFiles_; }
    bool searchCanceled() const;
    const std::shared_ptr<Project>& project() const { return session_->project(); }
    bool isProgressSheetOpen() const { return sheetOpen_; }
    uint64_t totalFileSize() const { return totalFileSize_; }
    double progressValue() const { return progressValue_; }
    const std::shared_ptr<OperationQueue>& searchQueue() const { return searchQueue_; }
    // The import the screen drives.
    const std::shared_ptr<ImportSession>& session() const { return session_; }

private:
    void observe();
    void stopObserving();
    void resetProgress();
    void prepStart();
    void endSheet(int code);
    void didEndSheet(int code);
    void prepError();
    void cancelOps();
    void postProjectDidCancel();
    void openPanel(ImportChoice choice);
    // Tells the coach once when the chosen disc has been read without a title set, or the
    // chosen drive searched without a recording day.
    void sayWhenTheChosenSourceIsEmpty();
    void driveSearchEnded(const std::shared_ptr<RemovableDrive>& drive);
    // Drops what is left of the sources that are gone.
    void forgetGoneSources();
    void showDeadEnd(const AlertSpec& alert);

    // The session's events.
    void importTotalKnown(uint64_t totalBytes) override;
    void importProgressed(double bytesDone) override;
    void importCompleted(ObjectId project) override;
    void importFailed(const std::optional<std::string>& reason) override;
    void importReachedDeadEnd(ImportDeadEnd deadEnd) override;
    bool askVideoQuality(std::function<void(bool hd)> answer) override;

    Seams seams_;
    std::vector<std::shared_ptr<Dvd>> dvds_;
    std::vector<std::shared_ptr<RemovableDrive>> drives_;
    // The drives still searching and whether the searches were cancelled; shared with the
    // drives' completions, which run on their own queues.
    struct SearchState {
        mutable Mutex mutex;
        std::vector<std::shared_ptr<RemovableDrive>> removableDrives GUARDED_BY(mutex);
        bool canceled GUARDED_BY(mutex) = false;
    };
    std::shared_ptr<SearchState> search_ = std::make_shared<SearchState>();
    std::shared_ptr<OperationQueue> searchQueue_;
    // The end of each disc's parse re-decides Next. None of these keeps an ejected source
    // alive: a disc or card goes with its eject (a read or search may end after it).
    std::vector<std::pair<std::weak_ptr<Dvd>, Observable::Token>> dvdObservations_;
    // The discs read and the drives searched to the end (their files read as well), and the
    // chosen source the coach was told is empty.
    std::set<std::weak_ptr<Dvd>, std::owner_less<>> readDvds_;
    std::set<std::weak_ptr<RemovableDrive>, std::owner_less<>> searchedDrives_;
    const void* toldEmpty_ = nullptr;

    int selectedTabIndex_ = kTabFiles;
    std::shared_ptr<Dvd> selectedDvd_;
    std::shared_ptr<RemovableDrive> selectedDrive_;
    std::shared_ptr<RecordingGroup> selectedRecordingGroup_;
    bool hasDvds_ = false, hasDrives_ = false, canGoNext_ = false, nextHidden_ = true, canSelectFiles_ = false;

    std::shared_ptr<ImportSession> session_;
    uint64_t totalFileSize_ = 0;
    bool totalKnown_ = false;
    double progressValue_ = 0;
    bool sheetOpen_ = false;
    bool errorAlertShown_ = false;
    std::string lastDiscName_;  // the disc of the last DVD import, named when it has no title set

    NotificationObservations observations_;
    std::unique_ptr<NotificationObservations> workspaceObservations_;
};

}  // namespace korvel
