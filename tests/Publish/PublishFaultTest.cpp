// A whole publish in one process, in virtual time, with every service route failing once in
// each way a reply can fail, and storage failing in each way a transfer can: it completes
// every time, without a second playlist, clip or angle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/PublishedFile.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/Keychain.h"
#include "Platform/RunLoop.h"
#include "Platform/S3Client.h"
#include "Publish/CoordinatorFixture.h"
#include "Publish/PublishHarness.h"
#include "Publish/UploadOperation.h"
#include "Services/LoginAction.h"
#include "Services/LoginViewControllerInterface.h"
#include "Utils/KorvelClient.h"
#include "Utils/ProjectNotices.h"
#include "VideoInfo/DefaultVideoFileInfo.h"
#include "Workflow/ClipEdits.h"
#include "Workflow/ServiceSession.h"
#include "support/FakeS3.h"
#include "support/ServiceTestSupport.h"
#include "support/StoreFileReader.h"

using namespace korvel;
using namespace korvel::test;
using Fault = FakeVideoService::Fault;

namespace {

// The login sheet, answered at once with the fake service's coach.
class AnsweringSheet : public LoginViewControllerInterface {
public:
    bool isWindowVisible() const override { return visible_; }
    void hideLoginScreen() override { visible_ = false; }
    void cancelLoginScreen() override { visible_ = false; }
    void showError(const Error&) override { visible_ = false; }
    void setUsername(const std::optional<std::string>&) override {}
    void showLoginScreenWithAction(LoginHandler login, CancelHandler) override {
        visible_ = true;
        DispatchQueue::main()->async([login] { login("coach", "secret"); });
    }

private:
    bool visible_ = false;
};

// A keychain that keeps nothing, as a locked one: every login goes through the sheet, which
// sets the token the fake service asks for (a login with stored credentials sets none).
class ForgetfulKeychain : public Keychain {
public:
    std::optional<std::string> password(const std::string&, const std::string&) override { return std::nullopt; }
    std::optional<Error> setPassword(const std::string&, const std::string&, const std::string&) override {
        return std::nullopt;
    }
    bool deletePassword(const std::string&, const std::string&) override { return false; }
};

const char* const kServiceRoutes[][2] = {
    {"GET", "/api/v2/teams/*/angleNames"},    {"POST", "/api/v2/playlists"},
    {"PUT", "/api/v2/playlists/*"},           {"POST", "/api/v2/playlists/*/clips"},
    {"POST", "/api/v2/playlists/*/share"},    {"POST", "/api/v2/playlists/*/clips/*/angles"},
    {"POST", "/api/v2/upload-requests/move"},
};

class WholePublish {
public:
    // The client gives up on a reply after clientPatience without a byte; a short one (the
    // time-out case) is kept apart from the others, where a loaded machine's slow reply must
    // not count as lost.
    explicit WholePublish(std::chrono::milliseconds clientPatience = std::chrono::seconds(5))
        : s3(f.service.certificates()) {
        f.service.setRequireToken(true);
        f.service.withState([](FakeVideoService::State& s) {
            s.angleNames["t1"] = Array{Value("Sideline")};
            s.keysCarrySessionIdentifier = true;
        });
        KorvelClient::setSharedInstanceForTesting(makeClientFor(f.service, clientPatience));
        // The coach's password goes to a keychain of the test's own, never the user's.
        Keychain::setSharedInstanceForTesting(std::make_shared<ForgetfulKeychain>());
        LoginAction::setControllerFactory([] { return std::make_shared<AnsweringSheet>(); });
        // As the application: a refused session is renewed through the one session.
        ServiceSession::install();
        S3ClientConfig config;
        config.endpoint = *S3Endpoint::parse(s3.endpointURL());
        config.caFile = f.service.caFile();
        config.stallTimeout = std::chrono::seconds(1);
        UploadOperation::setClientConfigForTesting(config);
        f.makeProject({{0, 3, 1, 1, 1}, {3, 5, 1, 1, 1}, {5, 9, 1, 1, 1}});
        std::mt19937 rng(7);
        auto context = KorvelCoreData::mainContext();
        for (const auto& clip : f.clips)
            for (ObjectId id : {clip.video, clip.smallThumb, clip.largeThumb}) {
                auto file = std::dynamic_pointer_cast<PublishedFile>(context->existingObjectWithId(id));
                std::string bytes(20000 + rng() % 5000, '\0');
                for (auto& c : bytes) c = char(rng());
                std::ofstream(*file->fileName(), std::ios::binary) << bytes;
            }
        f.settings()->setShareGroupId(std::string("g1"));
        context->save();
        f.resumeQueues();
    }
    ~WholePublish() {
        UploadOperation::setClientConfigForTesting(std::nullopt);
        LoginAction::setControllerFactory({});
        KorvelClient::setSessionRenewer(nullptr);
        Keychain::setSharedInstanceForTesting(nullptr);
    }

