#pragma once
// A project on a fresh store for the publish operations' tests: its folder (named with "%"
// and spaces, as a coach's folder may be), real source clips made once per build tree,
// clips prepared as the import prepares them, the shared publish queues, a recorder of the
// publish notices and of the log, and a folder of stand-in tools.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Store/ObjectModel.h"
#include "Publish/PublishQueues.h"
#include "support/StoreFixture.h"

namespace korvel::test {

// The source clips (made once per build tree): 2 s each.
struct PublishSources {
    std::string interlacedWithAudio;  // MPEG-2, 720x480 interlaced, 16:9, 29.97 fps, audio
    std::string progressiveHd;        // H.264 1280x720 progressive, 25 fps, no audio
    std::string standard43;           // MPEG-4 640x480 progressive, 4:3, 30 fps, audio
};
const PublishSources& publishSources();

struct PreparedClip {
    ObjectId clip = 0;
    ObjectId video = 0;
    std::vector<ObjectId> thumbnails;  // small, then large
};

// Every log line written while it lives.
class LogRecorder : public LogSink {
public:
    void write(const LogMessage& message) override;
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The publish notices, in the order the main queue or the posting thread delivered them.
class NoticeRecorder {
public:
    NoticeRecorder();
    struct Entry {
        std::string name;
        double progress = -1;
        double clipDuration = -1;
        bool hasClipId = false;
    };
    std::vector<Entry> entries() const;
    size_t count(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    NotificationObservations observations_;
};

class PublishHarness {
public:
    PublishHarness();
    ~PublishHarness();

    const std::filesystem::path& projectFolder() const { return projectFolder_; }
    std::filesystem::path publishFolder() const { return projectFolder_ / "Publish"; }
    ObjectId projectId() const { return projectId_; }
    StoreFixture& store() { return store_; }
    const std::shared_ptr<PublishQueues>& queues() const { return queues_; }
    const std::shared_ptr<VirtualScheduler>& scheduler() const { return scheduler_; }
    LogRecorder& log() { return *log_; }
    NoticeRecorder& notices() { return notices_; }

    // A VideoFile read from source by the media reader, and a clip of it prepared for
    // publishing; markOut < 0 makes a whole-file clip.
    PreparedClip addClip(const std::string& source, double markIn, double markOut, bool publishHD = false,
                         bool publishAudio = true);

    // Adds the operation to the queue, waits for it to finish, lets the store settle and
    // runs the main queue's tasks.
    void run(const std::shared_ptr<Operation>& operation, const std::shared_ptr<OperationQueue>& queue);
    // Moves virtual time on and runs what fell due on the main queue.
    void advance(double seconds);

    // A record's publishState and fileSize as the store holds them now.
    int publishState(ObjectId file);
    int64_t fileSize(ObjectId video);
    std::string fileName(ObjectId file);
    // The names in the publish folder.
    std::vector<std::string> publishFolderNames() const;

private:
    StoreFixture store_;
    std::filesystem::path projectFolder_;
    ObjectId projectId_ = 0;
    std::shared_ptr<PublishQueues> queues_;
    std::shared_ptr<VirtualScheduler> scheduler_;
    std::shared_ptr<LogRecorder> log_;
    NoticeRecorder notices_;
};

// Stand-ins for ffmpeg and qt-faststart in a resources folder of their own (installed with
// KORVEL_RESOURCES for the object's life): they run the real tools unless the mode file
// says otherwise. Modes: "hang-1"/"hang-2" (that pass signals `reached` and then waits
// silently), "kill-2" (pass 2 runs, then the process kills itself), "faststart-noop"
// (qt-faststart exits 0 without writing), "disk-full" (ffmpeg may write no file: a file
// size limit of 0; its pipes still work).
class FakeTools {
public:
    FakeTools();
    ~FakeTools();
    void setMode(const std::string& mode);
    // Waits (up to a minute) until a hanging pass has started.
    bool waitUntilReached() const;

private:
    std::filesystem::path folder_;
};

}  // namespace korvel::test
