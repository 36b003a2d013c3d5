#include "Workflow/ClipEdits.h"

#include <algorithm>
#include <chrono>

#include "Data/DataModelNotices.h"
#include "Data/KorvelManagedObjectContext.h"
#include "Data/VideoFile.h"
#include "Pipeline/ImportNotices.h"
#include "Pipeline/PrepareToEncodeStage.h"

namespace korvel {

// A split and a combine are the two ways between one pair of states: apart (the first clip
// over head, the second right after it over tail) and joined (the first clip over joined).
// The second is named by the id of the piece first seen there.
struct ClipEdits::Join {
    ObjectId first = 0;
    ObjectId second = 0;
    ClipSpan head, tail, joined;
    // The clips' kinds in each state, once seen: a turn gives them back (a trim to the whole
    // file makes a clip of the whole-file kind, and the trim back would keep it).
    std::optional<int16_t> headType, tailType, joinedType;
};

// A deleted clip and the position it had.
struct ClipEdits::Removal {
    ObjectId clip = 0;
    size_t index = 0;
    ClipSpan span;
};

ClipEdits::ClipEdits(std::shared_ptr<Project> project, ClipEditHistory* history, ClipEditsObserver* observer)
    : project_(std::move(project)), history_(history), observer_(observer) {}

bool ClipEdits::sameFile(const VideoClip& a, const VideoClip& b) {
    auto fa = a.file(), fb = b.file();
    return fa && fb && fa->objectId() == fb->objectId();
}

ObjectId ClipEdits::resolve(ObjectId id) const {
    for (auto it = successors_.find(id); it != successors_.end(); it = successors_.find(id)) id = it->second;
    return id;
}

std::optional<size_t> ClipEdits::positionOf(ObjectId id) const {
    if (!project_) return std::nullopt;
    auto clips = project_->clips();
    for (size_t i = 0; i < clips.size(); ++i)
        if (clips[i]->objectId() == id) return i;
    return std::nullopt;
}

std::shared_ptr<VideoClip> ClipEdits::clipAt(std::optional<size_t> position) const {
    if (!project_ || !position) return nullptr;
    auto clips = project_->clips();
    return *position < clips.size() ? clips[*position] : nullptr;
}

void ClipEdits::record(const std::string& actionName, std::function<bool(ClipEdits&)> undo,
                       std::function<bool(ClipEdits&)> redo) {
    if (!history_) return;
    std::weak_ptr<ClipEdits> weak = weak_from_this();
    auto turn = [weak](std::function<bool(ClipEdits&)> apply) {
        return [weak, apply = std::move(apply)] {
            auto self = weak.lock();
            return self && apply(*self);
        };
    };
    history_->recordEdit(actionName, turn(std::move(undo)), turn(std::move(redo)));
}

void ClipEdits::finish(ClipEditsObserver::Change change) {
    if (observer_) observer_->clipsDidChange(change);
    project_->save();
}

// ---- split and combine

std::shared_ptr<VideoClip> ClipEdits::split(const std::shared_ptr<VideoClip>& clip, double t) {
    if (!clip || !project_) return nullptr;
    auto position = positionOf(clip->objectId());
    auto file = clip->file();
    if (!position || !file) return nullptr;
    auto frame = frameLength(*file);
    if (!frame) return nullptr;
    const ClipSpan span = clipSpan(*clip);
    auto pieces = splitPieces(span, *frame, t);
    if (!pieces) return nullptr;
    auto entry = std::make_shared<Join>(Join{clip->objectId(), 0, pieces->first, pieces->second, span});
    auto piece = part(*entry, false);
    if (!piece) return nullptr;
    record(
        kSplitActionName, [entry](ClipEdits& edits) { return edits.join(*entry, true); },
        [entry](ClipEdits& edits) { return edits.part(*entry, false) != nullptr; });
    return piece;
}

bool ClipEdits::combineWithPrevious(const std::shared_ptr<VideoClip>& clip) {
    auto position = clip ? positionOf(clip->objectId()) : std::nullopt;
    if (!position || *position < 1) return false;
    return combine(*position - 1, kCombineWithPreviousActionName);
}

bool ClipEdits::combineWithNext(const std::shared_ptr<VideoClip>& clip) {
    auto position = clip ? positionOf(clip->objectId()) : std::nullopt;
    if (!position) return false;
    return combine(*position, kCombineWithNextActionName);
}

bool ClipEdits::combine(size_t firstPosition, const std::string& actionName) {
    auto first = clipAt(firstPosition);
    auto second = clipAt(firstPosition + 1);
    if (!first || !second || !sameFile(*first, *second)) return false;
    const ClipSpan head = clipSpan(*first), tail = clipSpan(*second);
    if (!(head.end <= tail.start)) return false;
    auto entry =
        std::make_shared<Join>(Join{first->objectId(), second->objectId(), head, tail, {head.start, tail.end}});
    if (!join(*entry, false)) return false;
    record(
        actionName, [entry](ClipEdits& edits) { return edits.part(*entry, true) != nullptr; },
        [entry](ClipEdits& edits) { return edits.join(*entry, false); });
    return true;
}

// From joined to apart: the first clip ends at head's end and a new piece covers tail. An undo of a combine counts the combine off, anything else counts a split.
std::shared_ptr<VideoClip> ClipEdits::part(Join& entry, bool undoing) {
    const ObjectId firstId = resolve(entry.first);
    auto position = positionOf(firstId);
    auto clip = clipAt(position);
    if (!clip) return nullptr;
    auto file = clip->file();
    auto context = project_->managedObjectContext();
    if (!file || !context || clipSpan(*clip) != entry.joined) return nullptr;
    // The second piece comes back over the span it had: one frame after the cut for a split,
    // where the second clip began for a combine. Starting it one frame after the first clip's
    // end instead would bring back footage the coach had deleted between the two.
    const ClipSpan tail = entry.tail;

    auto piece = VideoClip::create(std::static_pointer_cast<KorvelManagedObjectContext>(context));
    piece->setFile(file);
    piece->setMarkIn(tail.start);
    piece->setMarkOut(tail.end);
    piece->setSourceType(entry.tailType.value_or(clip->sourceType()));
    entry.joinedType = clip->sourceType();
    if (auto recorded = file->recordingDate())
        piece->setRecordingDate(*recorded +
                                std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(tail.start)));
    // A whole-file clip starts at the file's start, whatever its mark held.
    if (clip->isFullFile()) clip->setMarkIn(entry.joined.start);
    clip->trimEndToTime(entry.head.end);
    if (entry.headType) clip->setSourceType(*entry.headType);
    entry.headType = clip->sourceType();
    entry.tailType = piece->sourceType();
    project_->insertObjectInClipsAtIndex(piece, *position + 1);
    PrepareToEncodeStage::prepareClip(piece);
    if (entry.second != 0) successors_[resolve(entry.second)] = piece->objectId();
    entry.second = piece->objectId();

