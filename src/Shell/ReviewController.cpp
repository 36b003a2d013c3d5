/*
 * Runs the review step: it shows the project's clips, plays the chosen one, and lets the coach
 * edit, flag and undo before moving on. A selection goes out to the view, which is expected to
 * report back through tableViewSelectionDidChange; that sets the selected clip and the button
 * flags and starts playback. Edits are handed to ClipEdits, which answers through clipsDidChange,
 * showClipAfterEdit and recordEdit. The loaded clip list is shared by nearly every method, so it
 * must be refreshed before positions, flags or counts are read. Screen state belongs to the main
 * queue, and delayed callbacks hold weak references, so the controller has to be owned by a
 * shared_ptr.
 */
#include "Shell/ReviewController.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "Data/ClipSpan.h"
#include "Data/EncodedVideo.h"
#include "Data/VideoFile.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Publish/PublishNotices.h"
#include "Shell/ReviewNotices.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"
#include "Workflow/ProblemClips.h"

namespace korvel {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// A dot before the last slash belongs to a folder name: "/a.b/clip" has no extension, while
// "/a.b/clip.mov" gives "mov". A trailing dot also gives an empty result.
std::string extensionOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

}  // namespace

ReviewController::ReviewController(Seams seams) : seams_(seams) {}

// Stopping a movie that is still playing reports to the view and posts the pause notice, so the
// view must still exist here.
ReviewController::~ReviewController() {
    stopObserving();
    stopMovie();
}

// The edits object is tied to one project and reports to this controller in two roles, history and
// observer. Without a project it is null, which is why each editing method tests it first. The
// clip list is not loaded here; viewActive does that.
void ReviewController::setProject(std::shared_ptr<Project> project) {
    project_ = std::move(project);
    edits_ = project_ ? std::make_shared<ClipEdits>(project_, static_cast<ClipEditHistory*>(this),
                                                    static_cast<ClipEditsObserver*>(this))
                      : nullptr;
}

// Entries must be in upper case, because the file's extension is raised to upper case before the
// comparison.
const std::vector<std::string>& ReviewController::qtExtensions() {
    static const std::vector<std::string> extensions{"M2V", "AVI", "M2TS", "MOV", "MP4"};
    return extensions;
}

bool ReviewController::isValidExtensionOnFileName(const std::string& path) {
    std::string extension = upper(extensionOf(path));
    if (extension.empty()) return false;
    const auto& known = qtExtensions();
    return std::find(known.begin(), known.end(), extension) != known.end();
}

// Picks the file to play: the clip's own source if its extension is known, otherwise an encoded
// copy. Tests on this result also decide whether the clip can be split and whether a finished
// encoding is worth trying.
std::optional<std::string> ReviewController::validClipFileName(const VideoClip& clip) {
    if (auto file = clip.file()) {
        auto path = file->fullName();
        if (path && isValidExtensionOnFileName(*path)) return path;
    }
    std::vector<std::shared_ptr<EncodedVideo>> made;
    // Copies still waiting to be made are left out; a copy in any other state is a candidate.
    for (auto& video : clip.encodedVideos())
        if (video->publishState() != PublishStateToBeMade) made.push_back(video);
    if (made.empty()) return std::nullopt;
    // The lowest quality value wins, and equal ones keep their order: values 3, 1, 2 give the copy
    // with 1. Only that one is examined, so if its extension is not known the clip counts as
    // having no play file.
    std::stable_sort(made.begin(), made.end(), [](auto& a, auto& b) { return a->quality() < b->quality(); });
    auto name = made.front()->fileName();
    if (name && isValidExtensionOnFileName(*name)) return name;
    return std::nullopt;
}

std::string ReviewController::flaggedClipCountString(int count) {
    return count == 1 ? fmt::format("{} clip", count) : fmt::format("{} clips", count);
}

AlertSpec ReviewController::clipTooLongAlert() {
    return AlertSpec{AlertStyle::Critical,
                     fmt::format("One of your clips is longer than {} minutes", kLongestClipMinutes),
                     "Please split the clips to shorten the duration.",
                     {"Ok"}};
}

