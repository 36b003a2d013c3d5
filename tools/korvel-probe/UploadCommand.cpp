// korvel-probe upload --data DIR: after `korvel-probe encode --data DIR`, logs in, gives the
// projects in DIR the school and team, runs an upload operation for every file made, and
// prints {"files":[{"path","bucket","key","publishState"}]}. A file that has failed three
// times stops the wait (the application itself keeps retrying).
//
//   korvel-probe upload --data DIR [--user NAME --password-file FILE] [--service HOST:PORT]
//                       --school S --team T
//
// KORVEL_S3_ENDPOINT and KORVEL_S3_CA_FILE choose the storage peer; the network monitor
// watches that peer's host.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"
#include "Platform/RunLoop.h"
#include "Platform/S3Client.h"
#include "ProbeCommand.h"
#include "ProbeService.h"
#include "Publish/PublishNotices.h"
#include "Publish/PublishQueues.h"
#include "Publish/UploadOperation.h"
#include "Services/SpeedTestService.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/PreferenceController.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

// Uploads the files an earlier encode run left in a data folder and reports the state of each.
// runUpload opens the folder, logs in, then walks projects, clips and files in the main context,
// giving each file in the made state upload credentials and noting its object id. Those ids drive
// the rest: one operation each in the upload queue, a failure count per file during the wait, and
// a new lookup for the report. The wait ends when no work is left, when one file has failed too
// often, or after twelve hours.
constexpr const char* kUsage =
    "--data DIR [--user NAME --password-file FILE] [--service HOST:PORT] --school S --team T";
// Counted per file and not over the whole run: two files that fail twice each do not end the wait.
constexpr size_t kFailuresBeforeGivingUp = 3;

int usage() {
    fmt::print(stderr, "usage: korvel-probe upload {}\n", kUsage);
    return kProbeUsage;
}

