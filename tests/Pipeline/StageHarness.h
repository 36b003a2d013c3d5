#pragma once
// A fresh preference file and project store per test, a project folder, and recorders of
// the notices the import stages post.
#include <any>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Pipeline/PipelineStage.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Operation.h"
#include "support/StoreFixture.h"
#include "support/XdgSandbox.h"

namespace korvel {

struct VideoFileFacts {
    std::string path;
    double duration = 0;
    double frameRate = 25;
    int64_t fileSize = 0;
    int16_t height = 480;
    bool hasAudio = false;
    std::optional<Date> recordingDate = std::nullopt;
    bool usedFileDate = false;
};

// Records the notices of the import (on any thread).
class ImportNoticeLog {
public:
    ImportNoticeLog();
    int errors() const;
    // The coach's texts the failures carried (those without one add nothing).
    std::vector<std::string> errorReasons() const;
    std::vector<ObjectId> readyClips() const;
    // The amounts posted under one progress key, in order.
    std::vector<double> progress(const std::string& key) const;
    std::vector<std::string> progressKeys() const;
    // Called on the posting thread for every progress notice.
    void onProgress(std::function<void(const std::string& key, double bytes)> f);

private:
    mutable std::mutex mutex_;
    int errors_ = 0;
    std::vector<std::string> reasons_;
    std::vector<ObjectId> ready_;
    std::vector<std::pair<std::string, double>> progress_;
    std::function<void(const std::string&, double)> onProgress_;
    NotificationObservations observations_;
};

class StageHarness {
public:
    StageHarness();
    ~StageHarness();

    // The project's folder (with its "Video" folder made), under the application folder.
    const std::filesystem::path& projectFolder() const { return projectFolder_; }
    ObjectId projectId() const { return projectId_; }

    ObjectId makeVideoFile(const VideoFileFacts& facts);

    // Adds the stages to one queue and waits until every one has finished.
    void run(const std::vector<std::shared_ptr<Operation>>& stages);

    // Store reads in a fresh context.
    size_t count(const std::string& entity);
    struct ClipFacts {
        double markIn, markOut;
        bool isFullFile;
        int16_t sourceType;
        std::optional<Date> recordingDate;
        size_t encodedVideos, thumbnails;
    };
    // The clips of a stage's list of clip ids; none when it has no list.
    std::vector<ClipFacts> clips(const std::optional<std::vector<ObjectId>>& ids);
    std::vector<ClipFacts> projectClips();
    std::string fileName(ObjectId videoFile);

    ImportNoticeLog notices;

private:
    XdgSandbox xdg_;
    StoreFixture store_;
    std::filesystem::path projectFolder_;
    ObjectId projectId_ = 0;
};

}  // namespace korvel