    // What the window posts for a project that reaches the upload screen; runs until the
    // publish completes or until(), checked after every task of the main queue, holds.
    bool publish(const std::function<bool()>& until = {}) {
        start();
        ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
        for (const auto& clip : f.clips) ImportNotices::post(ImportNotices::ClipDidBecomeReady{clip.clip});
        return completes(until);
    }

    // The project opens after a login; its clips are not yet ready.
    void start() {
        // Logged in first, as the organise screen is, so that every fault meets a call that
        // carries the token.
        bool loggedIn = false;
        auto client = KorvelClient::sharedInstance();
        client->login(
            "coach", "secret",
            [&](const KorvelClient::TaskPtr&, const std::optional<Value>& reply) {
                const Dict* d = reply ? reply->asDict() : nullptr;
                if (d) client->setAccessToken((*d)["token"].asString());
                loggedIn = true;
            },
            [&](const KorvelClient::TaskPtr&, const Error&) { loggedIn = true; });
        RunLoop::runUntil([&] { return loggedIn; });
        ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    }

    // True once the project reached its final state, in at most 400 virtual seconds (false
    // at once when until() holds first).
    bool completes(const std::function<bool()>& until = {}) {
        auto done = [&] { return f.project()->progressState() == 4 || (until && until()); };
        for (int step = 0; step < 400; ++step) {
            if (RunLoop::runUntil(done, std::chrono::milliseconds(40))) break;
            f.scheduler->advanceSeconds(1);
        }
        if (until && until()) return false;
        f.settle();
        return f.project()->progressState() == 4;
    }

    // As a kill and a new start would leave it: the work in flight is dropped, what was not
    // written to the store file is lost, and a new coordinator (of a new run) takes over.
    void restart() {
        for (const auto& q : f.queues->publishQueues()) q->setSuspended(false);
        f.queues->cancelAllOperations();
        for (const auto& op : f.queues->waitingCopies()) op->cancel();
        f.coordinator.reset();
        f.settle();
        f.store.reopen();
        f.queues = std::make_shared<PublishQueues>();
        PublishQueues::setSharedInstanceForTesting(f.queues);
        f.coordinator = PublishCoordinator::create(f.queues);
    }

    std::vector<ObjectId> files() const {
        std::vector<ObjectId> out;
        for (const auto& clip : f.clips)
            for (ObjectId id : {clip.video, clip.smallThumb, clip.largeThumb}) out.push_back(id);
        return out;
    }
    std::shared_ptr<PublishedFile> file(ObjectId id) const {
        return std::dynamic_pointer_cast<PublishedFile>(KorvelCoreData::mainContext()->existingObjectWithId(id));
    }

    // Every credentials request the service saw named this run's session.
    void expectRunsSessionIdentifier() {
        const auto requests = f.service.requests("POST", "/api/v2/upload-requests/move");
        ASSERT_FALSE(requests.empty());
        for (const auto& r : requests) {
            const Value body = r.json();
            const Dict* options = body.asDict() ? (*body.asDict())["options"].asDict() : nullptr;
            ASSERT_TRUE(options) << r.body;
            EXPECT_EQ((*options)["sessionIdentifier"].stringOr(), f.coordinator->sessionIdentifier()) << r.body;
        }
    }

