#pragma once
// Real media for the import tests, made at test time with ffmpeg and dvdauthor.
#include <filesystem>
#include <string>
#include <vector>

namespace korvel {

namespace ImportMedia {

// A fresh empty folder under the temporary folder (removed first if it exists).
std::filesystem::path freshFolder(const std::string& name);

// Runs a tool by absolute path; true on exit status 0.
bool runTool(const std::string& executable, const std::vector<std::string>& arguments);

struct CutsVideo {
    int scenes = 3;
    double sceneSeconds = 2;
    std::string rate = "25";  // ffmpeg rate text, e.g. "30000/1001"
    std::string size = "320x240";
    std::string codec = "mpeg2video";
    bool audio = false;
};
// Scenes of different lavfi sources joined end to end, so the hard cuts lie exactly at
// multiples of sceneSeconds.
bool makeCutsVideo(const std::filesystem::path& path, const CutsVideo& spec);

// A DVD-Video folder (the returned path holds VIDEO_TS) authored by dvdauthor from a PAL
// clip with a cut at every sceneSeconds. partFiles > 1 splits the title set's VOB into
// that many files at sector boundaries, as a disc does at 1 GiB.
// titleSets > 1 authors that many title sets of the same clip.
std::filesystem::path makeDvd(const std::filesystem::path& folder, int scenes, double sceneSeconds, bool widescreen,
                              int partFiles = 1, int titleSets = 1);

// The same, made once per build tree and shared by the test programs (read them, never
// change them). Bump the key when what the clip is made of changes. Empty when making failed.
std::filesystem::path cachedCutsVideo(const std::string& key, const std::string& fileName, const CutsVideo& spec);
std::filesystem::path cachedDvd(const std::string& key, int scenes, double sceneSeconds, bool widescreen,
                                int partFiles = 1, int titleSets = 1);

// A field of ffprobe's report of the first video stream ("display_aspect_ratio", ...).
std::string probeVideoField(const std::filesystem::path& path, const std::string& field);

}  // namespace ImportMedia

}  // namespace korvel
