#pragma once
// The review screen's logic, without widgets: the project's clips as a list, the selected
// clip and its movie (the file it plays from, the stop at the clip's end, the play and pause
// notices that hold back encoding), the encoding label, the flagged-clip count and the flag
// helper box, the widescreen layout, the buttons of the edits (made by ClipEdits, whose undo
// and redo go into the window's undo history), Next and Cancel.
//
// Thread-safety: made, used and destroyed on the main thread, where the project's context
// (the main context) works. The encoding progress may be posted on an encode operation's
// thread; its handler hands the work to the main queue. Every delayed task, undo entry and
// alert answer holds a weak reference, so none reaches a controller that is gone. The clip
// edits are the controller's own and go with it (their undo entries then refuse).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Platform/NotificationCenter.h"
#include "Shell/AppSeams.h"
#include "Shell/MoviePlayer.h"
#include "Shell/ReviewViewControllerInterface.h"
#include "Shell/UndoManager.h"
#include "Workflow/ClipEdits.h"

namespace korvel {

class ReviewController : public std::enable_shared_from_this<ReviewController>,
                         private ClipEditsObserver,
                         private ClipEditHistory {
public:
    struct Seams {
        ReviewViewControllerInterface* view = nullptr;
        MoviePlayer* player = nullptr;
        UndoManager* undoManager = nullptr;
        AlertPresenter* alerts = nullptr;
    };

    // Layout steps of the window (points).
    static constexpr int kFlagHelperHeight = 41;
    static constexpr int kWidescreenWidthStep = 165;
    static constexpr int kWidescreenVideoWidth = 661;
    // The longest clip Next accepts, in whole seconds, and the minutes the message names.
    static constexpr double kLongestClipSeconds = 300.0;
    static constexpr int kLongestClipMinutes = 5;
    static constexpr double kPlaybackTimerSeconds = 0.1;
    static constexpr double kUndoLockSeconds = 0.5;

    explicit ReviewController(Seams seams);
    ~ReviewController();
    ReviewController(const ReviewController&) = delete;
    ReviewController& operator=(const ReviewController&) = delete;

    // ---- the screen's protocol
    void setProject(std::shared_ptr<Project> project);
    const std::shared_ptr<Project>& project() const { return project_; }
    // The view was loaded (before it is in the window): decides the flag helper box.
    void viewDidLoad();
    void viewActive();
    void viewInactive();

    // ---- actions of the interface
    void play();
    void pause();
    void jumpToNext();
    void playPreviousClip();
    void playNextClip();
    void goNext();
    void cancel();
    void splitClipAtPlaybackPosition();
    void combineWithPreviousClip();
    void combineWithNextClip();
    void deleteSelectedClip();
    void undo();
    void redo();

    // ---- the list's delegate and the timer
    void tableViewSelectionDidChange();
    void updateTime();
    // The pointer entered or left a row.
    void rowHoverChanged(size_t row, bool isMouseOver);

    // ---- operations. The clips are taken by value: an edit replaces the list its argument
    // may have come from.
    void selectClip(std::shared_ptr<VideoClip> clip);
    void playClip(std::shared_ptr<VideoClip> clip);
    // The new second piece, or none when the split was not made (ClipEdits::split).
    std::shared_ptr<VideoClip> splitClip(std::shared_ptr<VideoClip> clip, double t);
    void flagProblemClips();
    void updateFlaggedCountAndAnimate(bool animate);
    void changeToWidescreen();
    void changeToNormal();
    bool validateClipsDuration() const;
    void updateUndoRedo();

    // The file a clip plays from: its source in one of the player's formats, else its
    // lowest-quality encoded video once made; none otherwise.
    static std::optional<std::string> validClipFileName(const VideoClip& clip);
    static bool isValidExtensionOnFileName(const std::string& path);
    static const std::vector<std::string>& qtExtensions();
    static std::string flaggedClipCountString(int count);
    static AlertSpec clipTooLongAlert();
    static AlertSpec cancelAlert();

    // ---- published state
    const std::vector<std::shared_ptr<VideoClip>>& clips() const { return clips_; }
    const std::shared_ptr<VideoClip>& selectedClip() const { return selectedClip_; }
    const std::shared_ptr<Movie>& movie() const { return movie_; }
    bool canDeleteClip() const { return canDeleteClip_; }
    bool canSplitClip() const { return canSplitClip_; }
    bool canCombineWithPrevious() const { return canCombineWithPrevious_; }
    bool canCombineWithNext() const { return canCombineWithNext_; }
    bool canUndo() const { return canUndo_; }
    bool canRedo() const { return canRedo_; }
    bool canPlayPrevious() const { return canPlayPrevious_; }
    bool canPlayNext() const { return canPlayNext_; }
    bool movieLoading() const { return movieLoading_; }
    bool isPlaying() const { return isPlaying_; }
    // What the movie view says when the shown clip cannot play (the player could not open or
    // decode its file); none while it plays or loads.
    const std::optional<std::string>& movieProblem() const { return movieProblem_; }
    static constexpr const char* kCannotPlayText = "This clip can\u2019t be played here.";
    double markIn() const { return markIn_; }
    double markOut() const { return markOut_; }
    double currentTime() const { return currentTime_; }
    // Seeks the movie, when there is one; the stored value follows at the next tick.
    void setCurrentTime(double seconds);
    int32_t flaggedClipCount() const { return flaggedClipCount_; }
    const std::string& flaggedClipCountText() const { return flaggedClipCountString_; }
    bool isWidescreen() const { return isWidescreen_; }
    bool isFlagHelperVisible() const { return isFlagHelperVisible_; }
    bool undoManagerLocked() const { return undoManagerLocked_; }

private:
    // ClipEditsObserver
    void clipsDidChange(Change change) override;
    void showClipAfterEdit(const std::shared_ptr<VideoClip>& clip) override;
    // ClipEditHistory: the window's undo history.
    void recordEdit(const std::string& actionName, Turn undo, Turn redo) override;

    std::optional<size_t> positionOf(const std::shared_ptr<VideoClip>& clip) const;
    void refreshClips();
    void saveProject();
    void undoOrRedo(bool undoing);
    void addFlagHelperAndAnimate(bool animate);
    void removeFlagHelperAndAnimate(bool animate);
    void movieLoadStateChanged(const Movie* movie);
    void movieRateChanged(const Movie* movie, double rate);
    void clipEncodeProgressChanged(double fraction, std::optional<ObjectId> clip);
    void stopMovie();
    void startObserving();
    void stopObserving();
    void changed();

    Seams seams_;
    std::shared_ptr<Project> project_;
    std::shared_ptr<ClipEdits> edits_;
    std::vector<std::shared_ptr<VideoClip>> clips_;
    std::shared_ptr<VideoClip> selectedClip_;
    std::shared_ptr<Movie> movie_;
    bool isWidescreen_ = false;
    bool isFlagHelperVisible_ = true;
    bool widescreenConstraint_ = false;
    bool undoManagerLocked_ = false;

    bool canDeleteClip_ = false, canSplitClip_ = false;
    bool canCombineWithPrevious_ = false, canCombineWithNext_ = false;
    bool canUndo_ = false, canRedo_ = false;
    bool canPlayPrevious_ = false, canPlayNext_ = false;
    bool movieLoading_ = false, isPlaying_ = false;
    std::optional<std::string> movieProblem_;
    double markIn_ = 0, markOut_ = 0, currentTime_ = 0;
    int32_t flaggedClipCount_ = 0;
    std::string flaggedClipCountString_ = flaggedClipCountString(0);

    NotificationObservations observations_;
    std::optional<uint64_t> undoListener_;
    bool active_ = false;
};

}  // namespace korvel