    // What a publish that did not complete got to: the calls the service saw, the files'
    // states and the last log lines.
    std::string describe() {
        std::string out = "progressState " + std::to_string(f.project()->progressState()) + "\nrequests:";
        for (const auto& r : f.service.requests()) out += "\n  " + r.method + " " + r.path;
        out += "\nfiles:";
        for (const auto& clip : f.clips)
            for (ObjectId id : {clip.video, clip.smallThumb, clip.largeThumb}) {
                auto file =
                    std::dynamic_pointer_cast<PublishedFile>(KorvelCoreData::mainContext()->existingObjectWithId(id));
                out += " " + std::to_string(file->publishState());
            }
        const auto messages = log.sink().messages();
        out += "\nlog:";
        for (size_t i = messages.size() > 60 ? messages.size() - 60 : 0; i < messages.size(); ++i)
            out += "\n  " + messages[i].function + " " + messages[i].message;
        return out;
    }

    // At most `orphans` playlists, clips or angles the service made whose reply was lost.
    void expectNoDuplicates(size_t orphans) {
        std::vector<std::string> projectClipIds;
        for (const auto& clip : f.project()->clips()) projectClipIds.push_back(clip->korvelClipId().value_or(""));
        const auto playlistId = f.settings()->playlistId().value_or("");
        f.service.withState([&](FakeVideoService::State& s) {
            EXPECT_LE(s.playlists.size(), 1 + orphans);
            const auto& playlist = s.playlists[playlistId];
            EXPECT_EQ(playlist.status, 2);
            EXPECT_EQ(playlist.sharedWith.size(), 1u);
            EXPECT_LE(playlist.clipIds.size(), 3 + orphans);
            for (size_t i = 0; i < projectClipIds.size(); ++i) {
                const auto& clip = s.clips[projectClipIds[i]];
                EXPECT_EQ(clip.order, int(i));
                EXPECT_EQ(clip.playlistId, playlistId);
                // An angle reply without its id is retried like a clip's, so an angle the
                // service made before its reply went wrong stays beside the one kept.
                EXPECT_GE(clip.angles.size(), 1u) << clip.clipId;
                EXPECT_LE(clip.angles.size(), 1 + orphans) << clip.clipId;
            }
        });
        for (const auto& clip : f.clips)
            for (ObjectId id : {clip.video, clip.smallThumb, clip.largeThumb}) {
                auto file =
                    std::dynamic_pointer_cast<PublishedFile>(KorvelCoreData::mainContext()->existingObjectWithId(id));
                EXPECT_EQ(file->publishState(), 3);
            }
    }

