#pragma once
// A mounted camera card or external drive, searched once for video files, which are read and
// filed into one recording group per day.
//
// The search rules run one at a time on the drive's search queue; every file found is read on
// the drive's process queue, so files are read while the walk goes on. The first rule that
// finds a file decides the drive's type and ends the search after its walk.
//
// Observable keys: "type" and "icon" (announced on the rule's thread), "searching" (on the
// main thread only), "recordingGroups" (announced on the main thread).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/Observable.h"
#include "Platform/Operation.h"
#include "VideoInfo/DriveSearchRule.h"
#include "VideoInfo/RecordingGroup.h"

namespace korvel {

class RemovableDrive : public Observable, public std::enable_shared_from_this<RemovableDrive> {
public:
    // Drive types.
    static constexpr uint64_t kTypeSdVideoCard = 0;  // a camera card with an "SD_VIDEO" folder
    static constexpr uint64_t kTypeStorage = 1;      // plain storage, the default
    static constexpr uint64_t kTypeAvchdCard = 2;    // a camera card with an AVCHD stream folder

    using Completion = std::function<void()>;
    using Date = RecordingGroup::Date;

    // A drive of type 1 with no groups. Drives live in shared pointers: their queued work
    // holds them until it has run.
    static std::shared_ptr<RemovableDrive> initWithPath(std::string path);
    explicit RemovableDrive(std::string path);  // use initWithPath

    // Starts the search and returns at once; the completion runs on the search queue when the
    // search has ended, never after a cancel. A cancelled drive never searches again.
    void searchWithCompletionBlock(Completion completion);
    // Stops the search: waiting work is dropped, a running walk stops at its next entry, and
    // "searching" is false when this returns.
    void cancelSearch();
    bool searchCanceled() const { return searchCanceled_.load(); }

    // The groups found so far, newest day first, the undated group last.
    std::vector<std::shared_ptr<RecordingGroup>> recordingGroups() const;
    uint64_t type() const { return type_.load(); }
    // The file name of the type's image among the resources; empty for none.
    std::string icon() const { return iconForType(type()); }
    bool searching() const { return searching_.load(); }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    const std::shared_ptr<OperationQueue>& searchQueue() const { return searchQueue_; }
    const std::shared_ptr<OperationQueue>& processQueue() const { return processQueue_; }
    std::shared_ptr<DriveSearchRule> currentRule() const;

    // The rules in the order they are tried: the two AVCHD stream folders, "SD_VIDEO", then
    // the whole volume. Made once, on first use.
    static const std::vector<std::shared_ptr<DriveSearchRule>>& searchRules();
    static std::string iconForType(uint64_t type);
    // The source type of a project imported from a drive of this type.
    static int16_t projectSourceTypeForDriveType(uint64_t type);

    // The steps of a search, public for tests.
    std::function<void()> createDriveSearchOperationForRule(const std::shared_ptr<DriveSearchRule>& rule);
    void addFileToGroups(const std::string& path);
    // The file's facts when its reader could read it.
    static std::shared_ptr<DefaultVideoFileInfo> videoInfoFileForPath(const std::string& path);
    std::shared_ptr<RecordingGroup> recordingGroupForDate(const std::optional<Date>& day);
    void addFile(const std::shared_ptr<DefaultVideoFileInfo>& facts, const std::shared_ptr<RecordingGroup>& group,
                 const std::optional<Date>& day);
    void setType(uint64_t type);
    void setSearching(bool searching);

private:
    // What the rule operations of one search share: whether a rule has found a file.
    struct SearchState {
        std::atomic<bool> ruleFoundFiles{false};
    };
    std::function<void()> ruleOperation(const std::shared_ptr<DriveSearchRule>& rule,
                                        const std::shared_ptr<SearchState>& state);

    const std::string path_;
    const std::string name_;
    std::atomic<uint64_t> type_{kTypeStorage};
    std::atomic<bool> searching_{false};
    std::atomic<bool> searchCanceled_{false};
    std::shared_ptr<OperationQueue> searchQueue_;
    std::shared_ptr<OperationQueue> processQueue_;

    mutable Mutex mutex_;
    std::map<Date, std::shared_ptr<RecordingGroup>> datedGroups_ GUARDED_BY(mutex_);
    std::shared_ptr<RecordingGroup> undatedGroup_ GUARDED_BY(mutex_);
    std::shared_ptr<DriveSearchRule> currentRule_ GUARDED_BY(mutex_);
};

}  // namespace korvel
