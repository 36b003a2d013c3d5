#pragma once
// The coach's edits of a project's clips, with their undo and redo: split a clip at a time,
// combine two neighbouring clips of one file, delete a clip (and put it back). Each edit
// keeps the project's edit counters (net: an undo takes its edit back off), saves, tells the
// publish side which clips changed (ClipWasEdited, ClipWasDeleted, ClipDidBecomeReady, a new
// piece prepared for encoding) and hands its undo and redo to a history.
//
// Guarantees:
// - An entry names clips by object id. An undo of a combine and a redo of a split make a new
//   piece in place of an earlier one; every entry that named the earlier piece then reaches
//   the new one.
// - A turn (an undo or a redo) first checks that the clips it names are where the entry left
//   them, with the same spans. When they are not (an edit made around the history, a clip gone
//   from the store), the turn is refused as a whole: nothing changes, it posts nothing, and
//   it returns false, so the history drops the entry.
// - After every edit and turn, no two clips of one file overlap and each lies inside its span
//   of the file as the edits left it.
//
// Thread-safety: made, used and destroyed on the main thread, where the project's context
// works. The history and the observer must outlive the ClipEdits (the owner destroys it
// first); the turns handed to the history hold a weak reference, so a turn of a ClipEdits
// that is gone refuses.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Data/ClipSpan.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"

namespace korvel {

// Where the edits keep their undo and redo. The shell adapts the window's undo history; the
// tests keep two plain stacks.
class ClipEditHistory {
public:
    // One direction of an entry: true when done, false when refused (nothing changed).
    using Turn = std::function<bool()>;
    virtual ~ClipEditHistory() = default;
    // An edit was made: undo reverses it, redo makes it again; both may run many times,
    // alternately, undo first.
    virtual void recordEdit(const std::string& actionName, Turn undo, Turn redo) = 0;
};

// What the screen showing the clips hears of each edit and turn.
class ClipEditsObserver {
public:
    enum class Change {
        Reshaped,  // a split, a combine or a clip put back: the problem-clip rule runs again
        Deleted,   // a clip was deleted: the flags stay
    };
    virtual ~ClipEditsObserver() = default;
    // The project's clips changed; called before the edit saves and posts its notices.
    virtual void clipsDidChange(Change change) = 0;
    // The edit is done: the clip to select and play.
    virtual void showClipAfterEdit(const std::shared_ptr<VideoClip>& clip) = 0;
};

class ClipEdits : public std::enable_shared_from_this<ClipEdits> {
public:
    static constexpr const char* kSplitActionName = "Split Clip";
    static constexpr const char* kCombineWithPreviousActionName = "Combine With Previous Clip";
    static constexpr const char* kCombineWithNextActionName = "Combine With Next Clip";
    static constexpr const char* kDeleteActionName = "Remove Clip";

    // history and observer may be null (no history kept, nobody told).
    ClipEdits(std::shared_ptr<Project> project, ClipEditHistory* history, ClipEditsObserver* observer);
    ClipEdits(const ClipEdits&) = delete;
    ClipEdits& operator=(const ClipEdits&) = delete;

    const std::shared_ptr<Project>& project() const { return project_; }

    // Splits the project's clip at t seconds into its file: it ends at t and a new piece
    // starts one frame later (ClipSpan.h). None, with nothing changed, when the clip is not in
    // the project, its file has no frame rate or a piece would be shorter than a frame.
    std::shared_ptr<VideoClip> split(const std::shared_ptr<VideoClip>& clip, double t);
    // Combines the clip with the one before or after it in the project, when both are of one
    // file and apart; false, with nothing changed, otherwise. Its undo brings the second back
    // as a new clip over the span it had (prepared for publishing again).
    bool combineWithPrevious(const std::shared_ptr<VideoClip>& clip);
    bool combineWithNext(const std::shared_ptr<VideoClip>& clip);
    // Takes the clip out of the project (the record stays in the store for the undo); false
    // when it is not in the project or is its last clip.
    bool remove(const std::shared_ptr<VideoClip>& clip);

    // The two clips are of one file record.
    static bool sameFile(const VideoClip& a, const VideoClip& b);

private:
    struct Join;
    struct Removal;

    std::optional<size_t> positionOf(ObjectId id) const;
    std::shared_ptr<VideoClip> clipAt(std::optional<size_t> position) const;
    ObjectId resolve(ObjectId id) const;
    bool combine(size_t firstPosition, const std::string& actionName);
    // The two halves of a split or a combine, run by the coach's edits and by the turns.
    std::shared_ptr<VideoClip> part(Join& join, bool undoing);
    bool join(Join& join, bool undoing);
    bool removeAt(Removal& removal);
    bool insert(Removal& removal);
    void record(const std::string& actionName, std::function<bool(ClipEdits&)> undo,
                std::function<bool(ClipEdits&)> redo);
    void finish(ClipEditsObserver::Change change);

    std::shared_ptr<Project> project_;
    ClipEditHistory* history_;
    ClipEditsObserver* observer_;
    // A piece an undo or a redo made, by the id of the piece it stands for.
    std::map<ObjectId, ObjectId> successors_;
};

}  // namespace korvel
