#pragma once
// Builds and runs the chains of import stages for one source, as the import screen does,
// on three operation queues: video information one at a time (file imports), copies four
// at a time, everything else without a set limit. The chains hand on object ids only.
//
//   DVD, per title set:  RipStage -> GetVideoInfoStage -> ScanStage -> PrepareToEncodeStage
//   files, first half:   GetVideoInfoStage per file -> SortStage (after all of them)
//   copies, per file:    CopyToStage -> ScanStage (one file) or CreateClipStage (several)
//                        -> PrepareToEncodeStage
// Prepare stages follow one another in source order; the title sets of one disc are ripped
// one after another (an optical drive seeks between files read side by side), while other
// sources' work runs beside them. The completion handler runs on the main queue when the
// last prepare stage finishes without being cancelled.
//
// Lifetime: a chain is owned through a shared_ptr (create()); what it hands to the main
// queue holds it weakly, so the chain may be destroyed at any time, stages running or not.
// Destroying it cancels its work. After cancelOps() no hand-over queues anything more.
// Thread-safety: the perform and create functions on the main thread; cancelOps, isIdle and
// totalFileSize from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Operation.h"
#include "Platform/Store/ObjectModel.h"

namespace korvel {

class PipelineStage;

class ImportChain : public std::enable_shared_from_this<ImportChain> {
public:
    using Completion = std::function<void()>;

    static std::shared_ptr<ImportChain> create();
    ~ImportChain();
    ImportChain(const ImportChain&) = delete;
    ImportChain& operator=(const ImportChain&) = delete;

    // A new project of the source type in the main context, with its publish settings, a
    // new session id (stored as the current one) and its folder named after the current
    // local time under the application folder, with the "Video" folder made. Main thread.
    static ObjectId createProjectFromSource(int16_t sourceType);

    // Removes what interrupted copies and rips of processes that are gone left in the
    // "Video" folders of the projects under the application folder. Any thread.
    static void removeLeftoversOfInterruptedImports();

    // A random UUID in its upper-case text form.
    static std::string newSessionId();

    // One chain per title set, in the given order; title numbers that repeat are ripped
    // once (two chains must not write one file).
    void performDvdLoad(ObjectId project, const std::string& drivePath, const std::vector<int>& titleNumbers,
                        bool widescreen, Completion completion);
    // The video files' facts first, sorted, then the copy chain of the files that have video.
    void performFileDrop(ObjectId project, const std::vector<std::string>& paths, Completion completion);
    // The first half of a file drop: the files' facts, one file at a time, then their order.
    // The handler runs on the main queue with the files that have video, in import order
    // (possibly none), unless the chain was cancelled; the chain counts as busy until it
    // has run, and what it queues on this chain keeps it busy in turn.
    using SortedFiles = std::function<void(const std::vector<ObjectId>& files)>;
    void sortFileDrop(ObjectId project, const std::vector<std::string>& paths, SortedFiles sorted);
    // The copy chain of files already in the store (camera and drive imports, and the
    // second half of a file import). Nothing is queued for an empty list.
    void createPrepStepsWithFiles(const std::vector<ObjectId>& files, ObjectId project, Completion completion);

    // One title set's chain, each stage depending on the one before, none queued yet.
    struct TitleSetChain {
        std::shared_ptr<PipelineStage> rip, info, scan, prepare;
    };
    static TitleSetChain makeTitleSetChain(ObjectId project, const std::string& drivePath, int titleNumber,
                                           bool widescreen);
    // One file's copy chain: the copy, then its scan (the only file of the import) or its
    // whole-file clips (one of several), then the prepare stage; none queued yet.
    struct CopyChain {
        std::shared_ptr<PipelineStage> copy, clips, prepare;
    };
    static CopyChain makeCopyChain(ObjectId videoFile, ObjectId project, const std::string& directory, bool single);

    // The bytes the progress of this import counts towards.
    uint64_t totalFileSize() const { return totalFileSize_; }

    // Cancels every stage of the import, and every hand-over not yet run.
    void cancelOps();
    bool isCancelled() const { return *cancelled_; }
    // True when no stage is queued or running on any queue and no finished stage still
    // hands on to the main queue: an import that is idle without having completed never will.
    bool isIdle() const;

    // Rips every title set at once, as before, to measure the difference.
    void setSerialRipsForTesting(bool serial) { serialRips_ = serial; }

    const std::shared_ptr<OperationQueue>& pipeline() const { return pipeline_; }
    const std::shared_ptr<OperationQueue>& infoPipeline() const { return infoPipeline_; }
    const std::shared_ptr<OperationQueue>& fileCopyPipeline() const { return fileCopyPipeline_; }

private:
    ImportChain();

    std::shared_ptr<OperationQueue> pipeline_;
    std::shared_ptr<OperationQueue> infoPipeline_;
    std::shared_ptr<OperationQueue> fileCopyPipeline_;
    std::atomic<uint64_t> totalFileSize_{0};
    std::shared_ptr<std::atomic<int>> pending_;
    // Shared with the hand-overs, which check it before they queue anything.
    std::shared_ptr<std::atomic<bool>> cancelled_;
    bool serialRips_ = true;
};

}  // namespace korvel
