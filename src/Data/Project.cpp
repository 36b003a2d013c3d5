/*
 * Edits the project's clip list, removes its folder and writes two one-line summaries for the log.
 * The clip methods all work on one ordered relationship through the ManagedObject key functions,
 * so this class keeps no list of its own. Both summaries walk from the clips to their encoded
 * videos and count each video once by object id. None of these methods calls save(), which is left
 * to the caller.
 */
#include "Data/Project.h"

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "Data/EncodedVideo.h"
#include "Data/PublishSettings.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Utils/ApplicationHelper.h"

namespace korvel {

KORVEL_TO_MANY_IMPL(Project, VideoFile, files, Files)
KORVEL_TO_ONE_IMPL(Project, PublishSettings, publishSettings, PublishSettings)

std::vector<std::shared_ptr<VideoClip>> Project::clips() const { return relatedMany<VideoClip>("clips"); }

void Project::setClips(const std::vector<std::shared_ptr<VideoClip>>& clips) {
    setObjectsForKey("clips", upcast(clips));
}

void Project::insertObjectInClipsAtIndex(const std::shared_ptr<VideoClip>& clip, size_t index) {
    insertObjectForKey("clips", clip, index);
}

void Project::removeClipsObject(const std::shared_ptr<VideoClip>& clip) { removeObjectForKey("clips", clip); }

void Project::addClips(const std::vector<std::shared_ptr<VideoClip>>& clips) {
    // Works on a copy of the list and writes it back in one assignment: with A, B stored, adding
    // B, C gives A, B, C.
    auto all = objectsForKey("clips");
    all.insert(all.end(), clips.begin(), clips.end());
    setObjectsForKey("clips", all);  // duplicates keep their first place
}

// Only the folder goes; the project object and its related objects are not deleted from the
// context here.
void Project::deleteProject() {
    auto dir = directory();
    if (!dir || dir->empty()) return;
    // Refusals (a folder outside the application folder, a symbolic link) are logged there.
    ApplicationHelper::removeInsideApplicationFolder(std::filesystem::path(*dir));
}

// Takes the raw stored number, so 0, the default of a new project, reads "Unknown".
std::string Project::videoSourceTypeDescription(int16_t type) {
    switch (type) {
    case VideoSourceDVD: return "DVD";
    case VideoSourceFiles: return "Files";
    case VideoSourceHDDCamera: return "HDD Camera";
    case VideoSourceExternalHD: return "External HD";
    default: return "Unknown";
    }
}

std::string Project::videoSourceTypeDescription() const { return videoSourceTypeDescription(videoSourceType()); }

namespace {
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (auto& p : parts) {
        if (!out.empty()) out += ",";
        out += p;
    }
    return out;
}

// The set decides and the list keeps first-seen order. Comparison is exact, so "MP4" and "mp4" are
// both kept.
void addDistinct(std::vector<std::string>& list, std::set<std::string>& seen, std::string value) {
    if (seen.insert(value).second) list.push_back(std::move(value));
}
}  // namespace

std::string Project::summaryForLog() const {
    auto allClips = clips();
    double total = 0;
    std::set<ObjectId> counted;
    std::vector<std::string> types, sizes;
    std::set<std::string> seenTypes, seenSizes;
    for (auto& clip : allClips) {
        // The length is added per encoded video: a 10-second clip adds 20 with two of them and
        // nothing with none.
        for (auto& video : clip->encodedVideos())
            if (counted.insert(video->objectId()).second) total += clip->duration();
        auto file = clip->file();
        // A clip without a file still counts in the duration and in the final clip count.
        if (!file) continue;
        auto ext = std::filesystem::path(file->fullName().value_or("")).extension().string();
        if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
        addDistinct(types, seenTypes, ext);
        addDistinct(sizes, seenSizes, fmt::format("{}x{}", file->width(), file->height()));
    }
    return fmt::format(
        "VideoSourceType={},TotalVideoDurationSeconds={:.2f},FileTypes=[{}],Resolutions=[{}],InitialClipCount={},"
        "FinalClipCount={},SplitClips={},CombinedClips={},DeletedClips={}",
        videoSourceTypeDescription(), total, join(types), join(sizes), initialClipCount(), allClips.size(),
        splitClipCount(), combinedClipCount(), deletedClipCount());
}

// The average speed is bytes / 1024 * 8 / seconds: 1,048,576 bytes in 8 seconds give 1024 Kbps.
std::string Project::uploadSummaryForLog() const {
    double bytes = 0;
    std::set<ObjectId> counted;
    for (auto& clip : clips())
        for (auto& video : clip->encodedVideos())
            if (counted.insert(video->objectId()).second) bytes += double(video->fileSize());
    // No upload time yet: no speed rather than an infinite one.
    double speed = uploadingTime() > 0 ? bytes / 1024.0 * 8.0 / uploadingTime() : 0.0;
    return fmt::format(
        "PrepTimeSeconds={:.2f},EncodeTimeSeconds={:.2f},UploadTimeSeconds={:.2f},AverageUploadSpeedKbps={:.0f}",
        preparingTime(), encodingTime(), uploadingTime(), speed);
}

}  // namespace korvel
