// korvel-probe encode --data DIR: runs the encode and thumbnail operations of every clip of
// the projects in DIR (a folder made by `korvel-probe import --data DIR`) on the publish
// queues, with progress on stderr, and prints the files made as JSON. A video that has
// failed three times stops the wait (the application itself keeps retrying).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RunLoop.h"
#include "ProbeCommand.h"
#include "Publish/EncodeOperation.h"
#include "Publish/PublishNotices.h"
#include "Publish/PublishQueues.h"
#include "Publish/ThumbnailOperation.h"
#include "Utils/PreferenceController.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

// Makes the videos and thumbnails still to be made for the projects of one data folder, and
// reports every file record found there. One read-only pass collects a row per record and an
// operation per unmade one. The operations go to the publish queues while the main loop is pumped,
// until no work or retry is left or one video has failed too often. The rows hold object ids, so
// filesJson can look the records up again afterwards and report the state they ended in.
constexpr const char* kUsage = "--data DIR";
constexpr int kFailuresBeforeGivingUp = 3;

struct FileRow {
    std::string clip;
    const char* kind;
    ObjectId id;
};

// Reads each row's record again in a read-only operation of its own. A row whose record is gone is
// skipped, so the result can be shorter than rows.
nlohmann::ordered_json filesJson(const std::vector<FileRow>& rows) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& context) {
        for (const auto& row : rows) {
            auto file = std::dynamic_pointer_cast<PublishedFile>(context->existingObjectWithId(row.id));
            if (!file) continue;
            const std::string path = file->fileName().value_or("");
            std::error_code ec;
            // With an error code file_size does not throw. On failure it returns the largest value
            // of its type, so ec decides below whether that value or 0 is printed.
            auto bytes = fs::file_size(path, ec);
            files.push_back({{"clip", std::atol(row.clip.c_str())},
                             {"kind", row.kind},
                             {"path", path},
                             {"publishState", file->publishState()},
                             {"bytes", ec ? 0 : uint64_t(bytes)}});
        }
    });
    return files;
}

