/*
 * Searches a mounted volume for video files and files them into groups by day. Each rule becomes
 * an operation on the search queue, followed by an end operation that clears the searching flag
 * and runs the completion. A rule's walk hands each file to the process queue, where it is read,
 * matched to a group and added. The mutex guards the groups and the current rule, while type and
 * flags are atomic. Cancelling sets a flag that the operations check, empties both queues and
 * stops the current rule.
 */
#include "VideoInfo/RemovableDrive.h"

#include "Platform/Dispatch.h"
#include "Utils/Comparison.h"
#include "Utils/PreferenceController.h"
#include "VideoInfo/VideoFileInfoFactory.h"

namespace korvel {

std::shared_ptr<RemovableDrive> RemovableDrive::initWithPath(std::string path) {
    return std::make_shared<RemovableDrive>(std::move(path));
}

namespace {
// Trailing slashes are ignored: "/media/CARD/" gives "CARD". The root "/" gives an empty name.
std::string lastComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    return slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
}
}  // namespace

RemovableDrive::RemovableDrive(std::string path)
    : path_(std::move(path)), name_(lastComponent(path_)),
      searchQueue_(OperationQueue::create("RemovableDrive search " + path_, 1)),
      processQueue_(OperationQueue::create("RemovableDrive process " + path_, 1)) {
    searchRules();  // the shared rule list exists before the first drive searches
}

const std::vector<std::shared_ptr<DriveSearchRule>>& RemovableDrive::searchRules() {
    // Order matters: the whole-volume rule (no path) comes last, because it could also find a
    // camera card's files and would then mark the card as plain storage. The list is shared by all
    // drives, and the supported extensions are read once, when it is made.
    static const std::vector<std::shared_ptr<DriveSearchRule>> rules = {
        std::make_shared<DriveSearchRule>(std::string("AVCHD/BDMV/STREAM"),
                                          std::vector<std::string>{"MTS", "M2T", "M2TS"}, kTypeAvchdCard),
        std::make_shared<DriveSearchRule>(std::string("PRIVATE/AVCHD/BDMV/STREAM"),
                                          std::vector<std::string>{"MTS", "M2T", "M2TS"}, kTypeAvchdCard),
        std::make_shared<DriveSearchRule>(std::string("SD_VIDEO"), std::vector<std::string>{"MOD", "TOD"},
                                          kTypeSdVideoCard),
        std::make_shared<DriveSearchRule>(std::nullopt, PreferenceController::supportedExtensions(), kTypeStorage),
    };
    return rules;
}

std::string RemovableDrive::iconForType(uint64_t type) {
    switch (type) {
    case kTypeSdVideoCard:
    case kTypeAvchdCard: return "icon-videocam.png";
    case kTypeStorage: return "icon-usb.png";
    default: return {};
    }
}

int16_t RemovableDrive::projectSourceTypeForDriveType(uint64_t type) {
    return type == kTypeStorage ? 4 /* External HD */ : 3 /* HDD Camera */;
}

std::shared_ptr<DriveSearchRule> RemovableDrive::currentRule() const {
    MutexLock lock(mutex_);
    return currentRule_;
}

void RemovableDrive::searchWithCompletionBlock(Completion completion) {
    if (searchCanceled()) return;
    // Set before anything is queued, so that the end operation's false cannot come first.
    setSearching(true);
    auto state = std::make_shared<SearchState>();
    for (const auto& rule : searchRules()) {
        auto op = BlockOperation::create(ruleOperation(rule, state));
        op->setName("search " + rule->path().value_or("(volume)"));
        searchQueue_->addOperation(op);
    }
    auto self = shared_from_this();
    // Queued last, so it follows the rules on the one-at-a-time search queue. It does not wait for
    // the process queue: files may still be being read when the completion runs.
    auto end = BlockOperation::create([self, completion = std::move(completion)] {
        self->setSearching(false);
        // A cancel that arrives while this runs still keeps the completion from running.
        if (completion && !self->searchCanceled()) completion();
    });
    end->setName("search end");
    searchQueue_->addOperation(end);
}

// Gets a fresh state, so no other rule's find can make this operation skip its walk.
std::function<void()> RemovableDrive::createDriveSearchOperationForRule(const std::shared_ptr<DriveSearchRule>& rule) {
    return ruleOperation(rule, std::make_shared<SearchState>());
}