// The order of the buttons matters: cancel() reads answer 1 as the wish to stay in the review.
AlertSpec ReviewController::cancelAlert() {
    return AlertSpec{AlertStyle::Critical,
                     "Cancel and Start Over",
                     "If you cancel now, you will have to start over from the beginning.",
                     {"Cancel & Start Over", "Continue with Review"}};
}

void ReviewController::changed() {
    if (seams_.view) seams_.view->publishedStateChanged();
}

// Compares object ids rather than pointers, so a clip is found even when the list holds another
// object for it. A null clip or one no longer in the list has no position.
std::optional<size_t> ReviewController::positionOf(const std::shared_ptr<VideoClip>& clip) const {
    if (!clip) return std::nullopt;
    for (size_t i = 0; i < clips_.size(); ++i)
        if (clips_[i]->objectId() == clip->objectId()) return i;
    return std::nullopt;
}

// ---- view load, activation

void ReviewController::viewDidLoad() {
    if (!isFlagHelperVisible_ || !project_) return;
    int count = 0;
    // Counts from the project, since this screen's own list is filled only in viewActive.
    for (auto& clip : project_->clips()) count += clip->flagged() ? 1 : 0;
    flaggedClipCount_ = count;
    flaggedClipCountString_ = flaggedClipCountString(count);
    if (count == 0) {
        // With nothing flagged the box is taken out before the window is seen, without the resize
        // that removeFlagHelperAndAnimate does. Clearing the visible flag lets a later edit add
        // the box again.
        seams_.view->removeFlagBoxBeforeShown(kFlagHelperHeight);
        isFlagHelperVisible_ = false;
    }
    changed();
}

void ReviewController::viewActive() {
    KLOG_INFO("{}", logWorkflow("Transitioned to Phase 2", nullptr));
    active_ = true;
    refreshClips();
    // The empty check is needed because all_of is true for an empty list, which would widen the
    // window for no clip. With mixed clips, playClip sets the width for each one as it is chosen.
    if (!clips_.empty()) {
        bool allWide = std::all_of(clips_.begin(), clips_.end(), [](auto& c) { return c->isWidescreen(); });
        if (allWide) changeToWidescreen();
    }
    seams_.view->setAcceptsMouseMovedEvents(true);
    // Observing starts before the first clip is selected, so an encoding that finishes from then
    // on is noticed.
    startObserving();
    seams_.view->deselectRow(0);
    if (!clips_.empty()) selectClip(clips_.front());
    // No movie means the first clip had no play file. Its row is released so that a click selects
    // it afresh, while the selected clip itself stays remembered for the encoding-complete
    // handler.
    if (!movie_) seams_.view->deselectRow(0);
    seams_.view->focusClipList();
    seams_.view->paintVideoBackgroundBlack();
    updateUndoRedo();
}

void ReviewController::viewInactive() {
    changeToNormal();
    seams_.view->setAcceptsMouseMovedEvents(false);
    // The clips outlive the screen (back from organise makes a new one): the mark goes.
    if (selectedClip_) selectedClip_->setPlaying(false);
    stopMovie();
    seams_.view->showMovie(nullptr);
    seams_.view->stopPlaybackTimer();
    // Posted even when nothing was playing, so leaving the screen always ends with a pause notice;
    // stopMovie posts one only if playback was on.
    ReviewNotices::postClipDidPause();
    stopObserving();
    // The entries name this screen's clips and act through it: they go with it.
    if (seams_.undoManager) seams_.undoManager->removeAllActions();
    // A completed-encoding block already waiting on the main queue tests this flag and then does
    // nothing.
    active_ = false;
}