int runUpload(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    ProbeServiceOptions service;
    std::optional<std::string> data, school, team;
    bool ok = service.parse(args);
    for (size_t i = 0; ok && i < args.size(); ++i) {
        if (args[i] == "--data" && i + 1 < args.size())
            data = args[++i];
        else if (args[i] == "--school" && i + 1 < args.size())
            school = args[++i];
        else if (args[i] == "--team" && i + 1 < args.size())
            team = args[++i];
        else
            ok = false;
    }
    // The folder test comes last because *data may be read only once data is known to be set.
    if (!ok || !data || !school || !team || !fs::is_directory(*data)) return usage();
    std::string folder = fs::absolute(*data).string();
    // Opened before the login, so a folder that cannot be opened ends the run without contacting
    // the service.
    if (!probeOpenDataFolder(folder, "upload")) return kProbeFailed;
    if (auto error = probeConnectService(service)) {
        fmt::print(stderr, "korvel-probe upload: login failed: {}\n", error->text());
        return kProbeFailed;
    }

    // The settings the organise screen would fill, and one upload per file made.
    auto context = KorvelCoreData::mainContext();
    std::vector<ObjectId> files;
    // One identifier for the whole run, shared by the credentials of all the files.
    const std::string run = SpeedTestService::newUUIDString();
    // The call returns only when the block has run, so files is complete when it is tested below.
    context->performAndWait([&] {
        for (const auto& project : Project::fetchAll(context)) {
            auto settings = project->publishSettings();
            // Settings are created only where the project has none. Existing ones keep their other
            // values, but team and school are overwritten in both cases.
            if (!settings) {
                settings = PublishSettings::create(context);
                project->setPublishSettings(settings);
            }
            settings->setTeamId(*team);
            settings->setSchoolId(*school);
            for (const auto& clip : project->clips()) {
                // Videos and thumbnails are gathered under their common base type so that one loop
                // can prepare both.
                std::vector<std::shared_ptr<PublishedFile>> made;
                for (const auto& v : clip->encodedVideos()) made.push_back(v);
                for (const auto& t : clip->thumbnails()) made.push_back(t);
                for (const auto& f : made) {
                    // A file in any other state is skipped and does not appear in the output, so
                    // running the command again does not send files that are already uploaded.
                    if (f->publishState() != PublishStateMade) continue;
                    auto credentials = S3SingleFileCredentials::create(context);
                    credentials->setSessionIdentifier(run);
                    f->setUploadInfo(credentials);
                    files.push_back(f->objectId());
                }
            }
        }
    });
    if (files.empty()) {
        fmt::print(stderr, "korvel-probe upload: no encoded file to upload in {} (run encode first)\n", folder);
        return kProbeFailed;
    }
    fmt::print(stderr, "uploading {} file(s)\n", files.size());

    // The observers are added before any operation is queued, so an early finish or failure is not
    // missed. They only print progress; the result is worked out from the waiting copies and the
    // publish states.
    NotificationObservations observations;
    observations.add(Notice::ClipUploadingFinished, [](const Notification& n) {
        if (auto f = PublishNotices::readClipUploadingFinished(n)) fmt::print(stderr, "finished: {}\n", f->file);
    });
    observations.add(Notice::ClipDidErrorUploading,
                     [](const Notification&) { fmt::print(stderr, "an upload failed; it is queued again in 15 s\n"); });

    auto queues = PublishQueues::sharedInstance();
    for (ObjectId id : files) queues->uploadQueue()->addOperation(UploadOperation::initWithPublishedFile(id, context));

    // The different failed operations seen for each file. The condition below is evaluated many
    // times while a copy waits, and the set makes a copy met in five passes count as one failure.
    std::map<ObjectId, std::set<Operation*>> failures;
    // Keeps each counted operation alive. Without this, a freed copy's address could be reused by
    // a later one, and the set of raw pointers would take the new failure for one already counted.
    std::vector<std::shared_ptr<Operation>> seen;
    bool gaveUp = false;
    RunLoop::runUntil(
        [&] {
            // Each copy waiting for another try stands for one failed attempt at its file, so the
            // third different copy for the same file sets gaveUp.
            for (const auto& copy : queues->waitingCopies()) {
                if (auto upload = std::dynamic_pointer_cast<UploadOperation>(copy)) {
                    if (failures[upload->fileId()].insert(copy.get()).second) seen.push_back(copy);
                    if (failures[upload->fileId()].size() >= kFailuresBeforeGivingUp) gaveUp = true;
                }
            }
            if (gaveUp) return true;
            // An empty upload queue is not enough to stop, since a failed file waits outside it
            // for its next try. Tasks still on the main queue also hold back the end, as they may
            // yet change what is reported.
            if (!queues->waitingCopies().empty() || queues->uploadQueue()->operationCount() > 0) return false;
            return !mainQueueHasTasks();
        },
        std::chrono::hours(12));
    if (gaveUp) {
        fmt::print(stderr, "korvel-probe upload: a file failed {} times; see the log in {}\n", kFailuresBeforeGivingUp,
                   folder);
        // Cancelling does not empty the queue at once, so the loop runs for up to a minute more to
        // let the operations leave before the files are reported.
        queues->uploadQueue()->cancelAllOperations();
        RunLoop::runUntil([&] { return queues->uploadQueue()->operationCount() == 0; }, std::chrono::minutes(1));
    }
    RunLoop::runUntilIdle();

    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    bool allUploaded = true;
    context->performAndWait([&] {
        for (ObjectId id : files) {
            auto f = std::dynamic_pointer_cast<PublishedFile>(context->existingObjectWithId(id));
            // An id that no longer leads to a published file is left out of the list and does not
            // affect allUploaded.
            if (!f) continue;
            auto clip = f->clip();
            // Any link from file to clip, project and settings may be missing; the file is then
            // still listed, with a null bucket.
            auto project = clip ? clip->project() : nullptr;
            auto settings = project ? project->publishSettings() : nullptr;
            auto c = f->uploadInfo();
            auto text = [](const std::optional<std::string>& s) {
                return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
            };
            out.push_back({{"path", f->fileName().value_or("")},
                           {"bucket", text(settings ? settings->bucket() : std::nullopt)},
                           {"key", text(c ? c->fileKey() : std::nullopt)},
                           {"publishState", f->publishState()}});
            if (f->publishState() != PublishStateUploaded) allUploaded = false;
        }
        context->save();
    });
    KorvelCoreData::sharedInstance()->saveContextChanges();
    printJson(nlohmann::ordered_json{{"files", out}});
    // Running out of time is not tested as such: it shows as a file that has not reached the
    // uploaded state, and one such file is enough to fail the command.
    return gaveUp || !allUploaded ? kProbeFailed : kProbeOk;
}

const ProbeCommandRegistration registration({"upload", kUsage, runUpload,
                                             "uploads the encoded files of the projects in DIR (after `encode --data "
                                             "DIR`) to storage; prints the files (JSON)"});

}  // namespace
