/*
 * Loads the files named by the context's file keys, decides whether their dates can be relied on
 * for ordering, sorts them and saves. Only then are the file keys replaced by one ordered list of
 * ids.
 */
#include "Pipeline/SortStage.h"

#include <algorithm>

#include "Data/VideoFile.h"
#include "Utils/HexCompare.h"

namespace korvel {

namespace {

using FilePtr = std::shared_ptr<VideoFile>;

bool nameBefore(const FilePtr& a, const FilePtr& b) {
    return HexCompare::compareHexFilename(a->fullName().value_or(""), b->fullName().value_or("")) == OrderedAscending;
}

// Files without a recording date come first.
bool dateBefore(const FilePtr& a, const FilePtr& b) {
    auto da = a->recordingDate(), db = b->recordingDate();
    // A missing date sorts before a present one, and two missing dates count as equal, which
    // leaves the choice to the name.
    if (!da || !db) return !da && db;
    return *da < *db;
}

}  // namespace

void SortStage::performStageWithContext(const KorvelContextPtr& context) {
    StageContext entries = stageContext();
    const std::vector<std::string> keys = entries.fileKeys();
    std::vector<FilePtr> files;
    for (const auto& key : keys)
        if (auto id = entries.fileEntry(key))
            if (auto file = VideoFile::existingObjectWithId(*id, context)) files.push_back(file);

    const bool allFileDates = std::all_of(files.begin(), files.end(), [](auto& f) { return f->usedFileDate(); });
    if (allFileDates) {
        auto byDate = files, byName = files;
        std::stable_sort(byDate.begin(), byDate.end(), dateBefore);
        std::stable_sort(byName.begin(), byName.end(), nameBefore);
        // Compares the two orders file by file. Dates giving B, A against names giving A, B are
        // cleared, so the sort below falls through to the names.
        if (byDate != byName)
            for (auto& f : files) f->setRecordingDate(std::nullopt);
    }
    std::stable_sort(files.begin(), files.end(), [](const FilePtr& a, const FilePtr& b) {
        if (dateBefore(a, b)) return true;
        if (dateBefore(b, a)) return false;
        return nameBefore(a, b);
    });
    if (!saveOrFail(context)) return;

    // Removes the keys of files that could not be loaded as well, so none of the listed entries
    // stays behind.
    for (const auto& key : keys) entries.removeFileEntry(key);
    std::vector<ObjectId> sorted;
    for (auto& f : files) sorted.push_back(f->objectId());
    entries.setSortedFiles(sorted);
}

}  // namespace korvel