void ReviewController::startObserving() {
    std::weak_ptr<ReviewController> weak = weak_from_this();
    observations_.add(Notice::ClipEncodingProgress, [weak](const Notification& n) {
        auto progress = PublishNotices::readClipEncodingProgress(n);
        if (!progress) return;
        // The values are copied out of the notice here, so the block queued for the main thread
        // does not depend on it.
        double fraction = progress->progressPercentage;
        std::optional<ObjectId> clip = progress->encodedClipObjectId;
        // The list and the store belong to the main thread; a retry posts from its own.
        DispatchQueue::main()->async([weak, fraction, clip] {
            if (auto self = weak.lock()) self->clipEncodeProgressChanged(fraction, clip);
        });
    });
    // A clip whose source no player reads (a camera's stream file) plays from its encoded
    // copy: the clip shown while that was being made plays once it is there. A clip whose
    // play file the player refused is not tried again: the coach has been told once.
    observations_.add(Notice::ClipEncodingDidComplete, [weak](const Notification&) {
        DispatchQueue::main()->async([weak] {
            auto self = weak.lock();
            // Judged when the block runs, not when the notice came: the screen may have closed or
            // another clip may be playing by then.
            if (!self || !self->active_ || self->movie_ || self->movieProblem_ || !self->selectedClip_) return;
            if (!validClipFileName(*self->selectedClip_)) return;
            // The row was let go while nothing could play: choosing it again plays it, as a
            // click would.
            auto row = self->seams_.view->selectedRow();
            // When the row is still selected, selecting it again would be no change to report, so
            // the clip is played directly and the split flag, normally set on selection, is set by
            // hand.
            auto position = self->positionOf(self->selectedClip_);
            if (row && position && *row == *position) {
                self->canSplitClip_ = true;
                self->playClip(self->selectedClip_);
            } else if (position) {
                self->seams_.view->selectRow(*position);
            }
        });
    });
    // The token test keeps a second activation from adding another listener; stopObserving needs
    // the token to remove it.
    if (seams_.undoManager && !undoListener_) {
        undoListener_ = seams_.undoManager->addChangeListener([weak] {
            if (auto self = weak.lock()) self->updateUndoRedo();
        });
    }
}

// Can run twice, from viewInactive and then the destructor; the cleared token makes the second
// listener removal a no-op.
void ReviewController::stopObserving() {
    observations_.removeAll();
    if (seams_.undoManager && undoListener_) seams_.undoManager->removeChangeListener(*undoListener_);
    undoListener_.reset();
}

// The movie goes with its queued notices, so its stop is announced here: a clip without a
// play file, or one whose movie fails to open, must not leave the encoder held.
void ReviewController::stopMovie() {
    if (!movie_) return;
    movie_->stop();
    movie_.reset();
    // If stop() has already reported rate 0, the playing flag is down and no second pause notice
    // goes out.
    if (isPlaying_) movieRateChanged(nullptr, 0);
}

// ---- selection and playback

void ReviewController::selectClip(std::shared_ptr<VideoClip> clip) {
    // Only asks the view to select the row; selectedClip_ and playback change when the view
    // reports the selection. Null clips and clips no longer listed are ignored.
    auto position = positionOf(clip);
    if (!position) return;
    seams_.view->selectRow(*position);
}

void ReviewController::tableViewSelectionDidChange() {
    auto row = seams_.view->selectedRow();
    // Losing the selection changes nothing: the last clip stays the selected one and its movie
    // goes on.
    if (!row || *row >= clips_.size()) return;
    seams_.view->redisplayClipList();
    if (selectedClip_) selectedClip_->setPlaying(false);
    selectedClip_ = clips_[*row];
    // The last remaining clip cannot be deleted, so the project is not emptied from here.
    canDeleteClip_ = clips_.size() > 1;
    canSplitClip_ = validClipFileName(*selectedClip_).has_value();
    // Only neighbours cut from the same file can be joined. With clips 1 and 2 from file A and
    // clip 3 from file B, selecting clip 2 enables combining with the previous one but not with
    // the next.
    auto sameFile = [&](size_t other) { return ClipEdits::sameFile(*clips_[other], *selectedClip_); };
    canCombineWithPrevious_ = *row >= 1 && sameFile(*row - 1);
    canCombineWithNext_ = *row + 1 < clips_.size() && sameFile(*row + 1);
    canPlayPrevious_ = *row >= 1;
    canPlayNext_ = *row + 1 < clips_.size();
    changed();
    playClip(selectedClip_);
}