std::function<void()> RemovableDrive::ruleOperation(const std::shared_ptr<DriveSearchRule>& rule,
                                                    const std::shared_ptr<SearchState>& state) {
    auto self = shared_from_this();
    return [self, rule, state] {
        // An earlier rule that found files ends the search.
        if (self->searchCanceled() || state->ruleFoundFiles.load()) return;
        {
            // Released before the walk starts; held any longer, it would block cancelSearch, which
            // needs it to fetch the current rule, and the filing of files.
            MutexLock lock(self->mutex_);
            self->currentRule_ = rule;
        }
        bool found = false;
        // The callbacks refer to the local found, so they must not be called after searchVolume
        // returns. The type is set at the rule's first file only, and later rules are held off
        // once the walk reports its end.
        rule->searchVolume(
            self->path_,
            [&](const std::string& file) {
                if (!self->searchCanceled()) self->addFileToGroups(file);
                if (!found) {
                    self->setType(rule->driveType());
                    found = true;
                }
            },
            [&] { return !self->searchCanceled(); },
            [&] {
                if (found) state->ruleFoundFiles.store(true);
            });
    };
}

void RemovableDrive::addFileToGroups(const std::string& path) {
    auto self = shared_from_this();
    auto op = BlockOperation::create([self, path] {
        auto facts = videoInfoFileForPath(path);
        // Files without video or length are left out silently; the negated comparison also rejects
        // a NaN duration.
        if (!facts || !facts->hasVideo() || !(facts->duration() > 0)) return;
        std::optional<Date> day;
        // The time of day is cut off so that recordings of one day share the same map key.
        if (facts->recordingDate()) day = Comparison::dateWithNoTime(*facts->recordingDate());
        auto group = self->recordingGroupForDate(day);
        self->addFile(facts, group, day);
    });
    op->setName("read " + path);
    processQueue_->addOperation(op);
}

std::shared_ptr<DefaultVideoFileInfo> RemovableDrive::videoInfoFileForPath(const std::string& path) {
    std::shared_ptr<DefaultVideoFileInfo> reader = makeVideoFileInfo(path);
    // A reader that returns false drops the file, even if it holds some facts, as ModVideoFileInfo
    // does without its sidecar.
    if (!reader || !reader->readFile(path)) return nullptr;
    return reader;
}

// A new group is returned without being stored; addFile does that. The two steps are not atomic
// together, so they rely on files being processed one at a time: two running at once for a new day
// would each make a group, and the second would replace the first.
std::shared_ptr<RecordingGroup> RemovableDrive::recordingGroupForDate(const std::optional<Date>& day) {
    {
        MutexLock lock(mutex_);
        if (!day) {
            if (undatedGroup_) return undatedGroup_;
        } else if (auto it = datedGroups_.find(*day); it != datedGroups_.end()) {
            return it->second;
        }
    }
    return RecordingGroup::initWithDate(day);
}

void RemovableDrive::addFile(const std::shared_ptr<DefaultVideoFileInfo>& facts,
                             const std::shared_ptr<RecordingGroup>& group, const std::optional<Date>& day) {
    // Filled before it enters the map, so recordingGroups never hands out a new group that is
    // still empty. The group's own lock is taken and released before the drive's, so the two do
    // not nest.
    group->addVideo(facts);
    {
        MutexLock lock(mutex_);
        if (day)
            datedGroups_[*day] = group;
        else
            undatedGroup_ = group;
    }
    // Weak, so a waiting announcement does not keep the drive alive; if the drive is gone by then,
    // nothing is announced.
    std::weak_ptr<RemovableDrive> weak = weak_from_this();
    DispatchQueue::main()->async([weak] {
        if (auto self = weak.lock()) self->didChange("recordingGroups");
    });
}

std::vector<std::shared_ptr<RecordingGroup>> RemovableDrive::recordingGroups() const {
    MutexLock lock(mutex_);
    std::vector<std::shared_ptr<RecordingGroup>> groups;
    // The map sorts by ascending day, so walking it backwards gives the newest first.
    for (auto it = datedGroups_.rbegin(); it != datedGroups_.rend(); ++it) groups.push_back(it->second);
    if (undatedGroup_) groups.push_back(undatedGroup_);
    return groups;
}

void RemovableDrive::setType(uint64_t type) {
    // Stored before the announcements, so observers read the new value. The icon derives from the
    // type and changes with it.
    type_.store(type);
    didChange("type");
    didChange("icon");
}

void RemovableDrive::setSearching(bool searching) {
    // Capturing plain this is enough because the call waits until apply has run. On the main
    // thread it runs directly, since a sync to its own queue would deadlock. Other threads wait
    // for the main thread here, so they must not hold mutex_, and the main thread must not block
    // on the search queue.
    auto apply = [this, searching] {
        searching_.store(searching);
        didChange("searching");
    };
    if (isMainThread())
        apply();
    else
        DispatchQueue::main()->sync(apply);
}

void RemovableDrive::cancelSearch() {
    // Set first, so that a rule already walking adds nothing more from here on.
    searchCanceled_.store(true);
    processQueue_->cancelAllOperations();
    searchQueue_->cancelAllOperations();
    // currentRule() returns a copy, so the rule is cancelled without the drive's lock held.
    if (auto rule = currentRule()) rule->cancelSearch();
    // The end operation may have been dropped with the queue, so the flag is cleared here as well.
    setSearching(false);
}

}  // namespace korvel
