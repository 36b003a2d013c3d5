#pragma once
// The keys of an import stage's context, each named once, and typed access to them.
//
// A stage's context is its own dictionary (PipelineStage::userData); keys flow down a chain
// by the merge of the dependencies' contexts. Reading and writing through these accessors
// instead of spelling keys means a misspelt key fails to build instead of silently reading
// nothing. The stored forms are unchanged: numbers, strings, object ids (positive integers)
// and arrays of object ids.
//
// Every getter returns nothing when the key is absent or holds a value of another type;
// the reader chooses what an absent value means (most read it as 0 or an empty string).
// Setters return the context so that a builder can fill a new stage's context in one
// statement. Neither class is thread-safe; a context is touched by its own stage while it
// runs and by others only after it has finished, so it needs no lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Store/ObjectModel.h"
#include "Platform/Value.h"

namespace korvel {

// The wire names of the keys. Use the accessors below; the names are public for the checks
// that look at the raw dictionary (a key consumed, an entry of the wrong type).
namespace StageKey {

// number: the DVD title set to rip. Set by the DVD builder; read and removed by the rip.
inline constexpr const char* titleNumber = "titleNumber";
// string: mount path of the DVD volume. Set by the DVD builder; read and removed by the rip.
inline constexpr const char* drivePath = "drivePath";
// object id of the Project. Set in the first stage of every chain; flows down the whole chain.
inline constexpr const char* project = "project";
// number: the DVD's title set number, or a file's place (1, 2, 3 ...) in the dropped list.
// Set by the builders; read and removed by the video-information stage.
inline constexpr const char* fileNum = "fileNum";
// number: 1.7778 for a widescreen DVD, else 1.33. Set by the DVD builder; read by the rip.
inline constexpr const char* aspectRatio = "aspectRatio";
// number: the share of a file's bytes that a stage's progress covers. Set by the builders;
// read by the scan and the copy; the copy removes its own after a successful copy.
inline constexpr const char* progressShare = "progressShare";
// string: the video file to read. Set by the file builder and the rip; read and removed by
// the video-information stage.
inline constexpr const char* videoPath = "videoPath";
// "file<n>", n the file's fileNum: object id of a VideoFile. Set by the video-information
// stage; the sort takes all of them, the scan the first one.
inline constexpr const char* filePrefix = "file";
// object id of a VideoFile. Set by the copy builder; read by the copy, the scan (when no
// file key is present) and the whole-file clip stage, which remove it.
inline constexpr const char* video = "video";
// string: the project's folder. Set by the copy builder; nobody reads it.
inline constexpr const char* destDirectory = "destDirectory";
// array of object ids of VideoClips. Set by the scan and the whole-file clip stage; read by
// the prepare stage.
inline constexpr const char* clips = "clips";
// array of object ids of VideoFiles in import order. Set by the sort; read by the file
// builder's completion.
inline constexpr const char* sortedFiles = "sortedFiles";
// number true: the chain is cancelled. Set and read by PipelineStage::checkCancelled.
inline constexpr const char* isCancelled = "isCancelled";
// string: the key under which a file's progress goes on when an earlier stage reported it
// under another path (the copy reports under the source's path). Set by the copy; read by
// the scan.
inline constexpr const char* progressFile = "progressFile";
// number: the bytes a file's progress counts in when they differ from the file's size (a
// ripped title set). Set by the rip; read by the scan.
inline constexpr const char* progressSize = "progressSize";
// number: the seconds a ripped title set lasts when its file's own facts say less (each
// title of the set restarts its timestamps, and the file's duration covers only the last).
// Set by the rip; read by the video-information stage.
inline constexpr const char* videoDuration = "videoDuration";

}  // namespace StageKey

// Reads a context.
class StageContextView {
public:
    explicit StageContextView(const Dict& dict) : dict_(&dict) {}

    const Dict& dict() const { return *dict_; }

    std::optional<int64_t> titleNumber() const;
    std::optional<std::string> drivePath() const;
    std::optional<ObjectId> project() const;
    std::optional<int64_t> fileNum() const;
    std::optional<double> aspectRatio() const;
    std::optional<double> progressShare() const;
    std::optional<std::string> videoPath() const;
    std::optional<ObjectId> video() const;
    std::optional<std::string> destDirectory() const;
    // The entries that are integers, in order.
    std::optional<std::vector<ObjectId>> clips() const;
    std::optional<std::vector<ObjectId>> sortedFiles() const;
    // Whether the context holds the cancel mark, whatever its value.
    bool isCancelled() const;
    std::optional<std::string> progressFile() const;
    std::optional<int64_t> progressSize() const;
    std::optional<double> videoDuration() const;

    // "file" followed by decimal digits only: the keys of the video files read so far.
    static bool isFileKey(const std::string& key);
    static std::string fileKey(int64_t fileNum);
    // The file keys whose entries hold an object id, in the context's order.
    std::vector<std::string> fileKeys() const;
    // The object id under a file key.
    std::optional<ObjectId> fileEntry(const std::string& key) const;

protected:
    std::optional<ObjectId> objectId(const char* key) const;
    std::optional<std::vector<ObjectId>> objectIds(const char* key) const;

private:
    const Dict* dict_;
};

// Reads and writes a context.
class StageContext : public StageContextView {
public:
    explicit StageContext(Dict& dict) : StageContextView(dict), dict_(&dict) {}

    Dict& dict() { return *dict_; }

    StageContext& setTitleNumber(int64_t titleNumber);
    StageContext& setDrivePath(const std::string& drivePath);
    StageContext& setProject(ObjectId project);
    StageContext& setFileNum(int64_t fileNum);
    StageContext& setAspectRatio(double aspectRatio);
    StageContext& setProgressShare(double progressShare);
    StageContext& setVideoPath(const std::string& videoPath);
    StageContext& setVideo(ObjectId video);
    StageContext& setDestDirectory(const std::string& destDirectory);
    StageContext& setClips(const std::vector<ObjectId>& clips);
    StageContext& setSortedFiles(const std::vector<ObjectId>& files);
    // Stores the cancel mark (true).
    StageContext& setCancelled();
    StageContext& setProgressFile(const std::string& progressFile);
    StageContext& setProgressSize(uint64_t progressSize);
    StageContext& setVideoDuration(double seconds);
    StageContext& setFileEntry(int64_t fileNum, ObjectId videoFile);

    void removeTitleNumber();
    void removeDrivePath();
    void removeFileNum();
    void removeProgressShare();
    void removeVideoPath();
    void removeVideo();
    void removeFileEntry(const std::string& key);

private:
    Dict* dict_;
};

}  // namespace korvel
