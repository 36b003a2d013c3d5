#pragma once
// A span of one video file.
#include <cstdint>
#include <optional>
#include <string>

#include "Data/ManagedObjectHelper.h"

namespace korvel {

class Project;
class VideoFile;
class EncodedVideo;
class Thumbnail;

// VideoClip.sourceType
enum VideoClipSourceType : int16_t {
    VideoClipSourceWholeFile = 1,  // a whole file, a fixed-length piece of one, or trimmed back to it
    VideoClipSourceSceneScan = 2,  // a segment found by the scene scan
    VideoClipSourceOther = 3,
};

class VideoClip : public ManagedObjectHelper<VideoClip> {
public:
    static constexpr const char* kEntityName = "VideoClip";

    KORVEL_DOUBLE_ATTRIBUTE(markIn, MarkIn)
    KORVEL_DOUBLE_ATTRIBUTE(markOut, MarkOut)
    KORVEL_BOOL_ATTRIBUTE(isFullFile, IsFullFile)
    KORVEL_INT_ATTRIBUTE(int16_t, sourceType, SourceType)
    KORVEL_DATE_ATTRIBUTE(recordingDate, RecordingDate)
    KORVEL_BOOL_ATTRIBUTE(flagged, Flagged)
    KORVEL_BOOL_ATTRIBUTE(viewed, Viewed)
    KORVEL_BOOL_ATTRIBUTE(playing, Playing)
    KORVEL_BOOL_ATTRIBUTE(isMouseOver, IsMouseOver)
    KORVEL_BOOL_ATTRIBUTE(hasBeenReviewed, HasBeenReviewed)
    KORVEL_STRING_ATTRIBUTE(korvelClipId, KorvelClipId)
    KORVEL_STRING_ATTRIBUTE(korvelClipAngleId, KorvelClipAngleId)

    KORVEL_TO_ONE(VideoFile, file, File)
    // Set by adding the clip to the project's clips.
    std::shared_ptr<Project> project() const;
    KORVEL_TO_MANY(EncodedVideo, encodedVideos, EncodedVideos)
    KORVEL_TO_MANY(Thumbnail, thumbnails, Thumbnails)

    // The length of its span (ClipSpan.h): the file's duration for a whole-file clip, else
    // markOut - markIn.
    double duration() const;
    // "mm:ss" of the duration, both parts truncated.
    std::string durationString() const;
    // Position in the project's clips plus one; "0" without a project.
    std::string clipNumber() const;
    // The file's aspect ratio is above 1.33.
    bool isWidescreen() const;
    // The smaller of the lowest publishState of the encoded videos and of the thumbnails;
    // a kind the clip has none of counts as 0.
    unsigned minimumPublishState() const;
    // Ends the clip at t (nothing when t is before markIn); a clip from 0 to the file's end
    // is the whole file again. Its encoded videos are to be made again.
    void trimEndToTime(double t);
    // Posts QZClipWasDeleted with the clip's object id, takes the clip out of its project
    // and saves the context. The clip stays in the store without a project.
    void deleteClip();
};

}  // namespace korvel