    ScopedLogCapture log;
    CoordinatorFixture f;
    FakeS3 s3;
};

struct ServiceFaultCase {
    const char* name;
    Fault fault;
    bool serviceActs;  // the route did its work before the reply went wrong
};

class ServiceFaults : public ::testing::TestWithParam<ServiceFaultCase> {};

TEST_P(ServiceFaults, EveryRouteFailingOnceStillEndsInOneCompletePublish) {
    const auto& c = GetParam();
    WholePublish w(c.fault.kind == Fault::Kind::Stall ? std::chrono::milliseconds(800) : std::chrono::seconds(5));
    for (const auto& route : kServiceRoutes) w.f.service.failNext(route[0], route[1], c.fault);
    ASSERT_TRUE(w.publish()) << w.describe();
    for (const auto& route : kServiceRoutes) {
        // A reply that carries nothing to read (share, status) is a success in any shape.
        const bool bodyIgnored = std::string(route[1]) == "/api/v2/playlists/*/share" || std::string(route[0]) == "PUT";
        const size_t least = c.fault.kind == Fault::Kind::WrongShape && bodyIgnored ? 1 : 2;
        EXPECT_GE(w.f.service.requests(route[0], route[1]).size(), least) << route[1];
    }
    w.expectNoDuplicates(c.serviceActs ? 1 : 0);
    w.expectRunsSessionIdentifier();
}

INSTANTIATE_TEST_SUITE_P(Replies, ServiceFaults,
                         ::testing::Values(ServiceFaultCase{"status500", Fault::withStatus(500), false},
                                           ServiceFaultCase{"html", Fault::html(), false},
                                           ServiceFaultCase{"invalidJson", Fault::invalidJson(), false},
                                           ServiceFaultCase{"wrongShape", Fault::wrongShape(), true},
                                           ServiceFaultCase{"timeOut", Fault::stall(std::chrono::milliseconds(1100)),
                                                            false},
                                           ServiceFaultCase{"unauthorized", Fault::withStatus(401), false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StorageFaultCase {
    const char* name;
    FakeS3::Fault fault;
};

class StorageFaults : public ::testing::TestWithParam<StorageFaultCase> {};

TEST_P(StorageFaults, ATransferFailingStillEndsInOneCompletePublish) {
    WholePublish w;
    w.s3.addFault(GetParam().fault, 3);
    ASSERT_TRUE(w.publish()) << w.describe();
    w.expectNoDuplicates(0);
    // The refused uploads' copies asked again under the same session.
    EXPECT_GT(w.f.service.requests("POST", "/api/v2/upload-requests/move").size(), w.files().size());
    w.expectRunsSessionIdentifier();
    for (const auto& clip : w.f.clips) {
        auto video = EncodedVideo::existingObjectWithId(clip.video, KorvelCoreData::mainContext());
        std::ifstream in(*video->fileName(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto key = video->uploadInfo()->fileKey().value_or("");
        auto stored = w.s3.object("korvel-test-bucket", key);
        ASSERT_TRUE(stored) << key;
        EXPECT_EQ(stored->body, bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, StorageFaults,
                         ::testing::Values(StorageFaultCase{"forbidden", FakeS3::Fault::error(403, "AccessDenied")},
                                           StorageFaultCase{"status500", FakeS3::Fault::error(500, "InternalError")},
                                           StorageFaultCase{"reset", FakeS3::Fault::cutBody()},
                                           StorageFaultCase{"stall",
                                                            FakeS3::Fault::stallFor(std::chrono::milliseconds(2500))}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopped once every file is up and before any angle is posted, then started again as after
// a kill: the resumed publish (a new run, with a session of its own) names the objects
// already stored and sends no file a second time.
TEST(ResumedPublish, SendsNoFileTwiceAndLeavesNoObjectUnnamed) {
    WholePublish w;
    w.f.queues->contentQueue()->setSuspended(true);
    auto allUp = [&] {
        for (ObjectId id : w.files())
            if (w.file(id)->publishState() < PublishStateUploaded) return false;
        return true;
    };
    ASSERT_FALSE(w.publish(allUp));
    ASSERT_TRUE(allUp());
    w.restart();
    ASSERT_TRUE(w.publish()) << w.describe();
    w.expectNoDuplicates(0);
    std::set<std::string> named;
    for (ObjectId id : w.files()) {
        auto credentials = w.file(id)->uploadInfo();
        ASSERT_TRUE(credentials && credentials->fileKey());
        named.insert("/korvel-test-bucket/" + *credentials->fileKey());
    }
    std::map<std::string, int> puts;
    for (const auto& r : w.s3.requests())
        if (r.method == "PUT") ++puts[r.path];
    EXPECT_EQ(puts.size(), w.files().size());
    for (const auto& [path, n] : puts) {
        EXPECT_EQ(n, 1) << path << " was sent again";
        EXPECT_TRUE(named.count(path)) << path << " is named by no file";
    }
}

// After every task of the main queue, what the sequence depends on and the main context
// holds (the playlist, each clip's id and angle, the share, each uploaded file's state and
// key) is in the store file already: a kill between two tasks loses none of it, so only a
// call still in flight can be made again.
TEST(ServiceIds, ReachTheStoreFileWithinTheTaskThatReceivedThem) {
    WholePublish w;
    StoreFileReader disk(w.f.store.storeFile());
    std::set<std::string> late;
    auto compare = [&](const std::string& what, const std::optional<std::string>& held,
                       const std::optional<std::string>& stored) {
        if (held && !held->empty() && held != stored)
            late.insert(what + " " + *held + " is on disk as " + stored.value_or("nothing"));
    };
    auto check = [&] {
        auto project = w.f.project();
        auto settings = project ? project->publishSettings() : nullptr;
        if (!settings) return false;
        compare("playlist", settings->playlistId(), disk.value("PublishSettings", settings->objectId(), "playlistId"));
        if (settings->sharedPlaylist())
            compare("share", std::string("1"), disk.value("PublishSettings", settings->objectId(), "sharedPlaylist"));
        for (const auto& clip : project->clips()) {
            compare("clip", clip->korvelClipId(), disk.value("VideoClip", clip->objectId(), "korvelClipId"));
            compare("angle", clip->korvelClipAngleId(), disk.value("VideoClip", clip->objectId(), "korvelClipAngleId"));
        }
        for (ObjectId id : w.files()) {
            auto file = w.file(id);
            const int state = file->publishState();
            if (state < PublishStateUploaded || state == PublishStateGivenUp) continue;
            const std::string entity = std::dynamic_pointer_cast<EncodedVideo>(file) ? "EncodedVideo" : "Thumbnail";
            const std::string name = file->fileName().value_or("");
            compare("state of " + name, std::to_string(state), disk.value(entity, id, "publishState"));
            auto credentials = file->uploadInfo();
            compare("key of " + name, credentials ? credentials->fileKey() : std::nullopt, disk.fileKey(entity, id));
        }
        return false;
    };
    ASSERT_TRUE(w.publish(check)) << w.describe();
    std::string all;
    for (const auto& l : late) all += "\n  " + l;
    EXPECT_TRUE(late.empty()) << all;
}

}  // namespace

// The window's undo history reduced to one stack of undos.
class UndoStack : public ClipEditHistory {
public:
    void recordEdit(const std::string&, Turn undo, Turn) override { undos.push_back(std::move(undo)); }
    bool undo() {
        if (undos.empty()) return false;
        Turn turn = std::move(undos.back());
        undos.pop_back();
        return turn();
    }
    std::vector<Turn> undos;
};

// The coach's history before organising: the middle clip split, its halves combined again,
// both undone. Every piece these edits made and took back is a clip record without a project;
// what was readied for it must not hold the publish back.
TEST(PublishEdits, AHistoryOfSplitsCombinesAndUndosStillEndsInOneCompletePublish) {
    WholePublish w;
    auto context = KorvelCoreData::mainContext();
    auto project = w.f.project();
    DefaultVideoFileInfo info;
    ASSERT_TRUE(info.readFile(publishSources().standard43));
    auto file = VideoFile::create(context);
    file->loadFrom(info);
    file->setProject(project);
    const double spans[][2] = {{0, 0.6}, {0.7, 1.3}, {1.4, 1.9}};
    for (size_t i = 0; i < w.f.clips.size(); ++i) {
        auto clip = VideoClip::existingObjectWithId(w.f.clips[i].clip, context);
        clip->setFile(file);
        clip->setMarkIn(spans[i][0]);
        clip->setMarkOut(spans[i][1]);
        for (const auto& thumbnail : clip->thumbnails()) thumbnail->setHeight(int16_t(thumbnail->width() * 3 / 4));
    }
    context->save();
    w.start();
    for (const auto& clip : w.f.clips) ImportNotices::post(ImportNotices::ClipDidBecomeReady{clip.clip});

    UndoStack history;
    auto edits = std::make_shared<ClipEdits>(project, &history, nullptr);
    auto middle = VideoClip::existingObjectWithId(w.f.clips[1].clip, context);
    auto piece = edits->split(middle, 1.0);
    ASSERT_TRUE(piece);
    ASSERT_TRUE(edits->combineWithPrevious(piece));
    ASSERT_TRUE(history.undo());
    ASSERT_TRUE(history.undo());
    ASSERT_EQ(project->clipCount(), 3u);
    size_t withoutProject = 0;
    for (const auto& object : context->fetchObjects("VideoClip"))
        if (auto clip = std::dynamic_pointer_cast<VideoClip>(object); clip && !clip->project()) ++withoutProject;
    EXPECT_GE(withoutProject, 2u);

    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{w.f.projectId});
    ASSERT_TRUE(w.completes()) << w.describe();
    w.expectNoDuplicates(0);
    w.f.service.withState([&](FakeVideoService::State& s) { EXPECT_EQ(s.clips.size(), 3u); });
    for (const auto& q : w.f.queues->publishQueues()) EXPECT_EQ(q->operationCount(), 0u) << q->name();
}
