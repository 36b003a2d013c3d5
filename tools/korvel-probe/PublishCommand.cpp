// korvel-probe publish --data DIR ...: the whole publish of the project in DIR (made by
// `korvel-probe import --data DIR`) as the application runs it after the organise screen: the
// publish settings are filled, the project's start, QZOrganizeDidComplete and one
// QZClipDidBecomeReady per clip are posted, and the run lasts until QZPublishDidComplete.
// The two totals go to stderr; the result is printed as JSON.
//
//   korvel-probe publish --data DIR --user NAME --password-file FILE --school S --team T
//                        --category C [--category-type N] [--game G] [--group G] [--name NAME]
//                        [--service HOST:PORT]
//
// Run again after any interruption, it resumes the project as a restarted application does.
// A restart asked by the stall watchdog prints "restart requested" and exits with status 3;
// SIGINT or SIGTERM stops the local work, lets the service calls already sent answer (at most
// a minute), saves and exits with status 4. KORVEL_S3_ENDPOINT and KORVEL_S3_CA_FILE choose
// the storage peer; the network monitor watches that peer's host.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/Dispatch.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"
#include "Platform/RunLoop.h"
#include "Platform/S3Client.h"
#include "ProbeCommand.h"
#include "ProbeService.h"
#include "Publish/PublishApplicationDelegate.h"
#include "Publish/PublishCoordinator.h"
#include "Publish/PublishNotices.h"
#include "Services/LoginAction.h"
#include "Services/LoginViewControllerInterface.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/PreferenceController.h"
#include "Utils/ProjectNotices.h"
#include "Workflow/OrganizeCompletion.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

constexpr const char* kUsage =
    "--data DIR --user NAME --password-file FILE --school S --team T --category C [--category-type N] [--game G] "
    "[--group G] [--name NAME] [--service HOST:PORT]";
constexpr int kRestartRequested = 3;
constexpr int kInterrupted = 4;

std::atomic<int> gSignal{0};
extern "C" void onSessionEnd(int signal) { gSignal = signal; }

int usage() {
    fmt::print(stderr, "usage: korvel-probe publish {}\n", kUsage);
    return kProbeUsage;
}

