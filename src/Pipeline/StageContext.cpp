/*
 * Gives typed access to a stage's dictionary, which the view and the context point to but do not
 * own, so it must outlive them. Getters look up a key and convert the value, returning nothing
 * when it does not fit; setters write straight into the same dictionary, so a getter sees the
 * change at once. Object ids and numbered file keys get extra checks, shared by the methods that
 * list, read and remove file entries.
 */
#include "Pipeline/StageContext.h"

#include <cstring>

#include <fmt/format.h>

namespace korvel {

namespace {

// Keeps the order of the ids, which matters for the sorted files. An empty list is stored as an
// empty array, not as an absent key.
Value idArray(const std::vector<ObjectId>& ids) {
    Array values;
    values.reserve(ids.size());
    for (ObjectId id : ids) values.emplace_back(id);
    return values;
}

}  // namespace

std::optional<ObjectId> StageContextView::objectId(const char* key) const {
    const Value* v = dict_->find(key);
    if (!v) return std::nullopt;
    auto id = v->asInt();
    // Valid ids are positive, so 0 or a negative number reads the same as an absent key.
    if (!id || *id <= 0) return std::nullopt;
    return ObjectId(*id);
}

std::optional<std::vector<ObjectId>> StageContextView::objectIds(const char* key) const {
    const Value* v = dict_->find(key);
    // A value that is not an array gives nothing, while an empty array gives an empty list;
    // callers can tell the two apart.
    if (!v || !v->asArray()) return std::nullopt;
    std::vector<ObjectId> ids;
    // An entry of another type is skipped, so the result can be shorter than the stored array.
    for (const auto& entry : *v->asArray())
        if (auto id = entry.asInt()) ids.push_back(ObjectId(*id));
    return ids;
}

std::optional<int64_t> StageContextView::titleNumber() const { return (*dict_)[StageKey::titleNumber].asInt(); }
std::optional<std::string> StageContextView::drivePath() const { return (*dict_)[StageKey::drivePath].asString(); }
std::optional<ObjectId> StageContextView::project() const { return objectId(StageKey::project); }
std::optional<int64_t> StageContextView::fileNum() const { return (*dict_)[StageKey::fileNum].asInt(); }
std::optional<double> StageContextView::aspectRatio() const { return (*dict_)[StageKey::aspectRatio].asDouble(); }
std::optional<double> StageContextView::progressShare() const { return (*dict_)[StageKey::progressShare].asDouble(); }
std::optional<std::string> StageContextView::videoPath() const { return (*dict_)[StageKey::videoPath].asString(); }
std::optional<ObjectId> StageContextView::video() const { return objectId(StageKey::video); }
std::optional<std::string> StageContextView::destDirectory() const {
    return (*dict_)[StageKey::destDirectory].asString();
}
std::optional<std::vector<ObjectId>> StageContextView::clips() const { return objectIds(StageKey::clips); }
std::optional<std::vector<ObjectId>> StageContextView::sortedFiles() const { return objectIds(StageKey::sortedFiles); }
// Tests for the key alone, so even a stored false would count as cancelled.
bool StageContextView::isCancelled() const { return dict_->containsKey(StageKey::isCancelled); }
std::optional<std::string> StageContextView::progressFile() const {
    return (*dict_)[StageKey::progressFile].asString();
}
std::optional<int64_t> StageContextView::progressSize() const { return (*dict_)[StageKey::progressSize].asInt(); }
std::optional<double> StageContextView::videoDuration() const { return (*dict_)[StageKey::videoDuration].asDouble(); }

bool StageContextView::isFileKey(const std::string& key) {
    const size_t prefix = std::strlen(StageKey::filePrefix);
    // The bare prefix is refused, as at least one digit must follow it.
    if (key.size() <= prefix || key.compare(0, prefix, StageKey::filePrefix) != 0) return false;
    // The digit test keeps other keys with the same prefix out: "file12" passes, but "fileNum"
    // stops at the "N".
    for (size_t i = prefix; i < key.size(); ++i)
        if (key[i] < '0' || key[i] > '9') return false;
    return true;
}

// For 3 this gives "file3". The number must not be negative, because isFileKey refuses the minus
// sign and the entry would not be found again.
std::string StageContextView::fileKey(int64_t fileNum) { return fmt::format("{}{}", StageKey::filePrefix, fileNum); }

std::vector<std::string> StageContextView::fileKeys() const {
    std::vector<std::string> keys;
    // Keys whose value is not a valid object id are left out. The result holds copies, so a caller
    // can remove entries while walking through it, as the sort does.
    for (const auto& entry : *dict_)
        if (isFileKey(entry.first) && objectId(entry.first.c_str())) keys.push_back(entry.first);
    return keys;
}

std::optional<ObjectId> StageContextView::fileEntry(const std::string& key) const {
    // Refuses other keys, so an id stored under "video" or "project" cannot be read as a file
    // entry.
    if (!isFileKey(key)) return std::nullopt;
    return objectId(key.c_str());
}

StageContext& StageContext::setTitleNumber(int64_t titleNumber) {
    dict_->set(StageKey::titleNumber, titleNumber);
    return *this;
}

StageContext& StageContext::setDrivePath(const std::string& drivePath) {
    dict_->set(StageKey::drivePath, drivePath);
    return *this;
}

StageContext& StageContext::setProject(ObjectId project) {
    dict_->set(StageKey::project, project);
    return *this;
}

StageContext& StageContext::setFileNum(int64_t fileNum) {
    dict_->set(StageKey::fileNum, fileNum);
    return *this;
}

StageContext& StageContext::setAspectRatio(double aspectRatio) {
    dict_->set(StageKey::aspectRatio, aspectRatio);
    return *this;
}

StageContext& StageContext::setProgressShare(double progressShare) {
    dict_->set(StageKey::progressShare, progressShare);
    return *this;
}

StageContext& StageContext::setVideoPath(const std::string& videoPath) {
    dict_->set(StageKey::videoPath, videoPath);
    return *this;
}

StageContext& StageContext::setVideo(ObjectId video) {
    dict_->set(StageKey::video, video);
    return *this;
}

StageContext& StageContext::setDestDirectory(const std::string& destDirectory) {
    dict_->set(StageKey::destDirectory, destDirectory);
    return *this;
}

StageContext& StageContext::setClips(const std::vector<ObjectId>& clips) {
    // Replaces the whole list under the key; it does not add to an earlier one.
    dict_->set(StageKey::clips, idArray(clips));
    return *this;
}

StageContext& StageContext::setSortedFiles(const std::vector<ObjectId>& files) {
    dict_->set(StageKey::sortedFiles, idArray(files));
    return *this;
}

StageContext& StageContext::setCancelled() {
    // The mark has no matching remove method here, and isCancelled looks only for its presence.
    dict_->set(StageKey::isCancelled, true);
    return *this;
}

StageContext& StageContext::setProgressFile(const std::string& progressFile) {
    dict_->set(StageKey::progressFile, progressFile);
    return *this;
}

StageContext& StageContext::setProgressSize(uint64_t progressSize) {
    dict_->set(StageKey::progressSize, progressSize);
    return *this;
}

StageContext& StageContext::setVideoDuration(double seconds) {
    dict_->set(StageKey::videoDuration, seconds);
    return *this;
}

StageContext& StageContext::setFileEntry(int64_t fileNum, ObjectId videoFile) {
    // Builds the key with fileKey, so the entry is one that fileKeys can find. A second file with
    // the same number replaces the first.
    dict_->set(fileKey(fileNum), videoFile);
    return *this;
}

void StageContext::removeTitleNumber() { dict_->remove(StageKey::titleNumber); }
void StageContext::removeDrivePath() { dict_->remove(StageKey::drivePath); }
void StageContext::removeFileNum() { dict_->remove(StageKey::fileNum); }
void StageContext::removeProgressShare() { dict_->remove(StageKey::progressShare); }
void StageContext::removeVideoPath() { dict_->remove(StageKey::videoPath); }
void StageContext::removeVideo() { dict_->remove(StageKey::video); }
void StageContext::removeFileEntry(const std::string& key) {
    // The check limits this to numbered entries: passing "fileNum" leaves the dictionary as it
    // was.
    if (isFileKey(key)) dict_->remove(key);
}

}  // namespace korvel