// Replaces whatever is playing with this clip. The old movie and its timer are stopped first,
// which also announces the pause, before a new movie can announce that it plays.
void ReviewController::playClip(std::shared_ptr<VideoClip> clip) {
    if (!clip) return;
    clip->setPlaying(true);
    if (auto row = positionOf(clip)) seams_.view->redisplayRow(*row);
    seams_.view->stopPlaybackTimer();
    stopMovie();
    if (clip->isWidescreen())
        changeToWidescreen();
    else
        changeToNormal();

    // Has to be cleared before opening, because movieRateChanged ignores a positive rate while a
    // problem is set.
    movieProblem_.reset();
    auto path = validClipFileName(*clip);
    if (!path) {
        // No play file is not recorded as a problem, so the encoding-complete handler may still
        // start this clip later.
        movieLoading_ = false;
        seams_.view->showMovie(nullptr);
    } else {
        movieLoading_ = true;
        std::weak_ptr<ReviewController> weak = weak_from_this();
        MovieEvents events;
        events.loadStateChanged = [weak] {
            if (auto self = weak.lock()) self->movieLoadStateChanged(nullptr);
        };
        events.rateChanged = [weak](double rate) {
            if (auto self = weak.lock()) self->movieRateChanged(nullptr, rate);
        };
        auto opened = seams_.player->openMovie(*path, std::move(events));
        movie_ = opened.movie;
        seams_.view->showMovie(movie_);
        seams_.view->startPlaybackTimer();
        // Recording the problem keeps the encoding-complete handler from trying the refused file
        // again.
        if (opened.error) {
            WorkflowNotices::postDisplayError(*opened.error);
            movieProblem_ = kCannotPlayText;
            movieLoading_ = false;
            changed();
            return;
        }
    }
    const ClipSpan marks = clipSpan(*(selectedClip_ ? selectedClip_ : clip));
    markIn_ = marks.start;
    markOut_ = marks.end;
    changed();
}

// Any movie's notice reads this screen's own movie.
void ReviewController::movieLoadStateChanged(const Movie*) {
    if (!movie_) return;
    long state = movie_->loadState();
    // States are ordered, so any state at or beyond playable starts the clip.
    if (state >= Movie::kLoadStatePlayable) {
        movieLoading_ = false;
        if (selectedClip_) {
            // A clip that is only part of its file must be moved to its mark in, or playback would
            // begin at the start of the file.
            if (!selectedClip_->isFullFile()) movie_->setCurrentTime(selectedClip_->markIn());
            selectedClip_->setViewed(true);
        }
        // The coach hears sound only if the preference says audio is published.
        movie_->setMuted(!PreferenceController::publishAudio());
        movie_->play();
        changed();
    } else if (state == Movie::kLoadStateError) {
        movieLoading_ = false;
        movieProblem_ = kCannotPlayText;
        movie_->stop();
        // Either way the view is told once: movieRateChanged calls changed() itself and also posts
        // the pause.
        if (isPlaying_)
            movieRateChanged(nullptr, 0);
        else
            changed();
    }
}

// Turns the movie's rate into the playing flag and the play and pause notices. Zero and negative
// rates both count as paused.
void ReviewController::movieRateChanged(const Movie*, double rate) {
    // A movie that cannot play may still say it does: nothing plays, and Pause stays off.
    if (movieProblem_ && rate > 0) return;
    isPlaying_ = rate > 0;
    changed();
    if (isPlaying_)
        ReviewNotices::postClipDidPlay();
    else
        ReviewNotices::postClipDidPause();
}

void ReviewController::updateTime() {
    // Without a movie the scrubber shows the start.
    double t = movie_ ? movie_->currentTime() : 0.0;
    // An unchanged time ends the tick here, so a movie resting at its mark out is not stopped
    // again and again.
    if (t == currentTime_) return;
    currentTime_ = t;
    seams_.view->currentTimeChanged();
    // Nothing in the movie itself ends a partial clip, so this does. With a mark out of 20
    // seconds, the first tick reading 20 or more stops it; the stop can therefore fall slightly
    // late, by up to one tick.
    if (movie_ && selectedClip_ && !selectedClip_->isFullFile() && t >= selectedClip_->markOut()) movie_->stop();
}

void ReviewController::setCurrentTime(double seconds) {
    if (movie_) movie_->setCurrentTime(seconds);
}

void ReviewController::play() {
    if (movie_) movie_->play();
}

void ReviewController::pause() {
    if (movie_) movie_->stop();
}

void ReviewController::rowHoverChanged(size_t row, bool isMouseOver) {
    // The view's row may be older than the current list, so it is checked against the size.
    if (row < clips_.size()) clips_[row]->setIsMouseOver(isMouseOver);
}