// The login sheet of a run without screens: it logs in with the probe's credentials at once.
class ProbeLoginSheet : public LoginViewControllerInterface {
public:
    ProbeLoginSheet(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
    bool isWindowVisible() const override { return visible_; }
    void hideLoginScreen() override { visible_ = false; }
    void cancelLoginScreen() override { visible_ = false; }
    void showError(const Error& error) override {
        fmt::print(stderr, "login failed: {}\n", error.text());
        visible_ = false;
    }
    void setUsername(const std::optional<std::string>&) override {}
    void showLoginScreenWithAction(LoginHandler login, CancelHandler) override {
        visible_ = true;
        DispatchQueue::main()->async([login, user = user_, password = password_] { login(user, password); });
    }

private:
    std::string user_, password_;
    bool visible_ = false;
};

// The application delegate of the probe: a restart is the caller's rerun.
class ProbeApplication : public PublishApplicationDelegate {
public:
    void restartApp() override { restartRequested = true; }
    bool isShowingSheetOrAlert() const override { return false; }
    std::atomic<bool> restartRequested{false};
};

nlohmann::ordered_json text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json describe(const Project& project) {
    auto settings = project.publishSettings();
    nlohmann::ordered_json clips = nlohmann::ordered_json::array();
    int order = 0;
    for (const auto& clip : project.clips()) {
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        auto add = [&](const char* kind, const std::shared_ptr<PublishedFile>& f) {
            auto c = f->uploadInfo();
            files.push_back({{"kind", kind},
                             {"path", f->fileName().value_or("")},
                             {"bucket", text(settings ? settings->bucket() : std::nullopt)},
                             {"key", text(c ? c->fileKey() : std::nullopt)},
                             {"publishState", f->publishState()}});
        };
        for (const auto& v : clip->encodedVideos()) add("video", v);
        for (const auto& t : clip->thumbnails()) add("thumbnail", t);
        clips.push_back({{"order", order++},
                         {"clipId", text(clip->korvelClipId())},
                         {"clipAngleId", text(clip->korvelClipAngleId())},
                         {"files", files}});
    }
    return {{"playlistId", text(settings ? settings->playlistId() : std::nullopt)},
            {"progressState", project.progressState()},
            {"sharedPlaylist", settings ? settings->sharedPlaylist() : false},
            {"clips", clips}};
}

int runPublish(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    ProbeServiceOptions service;
    std::optional<std::string> data, school, team, category, game, group, name;
    int categoryType = 0;
    bool ok = service.parse(args);
    for (size_t i = 0; ok && i < args.size(); ++i) {
        auto take = [&](std::optional<std::string>& slot) {
            if (i + 1 >= args.size()) return false;
            slot = args[++i];
            return true;
        };
        if (args[i] == "--data")
            ok = take(data);
        else if (args[i] == "--school")
            ok = take(school);
        else if (args[i] == "--team")
            ok = take(team);
        else if (args[i] == "--category")
            ok = take(category);
        else if (args[i] == "--game")
            ok = take(game);
        else if (args[i] == "--group")
            ok = take(group);
        else if (args[i] == "--name")
            ok = take(name);
        else if (args[i] == "--category-type" && i + 1 < args.size()) {
            char* end = nullptr;
            long n = std::strtol(args[++i].c_str(), &end, 10);
            ok = end && *end == '\0' && n >= 0 && n <= 100;
            categoryType = int(n);
        } else
            ok = false;
    }
    if (!ok || !data || !school || !team || !category || !service.user || !fs::is_directory(*data)) return usage();
    if (categoryType == 4 && !game) return usage();

    const std::string folder = fs::absolute(*data).string();
    if (!probeOpenDataFolder(folder, "publish")) return kProbeFailed;

    std::optional<std::string> read = probeReadPasswordFile(*service.passwordFile);
    if (!read) return usage();
    const std::string password = *read;
    const std::string user = *service.user;
    LoginAction::setControllerFactory([user, password] { return std::make_shared<ProbeLoginSheet>(user, password); });
    if (auto error = probeConnectService(service)) {
        fmt::print(stderr, "korvel-probe publish: login failed: {}\n", error->text());
        return kProbeFailed;
    }

    // The project to publish: the first one not yet published, as a restarted application
    // resumes it; a project already published is only reported.
    auto context = KorvelCoreData::mainContext();
    std::shared_ptr<Project> project;
    for (const auto& p : Project::fetchAll(context))
        if (!project ||
            (project->progressState() == ProjectProgressPublished && p->progressState() != ProjectProgressPublished))
            project = p;
    if (!project) {
        fmt::print(stderr, "korvel-probe publish: no project in {} (run import first)\n", folder);
        return kProbeFailed;
    }
    if (project->progressState() == ProjectProgressPublished) {
        printJson(describe(*project));
        return kProbeOk;
    }

    auto application = std::make_shared<ProbeApplication>();
    PublishApplicationDelegate::install(application);
    auto coordinator = PublishCoordinator::sharedInstance();

    if (project->progressState() < ProjectProgressOrganized) {
        // Where the organise screen would have sent the project, written as it writes it.
        PublishDestination destination;
        destination.schoolId = *school;
        destination.teamId = *team;
        destination.categoryId = *category;
        destination.categoryType = int16_t(categoryType);
        destination.hasGame = game.has_value();
        destination.gameId = game;
        destination.hasShareGroup = group.has_value();
        destination.shareGroupId = group;
        destination.playlistName = name;
        OrganizeCompletion::writePublishSettings(*project, destination);
        OrganizeCompletion::markOrganized(*project, coordinator->sessionIdentifier(), std::chrono::system_clock::now());
    }
    // Kept in memory only by the organise screen; set again on every run.
    if (auto settings = project->publishSettings()) settings->setSchoolId(*school);
    project->save();

    struct sigaction action {};
    action.sa_handler = onSessionEnd;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    bool complete = false;
    double lastEncode = -1, lastUpload = -1;
    NotificationObservations observations;
    observations.add(Notice::PublishDidComplete, [&](const Notification&) { complete = true; });
    auto printTotals = [&] {
        fmt::print(stderr, "encoding {:.3f} uploading {:.3f}\n", lastEncode < 0 ? 0.0 : lastEncode,
                   lastUpload < 0 ? 0.0 : lastUpload);
    };
    observations.add(Notice::TotalEncodingProgress, [&](const Notification& n) {
        if (auto t = PublishNotices::readTotalEncodingProgress(n);
            t && int(t->progressPercentage * 1000) != int(lastEncode * 1000)) {
            lastEncode = t->progressPercentage;
            printTotals();
        }
    });
    observations.add(Notice::TotalUploadingProgress, [&](const Notification& n) {
        if (auto t = PublishNotices::readTotalUploadingProgress(n);
            t && int(t->progressPercentage * 1000) != int(lastUpload * 1000)) {
            lastUpload = t->progressPercentage;
            printTotals();
        }
    });

    const ObjectId projectId = project->objectId();
    ProjectNotices::post(ProjectNotices::ProjectDidStart{projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{projectId});
    for (const auto& clip : project->clips()) ImportNotices::post(ImportNotices::ClipDidBecomeReady{clip->objectId()});

    RunLoop::runUntil([&] { return complete || application->restartRequested.load() || gSignal.load() != 0; },
                      std::chrono::hours(24));

    // The local work is cancelled; what the service was already asked (a clip, the share, an
    // angle) is let answer and its id saved, or the next run would make it a second time.
    auto stopAll = [&] {
        coordinator->stopForExit();
        RunLoop::runUntil([&] { return coordinator->isSettledForExit(); },
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::duration<double>(kPublishExitSettleSeconds)));
        RunLoop::runUntilIdle();
        KorvelCoreData::sharedInstance()->saveContextChanges();
    };
    if (application->restartRequested) {
        stopAll();
        fmt::print(stderr, "restart requested\n");
        return kRestartRequested;
    }
    if (gSignal.load() != 0) {
        stopAll();
        fmt::print(stderr, "interrupted; run the same command again to resume\n");
        return kInterrupted;
    }
    // The completion came once the service took the complete status and the share; a status
    // sent after it (a repeated completion) still goes out before the process ends.
    bool settled = false;
    coordinator->whenCancelSettled([&] { settled = true; });
    RunLoop::runUntil([&] { return settled; }, std::chrono::minutes(2));
    KorvelCoreData::sharedInstance()->saveContextChanges();
    auto done = Project::existingObjectWithId(projectId, context);
    if (!done) return kProbeFailed;
    printJson(describe(*done));
    return done->progressState() == ProjectProgressPublished ? kProbeOk : kProbeFailed;
}

const ProbeCommandRegistration registration({"publish", kUsage, runPublish,
                                             "publishes the project in DIR (after `import --data DIR`) to the "
                                             "service and storage, resuming an interrupted publish; prints the "
                                             "playlist, clips and files (JSON)"});

}  // namespace
