#pragma once
// One import-to-publish session: its phase, its source, its folder, its clips and files,
// and where it is published.
#include <optional>
#include <string>
#include <vector>

#include "Data/ManagedObjectHelper.h"

namespace korvel {

class VideoClip;
class VideoFile;
class PublishSettings;

// Project.progressState
enum ProjectProgressState : int16_t {
    ProjectProgressImporting = 0,
    ProjectProgressImported = 1,
    ProjectProgressReviewed = 2,
    ProjectProgressOrganized = 3,
    ProjectProgressPublished = 4,
};

// Project.videoSourceType
enum VideoSourceType : int16_t {
    VideoSourceDVD = 1,
    VideoSourceFiles = 2,
    VideoSourceHDDCamera = 3,
    VideoSourceExternalHD = 4,
};

class Project : public ManagedObjectHelper<Project> {
public:
    static constexpr const char* kEntityName = "Project";

    KORVEL_INT_ATTRIBUTE(int16_t, progressState, ProgressState)
    KORVEL_INT_ATTRIBUTE(int16_t, videoSourceType, VideoSourceType)
    KORVEL_STRING_ATTRIBUTE(directory, Directory)
    KORVEL_STRING_ATTRIBUTE(sessionId, SessionId)
    KORVEL_INT_ATTRIBUTE(int16_t, initialClipCount, InitialClipCount)
    KORVEL_INT_ATTRIBUTE(int16_t, splitClipCount, SplitClipCount)
    KORVEL_INT_ATTRIBUTE(int16_t, combinedClipCount, CombinedClipCount)
    KORVEL_INT_ATTRIBUTE(int16_t, deletedClipCount, DeletedClipCount)
    KORVEL_DOUBLE_ATTRIBUTE(preparingTime, PreparingTime)
    KORVEL_DOUBLE_ATTRIBUTE(encodingTime, EncodingTime)
    KORVEL_DOUBLE_ATTRIBUTE(uploadingTime, UploadingTime)
    KORVEL_DATE_ATTRIBUTE(publishStartDate, PublishStartDate)
    KORVEL_DATE_ATTRIBUTE(publishEndDate, PublishEndDate)

    // The clips in their review and publish order.
    std::vector<std::shared_ptr<VideoClip>> clips() const;
    void setClips(const std::vector<std::shared_ptr<VideoClip>>& clips);
    size_t clipCount() const { return countForKey("clips"); }
    // index from 0 to the number of clips.
    void insertObjectInClipsAtIndex(const std::shared_ptr<VideoClip>& clip, size_t index);
    void removeClipsObject(const std::shared_ptr<VideoClip>& clip);
    // Appends the clips in their order; a clip already present keeps its place.
    void addClips(const std::vector<std::shared_ptr<VideoClip>>& clips);
    void addClipsObject(const std::shared_ptr<VideoClip>& clip) { addClips({clip}); }

    KORVEL_TO_MANY(VideoFile, files, Files)
    KORVEL_TO_ONE(PublishSettings, publishSettings, PublishSettings)

    // Removes the project's folder and everything in it; only a folder strictly inside the
    // application folder is removed, errors are logged and otherwise ignored.
    void deleteProject();
    // "DVD", "Files", "HDD Camera", "External HD" or "Unknown".
    std::string videoSourceTypeDescription() const;
    static std::string videoSourceTypeDescription(int16_t type);
    std::string summaryForLog() const;
    std::string uploadSummaryForLog() const;
};

}  // namespace korvel