    if (undoing)
        project_->setCombinedClipCount(int16_t(project_->combinedClipCount() - 1));
    else
        project_->setSplitClipCount(int16_t(project_->splitClipCount() + 1));
    finish(ClipEditsObserver::Change::Reshaped);
    DataModelNotices::post(DataModelNotices::ClipWasEdited{clip->objectId()});
    ImportNotices::post(ImportNotices::ClipDidBecomeReady{piece->objectId()});
    if (observer_) observer_->showClipAfterEdit(piece);
    return piece;
}

// From apart to joined: the first clip takes the second's end and the second leaves the
// project (its record stays in the store). An undo of a split counts the split off, anything
// else counts a combine.
bool ClipEdits::join(Join& entry, bool undoing) {
    auto position = positionOf(resolve(entry.first));
    auto first = clipAt(position);
    auto second = position ? clipAt(*position + 1) : nullptr;
    if (!first || !second || second->objectId() != resolve(entry.second)) return false;
    if (!sameFile(*first, *second) || clipSpan(*first) != entry.head || clipSpan(*second) != entry.tail) return false;

    entry.headType = first->sourceType();
    entry.tailType = second->sourceType();
    first->trimEndToTime(entry.joined.end);
    if (entry.joinedType) first->setSourceType(*entry.joinedType);
    entry.joinedType = first->sourceType();
    project_->removeClipsObject(second);
    if (undoing)
        project_->setSplitClipCount(int16_t(project_->splitClipCount() - 1));
    else
        project_->setCombinedClipCount(int16_t(project_->combinedClipCount() + 1));
    finish(ClipEditsObserver::Change::Reshaped);
    DataModelNotices::post(DataModelNotices::ClipWasEdited{first->objectId()});
    DataModelNotices::post(DataModelNotices::ClipWasDeleted{second->objectId()});
    if (observer_) observer_->showClipAfterEdit(first);
    return true;
}

// ---- delete and put back

bool ClipEdits::remove(const std::shared_ptr<VideoClip>& clip) {
    if (!clip || !project_) return false;
    auto entry = std::make_shared<Removal>(Removal{clip->objectId(), 0, clipSpan(*clip)});
    if (!removeAt(*entry)) return false;
    record(
        kDeleteActionName, [entry](ClipEdits& edits) { return edits.insert(*entry); },
        [entry](ClipEdits& edits) { return edits.removeAt(*entry); });
    return true;
}

bool ClipEdits::removeAt(Removal& entry) {
    entry.clip = resolve(entry.clip);
    auto position = positionOf(entry.clip);
    auto clip = clipAt(position);
    if (!clip || project_->clipCount() <= 1 || clipSpan(*clip) != entry.span) return false;
    entry.index = *position;
    project_->setDeletedClipCount(int16_t(project_->deletedClipCount() + 1));
    clip->deleteClip();
    project_->save();
    if (observer_) observer_->clipsDidChange(ClipEditsObserver::Change::Deleted);
    auto clips = project_->clips();
    if (observer_ && !clips.empty()) observer_->showClipAfterEdit(clips[std::min(entry.index, clips.size() - 1)]);
    return true;
}

// The same record goes back to its position, when nothing of its file has taken its place.
bool ClipEdits::insert(Removal& entry) {
    auto context = project_->managedObjectContext();
    auto clip = context ? VideoClip::existingObjectWithId(entry.clip, context) : nullptr;
    if (!clip || clip->project() || positionOf(entry.clip) || entry.index > project_->clipCount()) return false;
    if (clipSpan(*clip) != entry.span) return false;
    for (auto& other : project_->clips())
        if (sameFile(*other, *clip) && clipSpan(*other).overlaps(entry.span)) return false;

    project_->setDeletedClipCount(int16_t(project_->deletedClipCount() - 1));
    project_->insertObjectInClipsAtIndex(clip, entry.index);
    finish(ClipEditsObserver::Change::Reshaped);
    ImportNotices::post(ImportNotices::ClipDidBecomeReady{clip->objectId()});
    if (observer_) observer_->showClipAfterEdit(clip);
    return true;
}

}  // namespace korvel
