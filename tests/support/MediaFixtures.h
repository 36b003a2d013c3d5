#pragma once
// Real media made at test time: short clips from ffmpeg's lavfi sources and DVD-Video
// folders authored with dvdauthor. Each maker returns false and fills error (the tool's
// standard error) when the tool fails, so a test can report why.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvel {

// A private folder under the system's temporary folder, removed with everything in it
// when the object goes.
class MediaTempDir {
public:
    explicit MediaTempDir(const std::string& prefix = "korvel-media");
    ~MediaTempDir();
    MediaTempDir(const MediaTempDir&) = delete;
    MediaTempDir& operator=(const MediaTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sets the process's time zone (TZ) for a test, so that local dates are known, and puts
// the previous one back.
class MediaScopedTimeZone {
public:
    explicit MediaScopedTimeZone(const char* zone);
    ~MediaScopedTimeZone();
    MediaScopedTimeZone(const MediaScopedTimeZone&) = delete;
    MediaScopedTimeZone& operator=(const MediaScopedTimeZone&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

struct MediaClipOptions {
    double seconds = 1.0;
    bool pal = false;         // 720×576 at 25 frames per second, else 720×480 at 29.97
    bool widescreen = false;  // 16:9 display aspect, else 4:3
    bool audio = true;
};

// An MPEG-2 program stream in DVD form (ffmpeg's -target pal-dvd / ntsc-dvd).
bool MediaMakeMpeg2Clip(const std::string& path, const MediaClipOptions& options, std::string* error = nullptr);

// Any ffmpeg run: "-nostdin -hide_banner -v error -y" and then arguments.
bool MediaRunFfmpeg(const std::vector<std::string>& arguments, std::string* error = nullptr);

// A title of a DVD: its clips played in order, and dvdauthor's chapter list
// ("0,0:01,0:02"), empty for one chapter per clip start.
struct MediaDvdTitle {
    std::vector<std::string> clips;
    std::string chapters;
};
struct MediaDvdTitleSet {
    std::vector<MediaDvdTitle> titles;
    bool pal = false;
    bool widescreen = false;
};

// Authors a DVD-Video folder: volume/VIDEO_TS with VIDEO_TS.IFO/BUP and one VTS_nn_0.IFO
// per title set. The clips must match their title set's format and aspect.
bool MediaAuthorDvd(const std::string& volume, const std::vector<MediaDvdTitleSet>& titleSets,
                    std::string* error = nullptr);

// The folder of a fixture made once per build tree and shared by every test process
// (ctest runs them in parallel): the first caller runs make(folder) under a file lock, the
// others wait and reuse the result. Bump a key's suffix when its maker changes. Empty when
// making failed (error says why).
std::string MediaCachedFixture(const std::string& key,
                               const std::function<bool(const std::string& folder, std::string* error)>& make,
                               std::string* error = nullptr);

// Writes bytes to path (creating or replacing it).
void MediaWriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> MediaReadFile(const std::string& path);

// Discs of the readers' tests, made once per build tree (see MediaCachedFixture); each is
// a volume folder holding VIDEO_TS. Clips: A and B NTSC 4:3 (1 s with a chapter at 0.5 s,
// and 0.7 s), C PAL 16:9 (1.2 s), D PAL 4:3 (0.8 s), E NTSC 16:9.
//   "mixed":  set 1 NTSC 4:3 with titles A (two chapters) and B; set 2 PAL 16:9 with C.
//   "shared": set 1 NTSC 4:3 with a title playing A then B and a second title playing A
//             again (dvdauthor stores A's cells once, so both titles play the same cells).
//   "last43": set 1 PAL 16:9 with C, set 2 PAL 4:3 with D.
//   "ntsc169": one NTSC 16:9 set with one title of E (0.6 s, a chapter at 0.3 s).
std::string MediaTestDisc(const std::string& name, std::string* error = nullptr);

// A regular file of non-zero size whose every read fails (a sysfs attribute that answers
// EINVAL, as loopback's link speed does), standing in for a scratched disc or a failing
// card; empty when this machine has none. Link to it to make a reader's read fail.
std::string MediaFailingFile();

}  // namespace korvel
