#pragma once
// The facts of one video file: duration, frame rate, picture size and aspect ratio,
// audio and video presence, size on disk, recording and file-modified dates.
//
// A reader is made, readFile runs once, then its facts are copied into a VideoFile or
// looked at by the drive search. Readers share nothing and are not shared between threads.
// This one asks the MediaInfo library and falls back on the file system's dates; the
// AVCHD and MOD readers derive from it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VideoInfo/MediaInfoSource.h"

namespace korvel {

class DefaultVideoFileInfo {
public:
    using Date = std::chrono::system_clock::time_point;

    // What this reader uses when a file gives no usable frame rate.
    static constexpr double kDefaultFrameRate = 30.0;

    DefaultVideoFileInfo() = default;
    virtual ~DefaultVideoFileInfo() = default;

    // Reads the file at path. This reader: false when no file exists there (only
    // fullName is set), else true, even when the library could not interpret the file.
    virtual bool readFile(const std::string& path);
    // The class that reads, as the probe tool and the logs name it.
    virtual const char* readerName() const { return "DefaultVideoFileInfo"; }

    const std::string& fullName() const { return fullName_; }
    double duration() const { return duration_; }
    const std::optional<Date>& recordingDate() const { return recordingDate_; }
    const std::optional<Date>& fileModifiedDate() const { return fileModifiedDate_; }
    bool hasVideo() const { return hasVideo_; }
    bool hasAudio() const { return hasAudio_; }
    bool usedFileDate() const { return usedFileDate_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    double aspectRatio() const { return aspectRatio_; }
    double frameRate() const { return frameRate_; }
    uint64_t fileSize() const { return fileSize_; }

    // Steps of the default reading, each on its own so tests can feed the library's texts.
    // readFileWithSource is readFile after the file was found and opened in source.
    bool readFileWithSource(const std::string& path, MediaInfoSource& source);
    void parsePlaybackAttributes(MediaInfoSource& source);
    void parseVideoDates(MediaInfoSource& source, const std::string& path);
    void parseFileSize(const std::string& path);
    double getFPS(MediaInfoSource& source) const;
    // The library's rate (its candidates, then frames over duration); nothing when it has none.
    std::optional<double> libraryFPS(MediaInfoSource& source) const;

    // The leading decimal number of a library text, a "," read as "."; 0 when none.
    static double charToDouble(std::string_view text);
    // A frame rate that later divisions can trust: finite, above 0 and at most 300.
    static bool isUsableFrameRate(double fps);
    // value rounded to two decimals, halves away from zero.
    static double roundToHundredths(double value);
    // "yyyy-MM-dd HH:mm:ss.SSS" in the local time zone, the whole text and nothing else,
    // with every field in range; anything else gives nothing.
    static std::optional<Date> parseRecordedDate(std::string_view text);

    struct FileAttributes {
        uint64_t size = 0;
        std::optional<Date> modified;
        std::optional<Date> created;
    };
    // The file system's attributes of path, following links; nothing when unreadable.
    static std::optional<FileAttributes> fileAttributes(const std::string& path);

protected:
    std::string fullName_;
    double duration_ = 0;
    std::optional<Date> recordingDate_;
    std::optional<Date> fileModifiedDate_;
    bool hasVideo_ = false;
    bool hasAudio_ = false;
    bool usedFileDate_ = false;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    double aspectRatio_ = 0;
    double frameRate_ = 0;
    // The library gave no rate: frameRate_ holds kDefaultFrameRate.
    bool frameRateIsFallback_ = false;
    uint64_t fileSize_ = 0;
};

}  // namespace korvel