// Searches in a circle, starting after the selected clip and trying that clip last. With five
// clips and index 3 selected the order is 4, 0, 1, 2, 3; without a selection it starts at 0.
void ReviewController::jumpToNext() {
    if (clips_.empty()) return;
    size_t start = 0;
    if (auto position = positionOf(selectedClip_)) start = *position + 1;
    if (start >= clips_.size()) start = 0;
    for (size_t i = 0; i < clips_.size(); ++i) {
        auto& clip = clips_[(start + i) % clips_.size()];
        if (clip->flagged()) {
            selectClip(clip);
            return;
        }
    }
}

// Stops at the first clip, and playNextClip at the last; neither wraps round as jumpToNext does.
void ReviewController::playPreviousClip() {
    auto position = positionOf(selectedClip_);
    if (position && *position >= 1) selectClip(clips_[*position - 1]);
}

void ReviewController::playNextClip() {
    auto position = positionOf(selectedClip_);
    if (position && *position + 1 < clips_.size()) selectClip(clips_[*position + 1]);
}

void ReviewController::clipEncodeProgressChanged(double fraction, std::optional<ObjectId> clip) {
    if (clip) {
        for (size_t i = 0; i < clips_.size(); ++i) {
            if (clips_[i]->objectId() != *clip) continue;
            // The label counts from one: the clip at index 2 shows as "Encoding Clip 3...". An id
            // not in the list leaves the old label, but the progress below still moves.
            seams_.view->setEncodingLabel(fmt::format("Encoding Clip {}...", i + 1));
            break;
        }
    }
    seams_.view->setEncodingProgress(fraction);
}

// ---- flags and layout

void ReviewController::updateFlaggedCountAndAnimate(bool animate) {
    // Reads the flags from this screen's list, so the list must be refreshed and judged before
    // this is called.
    int count = 0;
    for (auto& clip : clips_) count += clip->flagged() ? 1 : 0;
    flaggedClipCount_ = count;
    flaggedClipCountString_ = flaggedClipCountString(count);
    changed();
    if (count < 1)
        removeFlagHelperAndAnimate(animate);
    else
        addFlagHelperAndAnimate(animate);
}

void ReviewController::addFlagHelperAndAnimate(bool animate) {
    if (isFlagHelperVisible_) return;
    // The window grows before the box goes in, and on removal the box goes out before the window
    // shrinks. The visible flag pairs the two, so repeated calls do not add up height.
    seams_.view->resizeWindowContent(0, kFlagHelperHeight, animate);
    seams_.view->setFlagBoxInContainer(true);
    isFlagHelperVisible_ = true;
}

void ReviewController::removeFlagHelperAndAnimate(bool animate) {
    if (!isFlagHelperVisible_) return;
    seams_.view->setFlagBoxInContainer(false);
    seams_.view->resizeWindowContent(0, -kFlagHelperHeight, animate);
    isFlagHelperVisible_ = false;
}

void ReviewController::flagProblemClips() {
    // Unlike the import, which only flags, the review judges again after every edit: a clip
    // whose length no longer stands out loses its flag.
    const auto verdicts = ProblemClips::judge(ProblemClips::lengthsOf(clips_));
    for (size_t i = 0; i < clips_.size() && i < verdicts.size(); ++i) {
        // A clip that was not judged keeps the flag it has.
        if (verdicts[i] == ProblemClips::Verdict::NotJudged) continue;
        clips_[i]->setFlagged(verdicts[i] == ProblemClips::Verdict::StandsOut);
    }
    saveProject();
}

void ReviewController::changeToWidescreen() {
    // The width step is relative, so this guard and the one in changeToNormal keep repeated calls
    // from widening or narrowing the window twice.
    if (isWidescreen_) return;
    seams_.view->setVideoViewFixedWidth(kWidescreenVideoWidth);
    widescreenConstraint_ = true;
    seams_.view->resizeWindowContent(kWidescreenWidthStep, 0, false);
    isWidescreen_ = true;
}

void ReviewController::changeToNormal() {
    if (!isWidescreen_) return;
    if (widescreenConstraint_) seams_.view->setVideoViewFixedWidth(std::nullopt);
    widescreenConstraint_ = false;
    seams_.view->resizeWindowContent(-kWidescreenWidthStep, 0, false);
    isWidescreen_ = false;
}

// ---- editing

