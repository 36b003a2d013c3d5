#pragma once
// Camera cards and drives laid out in real temporary folders, for the drive search tests:
// AVCHD streams with their clip information files and the camera's date block, MOD files
// with their sidecars, and plain clips made with ffmpeg.
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/MediaFixtures.h"

namespace korvel {

namespace drivefixtures {

// A local date and time, as a camera writes it (no time zone).
struct CameraTime {
    int year, month, day, hour, minute, second;
};

// The time_t of a CameraTime read in the current time zone.
time_t localTime(const CameraTime& t);

// Writes <bdmv>/CLIPINF/<number>.CPI (one H.264 1080 video stream at 25 frames per second and
// one audio stream, lasting `seconds`) and <bdmv>/STREAM/<number>.<extension>, a stream file
// holding the camera's date block for `when` (none: no date block at all). A month above 12
// writes a date that does not exist.
void writeAvchdClip(const std::filesystem::path& bdmv, const std::string& number, double seconds,
                    std::optional<CameraTime> when, const std::string& extension = "MTS");

// Writes a sidecar (.MOI) with the recording time and an aspect code (4: 16:9).
void writeMoi(const std::filesystem::path& path, const CameraTime& when, int aspectCode = 4);

// Makes a short real clip with ffmpeg's test source: an MPEG-2 program stream ("vob", for
// MOD files) or a QuickTime movie ("mov"). Returns false when ffmpeg failed.
bool makeClip(const std::filesystem::path& path, const std::string& format, double seconds = 1.0);

// A fresh empty folder named like the volume, inside a private temporary folder that goes
// with the object.
class TemporaryVolume {
public:
    explicit TemporaryVolume(const std::string& name);
    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }
    // Writes a small file of arbitrary bytes, making the folders on the way.
    void touch(const std::filesystem::path& relative, const std::string& content = "not a video");

private:
    MediaTempDir folder_;
    std::filesystem::path path_;
};

// Sets TZ for the life of the object and restores it after.
using PinnedTimeZone = MediaScopedTimeZone;

}  // namespace drivefixtures

}  // namespace korvel