int runEncode(const std::vector<std::string>& args) {
    std::string data;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--data" && i + 1 < args.size()) {
            data = args[++i];
        } else {
            fmt::print(stderr, "usage: korvel-probe encode {}\n", kUsage);
            return kProbeUsage;
        }
    }
    if (data.empty() || !fs::is_directory(data)) {
        fmt::print(stderr, "usage: korvel-probe encode {} (DIR made by korvel-probe import --data DIR)\n", kUsage);
        return kProbeUsage;
    }
    // The XDG rules ask for absolute paths, so a relative DIR is resolved against the current
    // folder first.
    data = fs::absolute(data).string();
    // This has to come before the preferences are reloaded and the store is opened, so that both
    // work in DIR. The last argument replaces values the user's environment already has.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::setenv(var, data.c_str(), 1);
    PreferenceController::reload();
    PreferenceController::registerStandardDefaults();
    if (!KorvelCoreData::sharedInstance()->hasStore()) {
        fmt::print(stderr, "korvel-probe encode: the project store could not be opened\n");
        return kProbeFailed;
    }

    // Every clip's records, and an operation for each one still to be made.
    auto queues = PublishQueues::sharedInstance();
    std::vector<FileRow> rows;
    std::vector<std::shared_ptr<Operation>> encodes, thumbnails;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& context) {
        for (const auto& project : Project::fetchAll(context)) {
            for (const auto& clip : project->clips()) {
                const std::string number = clip->clipNumber();
                for (const auto& video : clip->encodedVideos()) {
                    // Every record gets a row, but only one still to be made gets an operation, so
                    // files finished by an earlier run are reported without being encoded again.
                    rows.push_back({number, "video", video->objectId()});
                    if (video->publishState() == PublishStateToBeMade)
                        encodes.push_back(EncodeOperation::create(video->objectId()));
                }
                for (const auto& thumbnail : clip->thumbnails()) {
                    rows.push_back({number, "thumbnail", thumbnail->objectId()});
                    // The thumbnail is taken at the middle of the clip: with markIn 10 and
                    // duration 8, at 10 + 0.5 * 8 = 14.
                    if (thumbnail->publishState() == PublishStateToBeMade)
                        thumbnails.push_back(
                            ThumbnailOperation::create(thumbnail->objectId(), clip->markIn() + 0.5 * clip->duration()));
                }
            }
        }
    });
    // The test is on the rows, not the operations: a folder where everything is already made goes
    // on and prints its files.
    if (rows.empty()) {
        fmt::print(stderr, "korvel-probe encode: no clip in the projects of {}\n", data);
        return kProbeFailed;
    }
    fmt::print(stderr, "encoding {} video(s) and {} thumbnail(s)\n", encodes.size(), thumbnails.size());

    // Guards lastPrint and completed, which the notification handlers share.
    std::mutex mutex;
    auto lastPrint = std::chrono::steady_clock::time_point{};
    size_t completed = 0;
    NotificationObservations observations;
    observations.add(Notice::ClipEncodingProgress, [&](const Notification& n) {
        auto progress = PublishNotices::readClipEncodingProgress(n);
        if (!progress || !progress->fromEncoder) return;
        std::lock_guard lock(mutex);
        auto now = std::chrono::steady_clock::now();
        // At most one progress line is printed per half second. The notices in between are
        // dropped, not saved up.
        if (now - lastPrint < std::chrono::milliseconds(500)) return;
        lastPrint = now;
        // The number is one more than the videos completed so far: after two completions, progress
        // is shown as video 3.
        fmt::print(stderr, "video {} of {}: {:.0f}%\n", completed + 1, encodes.size(),
                   100.0 * progress->progressPercentage);
    });
    observations.add(Notice::ClipEncodingDidComplete, [&](const Notification&) {
        std::lock_guard lock(mutex);
        ++completed;
        fmt::print(stderr, "video {} of {} done\n", completed, encodes.size());
    });
    observations.add(Notice::ClipDidErrorEncoding, [&](const Notification&) {
        fmt::print(stderr, "an encode failed; it is queued again in 15 s\n");
    });

    // The observers are in place before the first operation is queued, so no early progress or
    // completion is missed.
    for (auto& op : encodes) queues->encodeQueue()->addOperation(op);
    for (auto& op : thumbnails) queues->thumbnailQueue()->addOperation(op);

    // Each failure of a video leaves one copy waiting out its delay; count them per record.
    std::map<ObjectId, std::set<Operation*>> failures;
    std::vector<std::shared_ptr<Operation>> seen;  // keeps the counted copies' addresses unique
    bool gaveUp = false;
    RunLoop::runUntil(
        [&] {
            for (const auto& copy : queues->waitingCopies()) {
                if (auto encode = std::dynamic_pointer_cast<EncodeOperation>(copy)) {
                    // The condition is evaluated again and again while a copy waits. Insertion
                    // succeeds only the first time a copy is met, so one failure counts once, and
                    // the third distinct copy for the same video ends the wait.
                    if (failures[encode->videoId()].insert(copy.get()).second) seen.push_back(copy);
                    if (failures[encode->videoId()].size() >= size_t(kFailuresBeforeGivingUp)) gaveUp = true;
                }
            }
            if (gaveUp) return true;
            // Empty queues alone do not mean the work is over: a failed encode may be waiting out
            // its delay before it is queued again.
            if (!queues->waitingCopies().empty()) return false;
            for (const auto& q : queues->publishQueues())
                if (q->operationCount() > 0) return false;
            // Tasks left on the main queue may still change records or start more work, so they
            // must run out too.
            return !mainQueueHasTasks();
        },
        std::chrono::hours(12));

    if (gaveUp) {
        fmt::print(stderr, "korvel-probe encode: a video failed {} times; see the log in {}\n", kFailuresBeforeGivingUp,
                   data);
        queues->cancelAllOperations();
    }
    // The operations finish first, then the main-queue tasks they left behind run, and only then
    // are the changes saved. Saving earlier could leave out what those tasks change.
    for (const auto& q : queues->publishQueues()) q->waitUntilAllOperationsAreFinished();
    RunLoop::runUntilIdle();
    KorvelCoreData::sharedInstance()->saveContextChanges();

    auto files = filesJson(rows);
    bool allVideos = true;
    // Only videos decide the exit status. A thumbnail that was not made shows in the printed
    // publishState but does not fail the run.
    for (const auto& f : files)
        if (f["kind"] == "video" && f["publishState"].get<int>() < PublishStateMade) allVideos = false;
    printJson(nlohmann::ordered_json{{"files", files}});
    return gaveUp || !allVideos ? kProbeFailed : kProbeOk;
}

const ProbeCommandRegistration registration({"encode", kUsage, runEncode,
                                             "encodes the clips and makes the thumbnails of the projects in DIR "
                                             "(made by `import --data DIR`); prints the files (JSON)"});

}  // namespace
