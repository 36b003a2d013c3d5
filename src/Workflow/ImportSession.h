#pragma once
// One import from a chosen source to a project of clips, apart from any screen: the new
// project, the chain of import stages (built by ImportChain), the progress in bytes, the
// HD-or-SD question for the first HD file, the problem clips flagged at the end, and the
// outcome, told to a listener as typed events. The import screen and the probe both drive it.
//
//   startDvd / startRecordingGroup / startFiles
//     -> Notice::ProjectDidStart, Notice::PreparationDidStart (posted at once, project made)
//     -> importTotalKnown, importProgressed ...   (askVideoQuality before the copies, if due)
//     -> exactly one of importCompleted, importFailed, importReachedDeadEnd
// One import at a time: a start while a project is held is refused. cancel() stops the
// work and keeps the project; forgetProject() drops it, after which a new import may start.
//
// Thread-safety: made, used and destroyed on the main thread, in a shared pointer (create).
// The listener is called on the main thread only, never from within start or cancel, and
// must outlive the session. Stages report on their own threads: those reports hold the
// session weakly and move to the main queue, and reports of an import that was cancelled
// or forgotten are dropped there.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NotificationCenter.h"
#include "Platform/Store/ObjectModel.h"

namespace korvel {

class Dvd;
class ImportChain;
class Project;
class RecordingGroup;

// Why an import could not go on although nothing failed.
enum class ImportDeadEnd {
    NoAcceptedFiles,  // no dropped path gave an accepted video file: no project was made
    NoRecordings,     // the recording day holds no video: no project was made
    NoTitleSets,      // the disc holds no title set to rip: no project was made
    NoVideo,          // none of the dropped files holds video
    NoClips,          // the chain ran to its end without making a clip
};

// What an import tells its driver. Called on the main thread.
class ImportSessionListener {
public:
    virtual ~ImportSessionListener() = default;
    // The bytes the progress counts towards; may come before or after progress.
    virtual void importTotalKnown(uint64_t totalBytes) = 0;
    // The sum of the latest cumulative count of every file the stages report on.
    virtual void importProgressed(double bytesDone) = 0;
    // The last prepare stage finished: the project's problem clips are flagged, its
    // preparation time is recorded and it is saved; it has at least one clip.
    virtual void importCompleted(ObjectId project) = 0;
    // A stage failed; the session has already stopped the import's work.
    virtual void importFailed(const std::optional<std::string>& reason) = 0;
    virtual void importReachedDeadEnd(ImportDeadEnd deadEnd) = 0;
    // The import holds an HD file and the publish quality was never chosen. Return false
    // when nobody can answer: the import goes on without storing a choice. Else call
    // answer once, later or at once, on the main thread (true for HD): the choice is stored
    // and the copies start. The import waits meanwhile (isIdle is true then).
    virtual bool askVideoQuality(std::function<void(bool hd)> answer) = 0;
};

class ImportSession : public std::enable_shared_from_this<ImportSession> {
public:
    static std::shared_ptr<ImportSession> create(ImportSessionListener& listener);
    ~ImportSession();
    ImportSession(const ImportSession&) = delete;
    ImportSession& operator=(const ImportSession&) = delete;

    // Each returns true when a project was made and the import runs. A refused start (a
    // project is held) returns false and tells nothing; a start that finds nothing to
    // import makes no project, returns false and tells its dead end.
    bool startDvd(const Dvd& dvd);
    // storageDrive: the day is on a plain storage drive, not a camera card.
    bool startRecordingGroup(const RecordingGroup& group, bool storageDrive);
    // Dropped, chosen or opened paths, filtered by ImportSources::addFilesFromFolders.
    bool startFiles(const std::vector<std::string>& paths);

    // Stops every stage and hand-off of the import; nothing more reaches the listener.
    void cancel();
    // cancel(), then lets the project go.
    void forgetProject();

    // The project of the import, in the main context; none before a start and after
    // forgetProject.
    const std::shared_ptr<Project>& project() const { return project_; }
    uint64_t totalFileSize() const { return totalFileSize_; }
    // True when nothing of the import is queued, running or about to reach the listener:
    // an import that is idle without an outcome never gets one (or waits for the quality).
    bool isIdle() const;
    // The import's chain, none before a start.
    const std::shared_ptr<ImportChain>& chain() const { return chain_; }
    // The HD-or-SD question is due: the publish quality was never chosen.
    static bool shouldShowVideoQualitySelector();

private:
    explicit ImportSession(ImportSessionListener& listener);

    bool begin(int16_t sourceType);
    void postStarted();
    void createPrepStepsWithFiles(const std::vector<ObjectId>& files);
    void buildCopyChain(const std::vector<ObjectId>& files);
    void chainCompleted(bool saveFirst);
    void flagProblemClips();
    void finish();
    void observeStages();
    void addProgress(const std::string& key, double bytesCopied);
    void fail(const std::optional<std::string>& reason);
    void reportTotal(uint64_t total);
    void reportDeadEnd(ImportDeadEnd deadEnd);
    // Runs the work on the main queue if this session still exists then and the import it
    // was queued for is still the live one; counted by isIdle until it has run.
    void later(std::function<void(ImportSession&)> work);

    ImportSessionListener& listener_;
    std::shared_ptr<Project> project_;
    std::shared_ptr<ImportChain> chain_;
    // Which import a queued task belongs to: every start and every cancel moves it on.
    uint64_t serial_ = 0;
    bool ended_ = false;  // an outcome was told, or the import was cancelled
    uint64_t totalFileSize_ = 0;
    double progress_ = 0;
    std::map<std::string, double> copiedAmounts_;
    std::chrono::system_clock::time_point startDate_{};
    std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
    NotificationObservations observations_;
};

}  // namespace korvel