void ReviewController::saveProject() {
    if (project_) project_->save();
}

void ReviewController::refreshClips() {
    clips_ = project_ ? project_->clips() : std::vector<std::shared_ptr<VideoClip>>{};
    seams_.view->reloadClipList();
}

bool ReviewController::validateClipsDuration() const {
    if (!project_) return true;
    for (auto& clip : project_->clips())
        if (std::floor(clip->duration()) > kLongestClipSeconds) return false;
    return true;
}

// Moves on only by posting the notice; a single overlong clip stops it and leaves the review as it
// is.
void ReviewController::goNext() {
    if (!validateClipsDuration()) {
        seams_.alerts->runAlert(clipTooLongAlert(), [](int) {});
        return;
    }
    WorkflowNotices::postProjectNotice(Notice::ReviewDidComplete, project_);
}

void ReviewController::cancel() {
    std::weak_ptr<ReviewController> weak = weak_from_this();
    seams_.alerts->runAlert(cancelAlert(), [weak](int button) {
        auto self = weak.lock();
        // Any answer other than 1 cancels the project.
        if (!self || button == 1) return;
        WorkflowNotices::postProjectNotice(Notice::ProjectDidCancel, self->project_);
    });
}

void ReviewController::splitClipAtPlaybackPosition() {
    double t = movie_ ? movie_->currentTime() : 0.0;
    if (selectedClip_) splitClip(selectedClip_, t);
}

std::shared_ptr<VideoClip> ReviewController::splitClip(std::shared_ptr<VideoClip> clip, double t) {
    // Gives null when no project is set.
    return edits_ ? edits_->split(clip, t) : nullptr;
}

void ReviewController::combineWithPreviousClip() {
    if (edits_) edits_->combineWithPrevious(selectedClip_);
}

void ReviewController::combineWithNextClip() {
    if (edits_) edits_->combineWithNext(selectedClip_);
}

void ReviewController::deleteSelectedClip() {
    if (edits_ && selectedClip_) edits_->remove(selectedClip_);
}

// The order matters: the list is reloaded first, because judging and counting both read it, and
// judging comes before counting so that the count shows the new flags. Changes other than a
// reshaping leave the flags alone.
void ReviewController::clipsDidChange(Change change) {
    refreshClips();
    if (change == Change::Reshaped) flagProblemClips();
    updateFlaggedCountAndAnimate(true);
}

// Finds the clip only in the reloaded list, so clipsDidChange has to come first; a clip not listed
// is ignored.
void ReviewController::showClipAfterEdit(const std::shared_ptr<VideoClip>& clip) { selectClip(clip); }

void ReviewController::recordEdit(const std::string& actionName, Turn undo, Turn redo) {
    // Without an undo manager the edit stands but cannot be taken back.
    if (seams_.undoManager) seams_.undoManager->registerRefusableUndo(actionName, std::move(undo), std::move(redo));
}

// ---- undo and redo

void ReviewController::undo() { undoOrRedo(true); }

void ReviewController::redo() { undoOrRedo(false); }

// The buttons stay off for a moment after each turn; the actions test the history only.
void ReviewController::undoOrRedo(bool undoing) {
    auto* um = seams_.undoManager;
    if (!um || um->isUndoing() || um->isRedoing() || !(undoing ? um->canUndo() : um->canRedo())) return;
    // Locked before the turn, so that a change notice sent during it already finds the buttons
    // off.
    undoManagerLocked_ = true;
    if (undoing)
        um->undo();
    else
        um->redo();
    std::weak_ptr<ReviewController> weak = weak_from_this();
    dispatchAfterDelay(
        DispatchQueue::main(),
        [weak] {
            if (auto self = weak.lock()) {
                self->undoManagerLocked_ = false;
                self->updateUndoRedo();
            }
        },
        kUndoLockSeconds);
    // Refreshes once more after the turn, since an update made while it ran would have seen the
    // manager still undoing or redoing.
    updateUndoRedo();
}

void ReviewController::updateUndoRedo() {
    auto* um = seams_.undoManager;
    canUndo_ = um && um->canUndo() && !um->isUndoing() && !undoManagerLocked_;
    canRedo_ = um && um->canRedo() && !um->isRedoing() && !undoManagerLocked_;
    changed();
}

}  // namespace korvel
