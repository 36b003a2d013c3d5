/*
 * Keeps the stored facts of one source video and its links to clips and a project. Every attribute
 * is generated by a macro, and loadFrom fills twelve of them from any reader that offers the
 * matching getters. It neither saves the object nor sets its project, so the caller does both
 * afterwards.
 */
#pragma once
// One source video file, copied or ripped into the project folder.
#include <cstdint>
#include <optional>
#include <string>

#include "Data/ManagedObjectHelper.h"

namespace korvel {

// Declared only by name here; VideoFile.cpp includes both headers before it expands the
// relationship macros.
class Project;
class VideoClip;

class VideoFile : public ManagedObjectHelper<VideoFile> {
public:
    static constexpr const char* kEntityName = "VideoFile";

    KORVEL_STRING_ATTRIBUTE(fullName, FullName)
    KORVEL_INT_ATTRIBUTE(int64_t, fileSize, FileSize)
    KORVEL_DOUBLE_ATTRIBUTE(duration, Duration)
    KORVEL_DOUBLE_ATTRIBUTE(frameRate, FrameRate)
    KORVEL_INT_ATTRIBUTE(int16_t, width, Width)
    KORVEL_INT_ATTRIBUTE(int16_t, height, Height)
    KORVEL_DOUBLE_ATTRIBUTE(aspectRatio, AspectRatio)
    KORVEL_BOOL_ATTRIBUTE(hasAudio, HasAudio)
    KORVEL_BOOL_ATTRIBUTE(hasVideo, HasVideo)
    KORVEL_DATE_ATTRIBUTE(recordingDate, RecordingDate)
    KORVEL_DATE_ATTRIBUTE(fileModifiedDate, FileModifiedDate)
    KORVEL_BOOL_ATTRIBUTE(usedFileDate, UsedFileDate)

    KORVEL_TO_MANY(VideoClip, clips, Clips)
    KORVEL_TO_ONE(Project, project, Project)

    // Taller than 480 lines.
    bool isHDVideo() const { return height() > 480; }

    // Copies the twelve facts of a file-information reader, in the reader's order; width and
    // height are cut to 16 bits.
    template <class Info>
    void loadFrom(const Info& info) {
        setRecordingDate(toOptionalDate(info.recordingDate()));
        // An empty name is passed on as a present, empty string, not as nullopt.
        setFullName(std::optional<std::string>(std::string(info.fullName())));
        setFrameRate(double(info.frameRate()));
        setAspectRatio(double(info.aspectRatio()));
        // The inner cast keeps the low 16 bits of an integer and the outer one reads them as
        // signed, so sizes up to 32767 arrive unchanged.
        setWidth(int16_t(uint16_t(info.width())));
        setHeight(int16_t(uint16_t(info.height())));
        setDuration(double(info.duration()));
        setFileSize(int64_t(info.fileSize()));
        setHasAudio(bool(info.hasAudio()));
        setHasVideo(bool(info.hasVideo()));
        setFileModifiedDate(toOptionalDate(info.fileModifiedDate()));
        setUsedFileDate(bool(info.usedFileDate()));
    }

private:
    // Two overloads let loadFrom take readers whose dates are optional as well as readers that
    // always have one.
    static std::optional<Date> toOptionalDate(const std::optional<Date>& d) { return d; }
    static std::optional<Date> toOptionalDate(const Date& d) { return d; }
};

}  // namespace korvel
