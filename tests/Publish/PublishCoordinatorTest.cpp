// The publish coordinator: each clip's graph, cancel and rebuild, the service sequence and its
// repetitions, against the fake video service in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "Data/DataModelNotices.h"
#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/DockBadge.h"
#include "Platform/RunLoop.h"
#include "Publish/CoordinatorFixture.h"
#include "Publish/EncodeOperation.h"
#include "Publish/SetClipAngleContentOperation.h"
#include "Publish/ThumbnailOperation.h"
#include "Publish/UploadOperation.h"
#include "Utils/KorvelClient.h"
#include "Utils/ProjectNotices.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Goes through the queue's operations and keeps those whose dynamic type is T, in queue order. The
// result shares ownership, so a test can still ask an operation whether it was cancelled or
// finished after it has left its queue.
template <class T>
std::vector<std::shared_ptr<T>> opsOf(const std::shared_ptr<OperationQueue>& q) {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& op : q->operations())
        if (auto t = std::dynamic_pointer_cast<T>(op)) out.push_back(t);
    return out;
}

// Returns a copy, because the parsed body dies with this call. A body that is not a JSON object
// gives an empty Dict, so the caller's field checks report the problem instead of a null pointer
// being followed.
Dict bodyOf(const FakeVideoService::RecordedRequest& r) {
    const Value body = r.json();
    const Dict* d = body.asDict();
    return d ? *d : Dict{};
}

// ---- The graph ----

struct GraphCase {
    // One row gives a clip's stored state and the operations that clipReady must make from it. The
    // three numbers after the clip's times are the publish states of its video and two thumbnails:
    // 0 not made, 1 made, 2 uploaded, 3 attached, 4 given up.
    const char* name;
    ClipSpec clip;
    size_t encodes, thumbnails, uploads;
    bool content;
    // In the table this equals the number of uploads, since the content operation may run only
    // after the files it attaches are in storage. With nothing left to upload it is 0 and the
    // operation can start at once.
    size_t contentDependencies;
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it a failure would
// show the struct as raw bytes instead of the row's name.
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class GraphTest : public ::testing::TestWithParam<GraphCase> {};

// Calls clipReady once and counts what lands in the four queues. The queues are not resumed here,
// so the operations stay where they can be counted and their dependencies read.
TEST_P(GraphTest, BuildsTheOperationsTheFileStatesCallFor) {
    const GraphCase& c = GetParam();
    CoordinatorFixture f;
    f.makeProject({c.clip});
    f.coordinator->clipReady(f.clips[0].clip);
    EXPECT_EQ(f.queues->encodeQueue()->operationCount(), c.encodes);
    EXPECT_EQ(f.queues->thumbnailQueue()->operationCount(), c.thumbnails);
    EXPECT_EQ(f.queues->uploadQueue()->operationCount(), c.uploads);
    auto contents = opsOf<SetClipAngleContentOperation>(f.queues->contentQueue());
    // Asserted rather than expected, because the lines below index contents[0] and would read past
    // the end of an empty vector.
    ASSERT_EQ(contents.size(), c.content ? 1u : 0u);
    if (!c.content) return;
    EXPECT_EQ(contents[0]->dependencies().size(), c.contentDependencies);
    EXPECT_TRUE(contents[0]->hasCompletionBlock());
    // Each upload waits for the operation that makes its file, when one was made.
    for (const auto& upload : opsOf<UploadOperation>(f.queues->uploadQueue())) {
        // Matching is by file id: a video's upload is looked up among the encodes and a
        // thumbnail's among the thumbnail operations. The flag stays false when the file was
        // already on disk and no maker was queued.
        bool makerQueued = false;
        for (const auto& e : opsOf<EncodeOperation>(f.queues->encodeQueue()))
            if (e->videoId() == upload->fileId()) makerQueued = upload->hasDependency(e.get());
        for (const auto& t : opsOf<ThumbnailOperation>(f.queues->thumbnailQueue()))
            if (t->thumbnailId() == upload->fileId()) makerQueued = upload->hasDependency(t.get());
        // In "fresh" the video's upload has the encode as its single dependency, so both sides are
        // true. In "encoded" no maker exists and the upload has no dependencies, so both sides are
        // false.
        EXPECT_EQ(makerQueued, upload->dependencies().size() == 1) << upload->name();
    }
}

// An uploaded file counts as done only while its storage key is known: "uploadedWithKeys" needs no
// uploads, "uploadedWithoutKeys" needs all three again. A given-up thumbnail is skipped, so states
// 1, 4, 1 give two uploads. An angle id ends the work, but an empty one counts as not set and the
// content operation is still made.
INSTANTIATE_TEST_SUITE_P(
    States, GraphTest,
    ::testing::Values(GraphCase{"fresh", {0, 2, 0, 0, 0}, 1, 2, 3, true, 3},
                      GraphCase{"encoded", {0, 2, 1, 1, 1}, 0, 0, 3, true, 3},
                      GraphCase{"uploadedWithKeys", {0, 2, 2, 2, 2, {}, {}, "k"}, 0, 0, 0, true, 0},
                      GraphCase{"uploadedWithoutKeys", {0, 2, 2, 2, 2}, 0, 0, 3, true, 3},
                      GraphCase{"thumbnailGivenUp", {0, 2, 1, 4, 1}, 0, 0, 2, true, 2},
                      GraphCase{"attached", {0, 2, 3, 3, 3, {}, {}, "k"}, 0, 0, 0, false, 0},
                      GraphCase{"attachedOrGivenUp", {0, 2, 3, 4, 3, {}, {}, "k"}, 0, 0, 0, false, 0},
                      GraphCase{"angleIdSet", {0, 2, 2, 2, 2, std::string("a1"), {}, "k"}, 0, 0, 0, false, 0},
                      GraphCase{"emptyAngleId", {0, 2, 2, 2, 2, std::string(""), {}, "k"}, 0, 0, 0, true, 0},
                      // Recorded as made, gone from disk: made again; once in storage, left there.
                      GraphCase{"madeButMissing", {0, 2, 1, 1, 1, {}, {}, {}, false}, 1, 2, 3, true, 3},
                      GraphCase{"uploadedWithoutKeysButMissing", {0, 2, 2, 2, 2, {}, {}, {}, false}, 1, 2, 3, true, 3},
                      GraphCase{"uploadedWithKeysButMissing", {0, 2, 2, 2, 2, {}, {}, "k", false}, 0, 0, 0, true, 0},
                      GraphCase{"givenUpAndMissing", {0, 2, 1, 4, 4, {}, {}, {}, false}, 1, 0, 1, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The clip runs from 12 to 20 seconds, so both thumbnails are expected at (12 + 20) / 2 = 16. Its
// video is already uploaded under an old key while the thumbnails are not made, which lets one
// graph show a kept record and new ones side by side.
TEST(PublishGraph, ThumbnailsAreTakenAtTheClipsMiddleAndUploadsGetTheRunsCredentials) {
    CoordinatorFixture f;
    f.makeProject({{12.0, 20.0, 2, 0, 0, {}, {}, "old"}});
    f.coordinator->clipReady(f.clips[0].clip);
    auto thumbs = opsOf<ThumbnailOperation>(f.queues->thumbnailQueue());
    ASSERT_EQ(thumbs.size(), 2u);
    for (const auto& t : thumbs) EXPECT_DOUBLE_EQ(t->thumbTime(), 16.0);
    auto context = KorvelCoreData::mainContext();
    auto video = EncodedVideo::existingObjectWithId(f.clips[0].video, context);
    auto small = Thumbnail::existingObjectWithId(f.clips[0].smallThumb, context);
    // The uploaded video keeps its stored key; the thumbnails to upload get a fresh record.
    EXPECT_EQ(video->uploadInfo()->fileKey(), std::optional<std::string>("old-clip0.mp4"));
    ASSERT_TRUE(small->uploadInfo());
    EXPECT_FALSE(small->uploadInfo()->fileKey());
    // The fresh record carries the coordinator's own session identifier, tying the upload to this
    // run's credentials. It has no file key yet, because nothing has been uploaded under it.
    EXPECT_EQ(small->uploadInfo()->sessionIdentifier(), f.coordinator->sessionIdentifier());
    EXPECT_EQ(f.coordinator->sessionIdentifier().size(), 36u);
    // Comparing the identifier with an upper-cased copy of itself shows that it contains no
    // lower-case letters.
    EXPECT_EQ(f.coordinator->sessionIdentifier(), [&] {
        std::string s = f.coordinator->sessionIdentifier();
        std::transform(s.begin(), s.end(), s.begin(), ::toupper);
        return s;
    }());
}

// Each fresh clip makes one encode, two thumbnails, three uploads and one content operation, which
// is 7, so two clips make 14. Deleting the first clip must cancel exactly its own 7.
TEST(PublishGraph, ADeletedClipsOperationsAreCancelledAndTheOthersKeepGoing) {
    CoordinatorFixture f;
    f.makeProject({{0, 2}, {2, 4}});
    f.coordinator->clipReady(f.clips[0].clip);
    f.coordinator->clipReady(f.clips[1].clip);
    // The operations are collected before the notice is posted. A cancelled operation that leaves
    // its queue is then still counted, which reading the queues afterwards could miss.
    std::vector<std::shared_ptr<Operation>> all;
    for (const auto& q : f.queues->publishQueues())
        for (const auto& op : q->operations()) all.push_back(op);
    ASSERT_EQ(all.size(), 14u);
    DataModelNotices::post(DataModelNotices::ClipWasDeleted{f.clips[0].clip});
    size_t cancelled = 0;
    for (const auto& op : all) cancelled += op->isCancelled();
    EXPECT_EQ(cancelled, 7u);
    for (const auto& c : opsOf<SetClipAngleContentOperation>(f.queues->contentQueue()))
        EXPECT_EQ(c->isCancelled(), c->clipId() == f.clips[0].clip);
}

// The clip starts with its video and one thumbnail uploaded and the other thumbnail given up, so
// the first graph is a lone content operation. An edit makes those files stale: the states go back
// to 0, the given-up one included, and the new graph holds one encode and two thumbnails.
TEST(PublishGraph, AnEditCancelsTheGraphSavesTheResetAndEncodesAgain) {
    CoordinatorFixture f;
    f.makeProject({{0, 2, 2, 2, 4, {}, {}, "k"}});
    f.coordinator->clipReady(f.clips[0].clip);
    auto before = opsOf<SetClipAngleContentOperation>(f.queues->contentQueue());
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(f.queues->encodeQueue()->operationCount(), 0u);
    DataModelNotices::post(DataModelNotices::ClipWasEdited{f.clips[0].clip});
    // Lets work that the notice queued on the main loop run before the new graph is inspected.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(before[0]->isCancelled());
    auto encodes = opsOf<EncodeOperation>(f.queues->encodeQueue());
    ASSERT_EQ(encodes.size(), 1u);
    EXPECT_EQ(encodes[0]->videoId(), f.clips[0].video);
    EXPECT_EQ(opsOf<ThumbnailOperation>(f.queues->thumbnailQueue()).size(), 2u);
    // The reset reached the store: a fresh context reads state 0 for every file.
    f.store.settle();
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        for (ObjectId id : {f.clips[0].video, f.clips[0].smallThumb, f.clips[0].largeThumb}) {
            auto file = std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(id));
            ASSERT_TRUE(file);
            EXPECT_EQ(file->publishState(), 0);
        }
    });
}

// The files are uploaded but the clip has no angle id, so clipReady leaves an angle operation
// waiting in a queue that is not resumed. A completion check at that moment must leave the project
// at state 3.
TEST(PublishGraph, ACompletionCheckWhileAnAngleIsQueuedDoesNothing) {
    CoordinatorFixture f;
    f.makeProject({{0, 2, 2, 2, 2, {}, std::string("clip-1"), "k"}});
    f.coordinator->clipReady(f.clips[0].clip);
    f.coordinator->checkForCompletedPublish();
    f.settle();
    EXPECT_EQ(f.project()->progressState(), 3);
    EXPECT_FALSE(f.coordinator->publishComplete());
}

// ---- The service sequence ----

struct SequenceCase {
    const char* name;
    std::optional<std::string> angleName, playlistId, playlistName, shareGroup;
    int categoryType;
    bool shared;
    std::vector<ClipSpec> clips;
    size_t angleCalls, playlistCalls, gamePlaylistCalls, shareCalls;
    // The zero-based project positions of the clips that must be created on the service, in
    // ascending order. Clips that already have a service id are missing from it.
    std::vector<int64_t> orders;
    std::string expectedName;  // of a new playlist
    int64_t isPrivate;
};

class SequenceTest : public ::testing::TestWithParam<SequenceCase> {};

// Stores the row's settings, posts the two notices that open the sequence, and then compares both
// sides: the requests the service received and the settings that reached the store.
TEST_P(SequenceTest, MakesOnlyTheCallsTheStoredSettingsLeaveOpen) {
    const SequenceCase& c = GetParam();
    CoordinatorFixture f;
    // Two names are offered so that the choice shows: a project without a stored angle name must
    // end with the first, "Sideline".
    f.service.withState([](FakeVideoService::State& s) {
        s.angleNames["t1"] = Array{Value("Sideline"), Value("End zone")};
    });
    // A stored playlist id has to exist on the service too. Otherwise the coordinator would take
    // the playlist for lost and make a new one, and the expected playlist count of 0 would not
    // hold.
    if (c.playlistId)
        f.service.withState([&](FakeVideoService::State& s) {
            FakeVideoService::Playlist p;
            p.playlistId = *c.playlistId;
            s.playlists[p.playlistId] = p;
        });
    f.makeProject(c.clips);
    auto settings = f.settings();
    settings->setAngleName(c.angleName);
    settings->setPlaylistId(c.playlistId);
    settings->setPlaylistName(c.playlistName);
    settings->setShareGroupId(c.shareGroup);
    settings->setSharedPlaylist(c.shared);
    settings->setCategoryType(int16_t(c.categoryType));
    settings->setGameId(std::string("g1"));
    // Clip creation waits for a bucket, so without this line no clip request would be sent and the
    // order checks would fail.
    settings->setBucket(std::string("bucket-1"));
    KorvelCoreData::mainContext()->save();

    // The start comes first because it makes this project the coordinator's current one; the
    // completed organize step then sets off the service calls for it.
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    f.settle();

    EXPECT_EQ(f.service.requests("GET", "/api/v2/teams/*/angleNames").size(), c.angleCalls);
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists").size(), c.playlistCalls);
    auto game = f.service.requests("POST", "/api/v2/games/*/playlist");
    EXPECT_EQ(game.size(), c.gamePlaylistCalls);
    for (const auto& r : game) EXPECT_TRUE(r.body.empty()) << r.body;
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists/*/share").size(), c.shareCalls);
    auto posted = f.service.requests("POST", "/api/v2/playlists/*/clips");
    std::vector<int64_t> orders;
    for (const auto& r : posted) {
        Dict b = bodyOf(r);
        orders.push_back(b["order"].intOr());
        // The order counts from 0 and the clip number from 1, so the third clip is sent with order
        // 2 and clip number 3.
        EXPECT_EQ(b["clipNumber"].intOr(), b["order"].intOr() + 1);
        EXPECT_EQ(b["isPrivate"].intOr(), c.isPrivate);
    }
    // Sorted because the clip requests need not arrive in project order; only the set of positions
    // is checked.
    std::sort(orders.begin(), orders.end());
    // In "skipsMadeClip" the middle clip already has an id, so the result is 0 and 2. The last
    // clip keeps its position and is not moved up to 1.
    EXPECT_EQ(orders, c.orders);
    // Guards the index below: rows with a stored playlist or a game playlist send no request here,
    // so there is no element 0 to read.
    if (c.playlistCalls)
        EXPECT_EQ(Dict(bodyOf(f.service.requests("POST", "/api/v2/playlists")[0]))["name"].stringOr(), c.expectedName);

    // Every reply is in the store already, and the playlist is marked publishing.
    f.store.settle();
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        auto s = Project::existingObjectWithId(f.projectId, ctx)->publishSettings();
        // A stored angle name must come through unchanged, as "Tower" does in the "stored" row.
        // Otherwise the first name the service offered is kept.
        EXPECT_EQ(s->angleName(), c.angleName ? c.angleName : std::optional<std::string>("Sideline"));
        ASSERT_TRUE(s->playlistId());
        // The flag is true either because it was stored that way or because a share call was made
        // in this run. Without a share group it stays false.
        EXPECT_EQ(s->sharedPlaylist(), c.shared || c.shareCalls > 0);
        if (c.categoryType == 4) EXPECT_EQ(s->playlistName(), std::optional<std::string>("Game g1"));
        for (const auto& clip : Project::existingObjectWithId(f.projectId, ctx)->clips())
            EXPECT_TRUE(clip->korvelClipId() && !clip->korvelClipId()->empty());
    });
    auto statuses = f.service.requests("PUT", "/api/v2/playlists/*");
    // Exactly one status call is allowed. Status 1 marks the playlist as publishing, and since the
    // clips' files are not attached yet no complete status may follow it.
    ASSERT_EQ(statuses.size(), 1u);
    Dict status = bodyOf(statuses[0]);
    EXPECT_EQ(status["status"].intOr(), 1);
}

// "untitled" has no name and falls back to "Untitled", and its share group costs one share call.
// "skipsMadeClip" also has a share group but is already marked shared, so it makes none.
// "gameFootage" has category 4, which swaps the ordinary playlist call for the game one and sends
// its clips with isPrivate 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, SequenceTest,
    ::testing::Values(
        SequenceCase{
            "new", {}, {}, std::string("Week 3"), {}, 0, false, {{}, {}, {}}, 1, 1, 0, 0, {0, 1, 2}, "Week 3", 1},
        SequenceCase{"untitled", {}, {}, {}, std::string("g9"), 0, false, {{}}, 1, 1, 0, 1, {0}, "Untitled", 1},
        SequenceCase{"stored",
                     std::string("Tower"),
                     std::string("playlist-7"),
                     {},
                     {},
                     0,
                     false,
                     {{}, {}},
                     0,
                     0,
                     0,
                     0,
                     {0, 1},
                     "",
                     1},
        SequenceCase{"skipsMadeClip",
                     std::string("Tower"),
                     std::string("playlist-7"),
                     {},
                     std::string("g9"),
                     0,
                     true,
                     {{}, {0, 2, 0, 0, 0, {}, std::string("clip-9")}, {}},
                     0,
                     0,
                     0,
                     0,
                     {0, 2},
                     "",
                     1},
        SequenceCase{"gameFootage", {}, {}, {}, {}, 4, false, {{}, {}}, 1, 0, 1, 0, {0, 1}, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Breaks each call of the sequence in a different way and follows the virtual clock. The angle
// name fails at 0 s, the playlist at 10 s, and the clips and the share at 20 s; the repetitions at
// 30 s succeed. A failed step holds back those that need its result, so the playlist is not asked
// for before the angle name is known.
TEST(PublishSequence, FailedCallsAreLoggedAndMadeAgainTenSecondsLater) {
    CoordinatorFixture f;
    ScopedLogCapture log;
    f.service.withState([](FakeVideoService::State& s) { s.angleNames["t1"] = Array{Value("Sideline")}; });
    f.makeProject({{}, {}});
    f.settings()->setBucket(std::string("b"));
    f.settings()->setShareGroupId(std::string("g9"));
    using Fault = FakeVideoService::Fault;
    f.service.failNext("GET", "/api/v2/teams/*/angleNames", Fault::withStatus(500));
    f.service.failNext("POST", "/api/v2/playlists", Fault::html());
    // A reply without an id is a failed call, never "(null)" in a later path.
    f.service.setReply("POST", "/api/v2/playlists/*/clips", FakeVideoService::Reply::json(Dict{{"clipId", ""}}));
    f.service.failNext("POST", "/api/v2/playlists/*/share", Fault::invalidJson());
    f.service.failNext("PUT", "/api/v2/playlists/*", Fault::wrongShape());

    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    f.settle();
    // One angle request and no playlist request: the sequence stopped at the failed call and did
    // not go on without a name.
    EXPECT_EQ(f.service.requests("GET", "/api/v2/teams/*/angleNames").size(), 1u);
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists").size(), 0u);
    EXPECT_FALSE(log.sink().containing("Failed to get angle name").empty());
    // Stops just short of ten seconds to show that the repetition is not early. The next 0.1 s
    // completes the delay and releases it.
    f.advance(9.9);
    EXPECT_EQ(f.service.requests("GET", "/api/v2/teams/*/angleNames").size(), 1u);
    f.advance(0.1);
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists").size(), 1u);
    EXPECT_FALSE(log.sink().containing("Failed to create playlist").empty());
    f.advance(10);
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists").size(), 2u);
    // Both clips were posted once at 20 s. Their replies carried an empty id, so neither counts as
    // created and both remain due.
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists/*/clips").size(), 2u);
    EXPECT_FALSE(log.sink().containing("Failed to create clip").empty());
    f.service.clearFaults();
    // Unlike failNext, a set reply is not used up by one request, so the empty id is replaced
    // explicitly before the clock moves on.
    f.service.setReply("POST", "/api/v2/playlists/*/clips", FakeVideoService::Reply::json(Dict{{"clipId", "c-1"}}));
    f.advance(10);
    f.advance(10);
    // Two clips tried twice give four requests. The second advance leaves time for another round,
    // so a clip wrongly sent a third time would show up here.
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists/*/clips").size(), 4u);
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists/*/share").size(), 2u);
    EXPECT_EQ(f.project()->clips()[0]->korvelClipId(), std::optional<std::string>("c-1"));
    for (const auto& r : f.service.requests()) EXPECT_EQ(r.path.find("(null)"), std::string::npos) << r.path;
    // Nothing more is pending: another minute sends nothing.
    size_t sent = f.service.requests().size();
    f.advance(60);
    EXPECT_EQ(f.service.requests().size(), sent);
}

// The angle name is stored beforehand, which makes the playlist creation the first call that can
// meet the 401. The stale token must be gone before the repetition ten seconds later, and that
// repetition must then get the playlist.
TEST(PublishSequence, ARefusedSessionClearsTheTokenStartsOneLoginAndIsRepeated) {
    CoordinatorFixture f;
    f.makeProject({{}});
    f.settings()->setAngleName(std::string("Tower"));
    KorvelClient::sharedInstance()->setAccessToken(std::string("stale"));
    f.service.failNext("POST", "/api/v2/playlists", FakeVideoService::Fault::withStatus(401));
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    f.settle();
    EXPECT_FALSE(KorvelClient::sharedInstance()->accessToken().has_value());
    f.advance(10);
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists").size(), 2u);
    EXPECT_TRUE(f.settings()->playlistId());
}

// No bucket is stored at first, so the sequence gets as far as the playlist and the clips wait.
// Setting the bucket on the settings object is enough to release them; no notice is posted a
// second time.
TEST(PublishSequence, ClipsAreCreatedOnceTheBucketArrivesWithoutARestart) {
    CoordinatorFixture f;
    f.makeProject({{}, {}});
    f.settings()->setAngleName(std::string("Tower"));
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    f.settle();
    ASSERT_TRUE(f.settings()->playlistId());
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists/*/clips").size(), 0u);
    // What an upload's credentials reply does.
    f.settings()->setBucket(std::string("bucket-1"));
    // Setting the same value again before the loop runs must not double the work: two clips still
    // give two requests in total.
    f.settings()->setBucket(std::string("bucket-1"));
    f.settle();
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists/*/clips").size(), 2u);
    // A later change of bucket finds both clips with ids already, so the request count stays at 2.
    f.settings()->setBucket(std::string("bucket-2"));
    f.settle();
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists/*/clips").size(), 2u);
    f.store.settle();
    // Nothing here saves the context after the bucket was set, so finding it in the store shows
    // that the coordinator saved it.
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        EXPECT_TRUE(Project::existingObjectWithId(f.projectId, ctx)->publishSettings()->bucket());
    });
}

// While a creation is unanswered its clip still has no service id and looks the same as one never
// sent. The coordinator must remember what is in flight, or the second createClips call would make
// duplicates on the service.
TEST(PublishSequence, ASecondRunNeverSendsAClipCreationThatIsInFlight) {
    CoordinatorFixture f;
    f.makeProject({{}, {}});
    f.settings()->setAngleName(std::string("Tower"));
    f.settings()->setBucket(std::string("b"));
    f.service.failNext("POST", "/api/v2/playlists/*/clips",
                       FakeVideoService::Fault::delayed(std::chrono::milliseconds(300)), 2);
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    // Waits for the requests, not the replies. With replies delayed by 300 ms, both creations are
    // still open when createClips is called again.
    RunLoop::runUntil([&] { return f.service.requests("POST", "/api/v2/playlists/*/clips").size() == 2; });
    f.coordinator->createClips();
    f.settle();
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists/*/clips").size(), 2u);
}

// The first clip has one given-up thumbnail, and that must not hold the project back. A second
// completePublish sends the complete status and the completion notice again, yet the log line
// appears only once.
TEST(PublishSequence, CompletionNeedsEveryClipAttachedAndRunsItsTailAgainOnASecondCall) {
    CoordinatorFixture f;
    ScopedLogCapture log;
    f.makeProject({{0, 2, 3, 3, 4, std::string("a1"), std::string("c1"), "k"},
                   {0, 2, 3, 3, 3, std::string("a2"), std::string("c2"), "k"}});
    f.settings()->setPlaylistId(std::string("playlist-1"));
    // The playlist must exist on the fake service, because the project counts as complete only
    // after its complete status has been accepted.
    f.service.withState([](FakeVideoService::State& s) {
        FakeVideoService::Playlist p;
        p.playlistId = "playlist-1";
        s.playlists[p.playlistId] = p;
    });
    size_t completions = 0;
    NotificationObservations obs;
    obs.add(Notice::PublishDidComplete, [&](const Notification&) { ++completions; });
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    f.coordinator->completePublish();
    f.settle();
    EXPECT_EQ(f.project()->progressState(), 4);
    EXPECT_EQ(DockBadge::shared().label(), std::optional<std::string>("100%"));
    EXPECT_EQ(completions, 1u);
    f.coordinator->completePublish();
    f.settle();
    EXPECT_EQ(completions, 2u);
    EXPECT_EQ(log.sink().containing("PublishComplete").size(), 1u);
    auto statuses = f.service.requests("PUT", "/api/v2/playlists/*");
    // One status call for each completePublish, both with status 2. A status 1 among them would
    // put a finished playlist back to publishing.
    ASSERT_EQ(statuses.size(), 2u);
    for (const auto& r : statuses) {
        Dict b = bodyOf(r);
        EXPECT_EQ(b["status"].intOr(), 2);
    }
    f.service.withState([](FakeVideoService::State& s) { EXPECT_EQ(s.playlists["playlist-1"].status, 2); });
    // Nothing lowers the state: the sequence of a second organize completion keeps state 4.
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    f.settle();
    EXPECT_EQ(f.project()->progressState(), 4);
    EXPECT_EQ(f.service.requests("PUT", "/api/v2/playlists/*").size(), 2u);  // no status 1 at state 4
}

// Once every file is on the service, the publish folder holds only the published files: the
// temporary encode kept for the next encode, partial outputs and killed runs' folders go.
TEST(PublishSequence, ACompletedPublishLeavesNothingTemporaryInItsFolder) {
    CoordinatorFixture f;
    f.makeProject({{0, 2, 3, 3, 3, std::string("a1"), std::string("c1"), "k"}});
    // The published files of clip 0 are expected here from makeProject, so the loop below adds
    // only the scratch files.
    const std::filesystem::path folder = std::filesystem::path(*f.project()->directory()) / "Publish";
    // The nested folder must exist before the loop, since an ofstream does not create folders and
    // would fail silently for the log inside it.
    std::filesystem::create_directories(folder / ".encode-Kil1ed");
    for (const char* name : {"encoding.mp4", ".clip0.partial.mp4", ".clip0-64.partial.jpg", ".encode-Kil1ed/x.log"})
        std::ofstream(folder / name) << "scratch";
    // The publish completes once the service has its playlist's complete status.
    f.settings()->setPlaylistId(std::string("playlist-1"));
    f.service.withState([](FakeVideoService::State& s) {
        FakeVideoService::Playlist p;
        p.playlistId = "playlist-1";
        s.playlists[p.playlistId] = p;
    });
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    f.coordinator->completePublish();
    f.settle();
    ASSERT_EQ(f.project()->progressState(), 4);
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    // Comparing the whole set checks both directions: leftovers must go, the folder of the killed
    // run included, and the three published files must survive the cleaning.
    EXPECT_EQ(names, (std::set<std::string>{"clip0.mp4", "clip0-64.jpg", "clip0-320.jpg"}));
}

// The first project has one clip whose files are uploaded but not attached. The second has no
// clips, where a plain "every clip is attached" test would be true for lack of a counterexample,
// so the empty case needs its own refusal.
TEST(PublishSequence, ANotYetAttachedClipOrAProjectWithoutClipsNeverCompletes) {
    CoordinatorFixture f;
    f.makeProject(
        {{0, 2, 3, 3, 3, std::string("a1"), std::string("c1"), "k"}, {0, 2, 2, 2, 2, {}, std::string("c2"), "k"}});
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    f.coordinator->completePublish();
    EXPECT_EQ(f.project()->progressState(), 3);
    CoordinatorFixture g;
    g.makeProject({});
    ProjectNotices::post(ProjectNotices::ProjectDidStart{g.projectId});
    g.coordinator->completePublish();
    EXPECT_EQ(g.project()->progressState(), 3);
}

// ---- Cancel ----

TEST(PublishCancel, TheCancelledStatusReachesTheServiceAfterTheProjectIsGone) {
    // The cancelled status has to outlive the project. The coordinator must keep what the call and
    // its log line need, because the repetitions run after the object has been deleted.
    CoordinatorFixture f;
    ScopedLogCapture log;
    f.makeProject({{}});
    f.settings()->setAngleName(std::string("Tower"));
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    f.settle();
    // Copied out now, since the settings go with the project and the id is needed for the last
    // check.
    auto playlistId = f.settings()->playlistId();
    ASSERT_TRUE(playlistId);
    f.service.failNext("PUT", "/api/v2/playlists/*", FakeVideoService::Fault::withStatus(500), 2);
    // Drops the publishing status sent earlier, so the count below covers only the calls made for
    // the cancel.
    f.service.clearRequests();
    // The window deletes the project right after posting the cancel.
    ProjectNotices::post(ProjectNotices::ProjectDidCancel{f.projectId});
    auto context = KorvelCoreData::mainContext();
    context->deleteObject(f.project());
    context->save();
    bool settled = false;
    // Registered after the cancel was posted, while the call is still open. Two refusals put the
    // tries at 0, 10 and 20 s, so the callback must not have run at 10 s and must have run at 20
    // s.
    f.coordinator->whenCancelSettled([&] { settled = true; });
    f.settle();
    f.advance(10);
    EXPECT_FALSE(settled);
    f.advance(10);
    EXPECT_TRUE(settled);
    auto statuses = f.service.requests("PUT", "/api/v2/playlists/*");
    ASSERT_EQ(statuses.size(), 3u);
    for (const auto& r : statuses) {
        Dict b = bodyOf(r);
        EXPECT_EQ(b["status"].intOr(), 4);
    }
    f.service.withState([&](FakeVideoService::State& s) { EXPECT_EQ(s.playlists[*playlistId].status, 4); });
    // Once a try has succeeded, nothing more may be sent, however long the clock runs.
    f.advance(120);
    EXPECT_EQ(f.service.requests("PUT", "/api/v2/playlists/*").size(), 3u);
    EXPECT_EQ(log.sink().containing("ProjectCancel").size(), 1u);
    EXPECT_EQ(log.sink().containing("Project=(null)").size(), 0u);
}

// The call after a cancel has a limited number of tries, unlike the complete status of a finished
// publish, which is repeated until it is answered. No organize notice is posted, so no publishing
// status mixes into the count.
TEST(PublishCancel, AStatusCallThatNeverSucceedsStopsAfterItsTries) {
    CoordinatorFixture f;
    f.makeProject({{}});
    f.settings()->setPlaylistId(std::string("playlist-x"));
    f.service.failNext("PUT", "/api/v2/playlists/*", FakeVideoService::Fault::withStatus(500), 100);
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::ProjectDidCancel{f.projectId});
    // Covers the first try and up to ten repetitions at ten-second spacing. If
    // kFinalStatusAttempts were raised above 11, this loop would have to grow with it.
    for (int i = 0; i < 10; ++i) f.advance(10);
    EXPECT_EQ(f.service.requests("PUT", "/api/v2/playlists/*").size(),
              size_t(PublishCoordinator::kFinalStatusAttempts));
}

// A cancel can arrive before a project has been started. There is no playlist to mark then, so no
// request goes out, but the cancel is still logged.
TEST(PublishCancel, WithoutAProjectTheCancelSendsNothingAndLogsNull) {
    CoordinatorFixture f;
    ScopedLogCapture log;
    ProjectNotices::post(ProjectNotices::ProjectDidCancel{});
    f.settle();
    EXPECT_TRUE(f.service.requests().empty());
    EXPECT_EQ(log.sink().containing("Project=(null)").size(), 1u);
}

// Two things are left over from the first project when it is cancelled: the repetition of its
// refused playlist call and a queued completion check. The second project has its clip attached,
// so a stray check applied to it could wrongly complete it.
TEST(PublishCancel, ARepetitionMadeForACancelledProjectNeverTouchesTheNextOne) {
    CoordinatorFixture f;
    f.makeProject({{0, 2, 3, 3, 3, std::string("a"), std::string("c"), "k"}});
    ObjectId first = f.projectId;
    f.settings()->setAngleName(std::string("Tower"));
    f.service.failNext("POST", "/api/v2/playlists", FakeVideoService::Fault::withStatus(500));
    ProjectNotices::post(ProjectNotices::ProjectDidStart{first});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{first});
    f.settle();
    f.coordinator->checkForCompletedPublish();  // queued for the first project
    ProjectNotices::post(ProjectNotices::ProjectDidCancel{first});
    // Emptied so that f.clips describes only the second project from here on.
    f.clips.clear();
    ObjectId second = f.makeProject({{0, 2, 3, 3, 3, std::string("a"), std::string("c"), "k"}});
    ProjectNotices::post(ProjectNotices::ProjectDidStart{second});
    // Thirty seconds pass three repetition times. The only playlist request stays the one the
    // first project made, since the second has not posted its organize notice.
    f.advance(30);
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists").size(), 1u);
    EXPECT_EQ(f.project()->progressState(), 3);
    EXPECT_FALSE(f.coordinator->publishComplete());
}

}  // namespace

namespace {

// With both clips attached before the start, no operation will finish later and trigger a
// completion check. The coordinator has to find out from the stored states alone that only the
// complete status is missing.
TEST(PublishResume, AProjectKilledAfterItsLastAngleWasSavedCompletesAndStaysComplete) {
    CoordinatorFixture f;
    f.makeProject({{0, 2, 3, 3, 3, std::string("a1"), std::string("c1"), "k"},
                   {2, 4, 3, 3, 4, std::string("a2"), std::string("c2"), "k"}});
    f.settings()->setAngleName(std::string("Tower"));
    f.settings()->setPlaylistId(std::string("playlist-1"));
    f.settings()->setBucket(std::string("b"));
    f.service.withState([](FakeVideoService::State& s) {
        FakeVideoService::Playlist p;
        p.playlistId = "playlist-1";
        s.playlists[p.playlistId] = p;
    });
    // Saved before the notices, so that the run starts from a store that looks like the one a
    // killed process left behind.
    KorvelCoreData::mainContext()->save();
    // The publishing mark is slow to arrive: the complete status must still be the last word.
    f.service.failNext("PUT", "/api/v2/playlists/*", FakeVideoService::Fault::delayed(std::chrono::milliseconds(300)));
    // What the window posts for a project resumed at state 3.
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    for (const auto& c : f.clips) ImportNotices::post(ImportNotices::ClipDidBecomeReady{c.clip});
    f.settle();
    EXPECT_EQ(f.project()->progressState(), 4);
    // Attached clips get no graph, so announcing them as ready must leave the queues empty.
    for (const auto& q : f.queues->publishQueues()) EXPECT_EQ(q->operationCount(), 0u);
    EXPECT_TRUE(f.service.requests("POST", "/api/v2/playlists/*/clips").empty());
    // The publishing call is answered 300 ms late. Sending the complete status without regard for
    // that could leave the playlist at 1, so the final value on the service is checked, not just
    // the calls.
    f.service.withState([](FakeVideoService::State& s) { EXPECT_EQ(s.playlists["playlist-1"].status, 2); });
    f.store.settle();
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        EXPECT_EQ(Project::existingObjectWithId(f.projectId, ctx)->progressState(), 4);
    });
    f.advance(600);
    EXPECT_EQ(f.project()->progressState(), 4);
}

// A refused angle call leaves a copy of the operation waiting to be tried again. The project is
// cancelled and replaced during that wait, and the copy must end as cancelled without sending its
// call or acting on the new project.
TEST(PublishCancel, ARetryCopyThatJoinsAfterACancelNeverCompletesTheNextProject) {
    CoordinatorFixture f;
    f.makeProject({{0, 2, 2, 2, 2, {}, std::string("clip-1"), "k"}});
    ObjectId first = f.projectId;
    f.settings()->setPlaylistId(std::string("playlist-1"));
    f.service.failNext("POST", "/api/v2/playlists/*/clips/*/angles", FakeVideoService::Fault::withStatus(500));
    ProjectNotices::post(ProjectNotices::ProjectDidStart{first});
    f.resumeQueues();
    f.coordinator->clipReady(f.clips[0].clip);
    RunLoop::runUntil([&] { return f.queues->waitingCopies().size() == 1; });
    // Held here because the copy may leave the waiting list once the project is cancelled, and its
    // end state is still needed.
    auto copy = f.queues->waitingCopies()[0];
    ProjectNotices::post(ProjectNotices::ProjectDidCancel{first});
    f.clips.clear();
    ObjectId second = f.makeProject({{0, 2, 2, 2, 2, {}, std::string("clip-2"), "k"}});
    ProjectNotices::post(ProjectNotices::ProjectDidStart{second});
    // Moves the clock on so that the copy's waiting time can run out, then waits for it to finish.
    // One angle request in total proves that it sent nothing when it woke.
    f.advance(15);
    RunLoop::runUntil([&] { return copy->isFinished(); });
    f.settle();
    EXPECT_TRUE(copy->isCancelled());
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists/*/clips/*/angles").size(), 1u);
    EXPECT_EQ(f.project()->progressState(), 3);
    EXPECT_FALSE(f.coordinator->publishComplete());
}

// ---- Stopping for an exit ----

// The service calls an exit stop found in flight, by the route whose replies come late.
TEST(PublishExit, CallsInFlightAtTheStopAreAnsweredAndSavedAndNoneIsMadeAfterIt) {
    // Stopping for an exit has two duties: replies already on their way are still saved, or the
    // service would hold clips the store knows nothing of, and no new call is started. Two clip
    // creations and one share are open when the stop comes.
    CoordinatorFixture f;
    f.makeProject({{}, {}});
    f.settings()->setAngleName(std::string("Tower"));
    f.settings()->setBucket(std::string("b"));
    f.settings()->setShareGroupId(std::string("g1"));
    const auto late = FakeVideoService::Fault::delayed(std::chrono::milliseconds(300));
    f.service.failNext("POST", "/api/v2/playlists/*/clips", late, 2);
    f.service.failNext("POST", "/api/v2/playlists/*/share", late, 1);
    // The publishing mark fails: its repetition would come after the stop.
    f.service.failNext("PUT", "/api/v2/playlists/*", FakeVideoService::Fault::withStatus(500), 1);
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    // The stop must come after the three requests were sent and before their 300 ms replies, so
    // the wait is on recorded requests.
    ASSERT_TRUE(RunLoop::runUntil([&] {
        return f.service.requests("POST", "/api/v2/playlists/*/clips").size() == 2 &&
               f.service.requests("POST", "/api/v2/playlists/*/share").size() == 1;
    }));
    f.coordinator->stopForExit();
    EXPECT_FALSE(f.coordinator->isSettledForExit());
    ASSERT_TRUE(RunLoop::runUntil([&] { return f.coordinator->isSettledForExit(); }));
    // Counted after the coordinator has settled. The minute that follows covers the time at which
    // the refused publishing status would have been repeated.
    const size_t sent = f.service.requests().size();
    // A clip made ready after the stop gets no graph.
    f.coordinator->clipReady(f.clips[0].clip);
    for (const auto& q : f.queues->publishQueues()) EXPECT_EQ(q->operationCount(), 0u);
    f.advance(60);
    EXPECT_EQ(f.service.requests().size(), sent);
    f.store.settle();
    // The ids are read from the service and compared with those in the store, so a clip created
    // but not saved would be noticed. The size check that follows rules out a match between two
    // empty sets.
    std::set<std::string> serviceClips;
    f.service.withState([&](FakeVideoService::State& s) {
        for (const auto& [id, clip] : s.clips) serviceClips.insert(id);
    });
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::existingObjectWithId(f.projectId, ctx);
        ASSERT_TRUE(project);
        EXPECT_TRUE(project->publishSettings()->sharedPlaylist());
        std::set<std::string> stored;
        for (const auto& clip : project->clips())
            if (clip->korvelClipId()) stored.insert(*clip->korvelClipId());
        EXPECT_EQ(stored, serviceClips);
        EXPECT_EQ(stored.size(), 2u);
    });
}

// Both clips are ready for their angles, but the stop comes after just one angle request. The
// answered one must be saved as attached and the other must stay unsent, so that a later run can
// still make it.
TEST(PublishExit, AnAngleSentBeforeTheStopIsSavedAndOneNotYetSentNeverIs) {
    CoordinatorFixture f;
    f.makeProject({{0, 2, 2, 2, 2, {}, std::string("clip-1"), "k"}, {0, 2, 2, 2, 2, {}, std::string("clip-2"), "k"}});
    f.settings()->setPlaylistId(std::string("playlist-1"));
    f.service.withState([](FakeVideoService::State& s) {
        FakeVideoService::Playlist p;
        p.playlistId = "playlist-1";
        s.playlists[p.playlistId] = p;
        for (const char* id : {"clip-1", "clip-2"}) {
            FakeVideoService::Clip c;
            c.clipId = id;
            c.playlistId = p.playlistId;
            s.clips[id] = c;
        }
    });
    KorvelCoreData::mainContext()->save();
    const char* angles = "/api/v2/playlists/*/clips/*/angles";
    // The delay covers two requests so that the one sent is slow whichever clip it belongs to.
    f.service.failNext("POST", angles, FakeVideoService::Fault::delayed(std::chrono::milliseconds(300)), 2);
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    for (const auto& c : f.clips) f.coordinator->clipReady(c.clip);
    f.resumeQueues();
    ASSERT_TRUE(RunLoop::runUntil([&] { return f.service.requests("POST", angles).size() == 1; }));
    f.coordinator->stopForExit();
    ASSERT_TRUE(RunLoop::runUntil([&] { return f.coordinator->isSettledForExit(); }));
    f.advance(60);
    ASSERT_EQ(f.service.requests("POST", angles).size(), 1u);
    const std::string path = f.service.requests("POST", angles)[0].path;
    // Which clip goes first is not fixed, so the clip id is read from the request's path.
    const std::string posted = path.find("clip-1") != std::string::npos ? "clip-1" : "clip-2";
    std::string angleId;
    f.service.withState([&](FakeVideoService::State& s) {
        // An ASSERT inside a lambda ends only the lambda, not the test. It still keeps the next
        // line from reading an empty list.
        ASSERT_EQ(s.clips[posted].angleIds.size(), 1u);
        angleId = s.clips[posted].angleIds[0];
    });
    f.store.settle();
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::existingObjectWithId(f.projectId, ctx);
        ASSERT_TRUE(project);
        for (const auto& clip : project->clips()) {
            // An unset service id compares unequal to the posted one, so such a clip would fall
            // into the other branch and be checked as not attached.
            if (clip->korvelClipId() == posted) {
                EXPECT_EQ(clip->korvelClipAngleId(), angleId);
                EXPECT_EQ(clip->minimumPublishState(), PublishStateAttached);
            } else {
                EXPECT_FALSE(clip->korvelClipAngleId().has_value());
                EXPECT_LT(clip->minimumPublishState(), PublishStateAttached);
            }
        }
    });
}

// Waiting for an upload on the main thread would deadlock, because the upload waits for the main
// context's queue in turn. Five uploads are held in their credentials loop while the project is
// cancelled and deleted.
TEST(PublishCancel, TheMainThreadNeverWaitsForUploadsInTheirCredentialsLoop) {
    CoordinatorFixture f;
    // The video is made and both thumbnails are given up, so each of the five clips has one upload
    // and nothing that must run before it.
    std::vector<ClipSpec> specs(5, ClipSpec{0, 2, 1, 4, 4});
    f.makeProject(specs);
    for (const auto& c : f.clips) {
        auto video = EncodedVideo::existingObjectWithId(c.video, KorvelCoreData::mainContext());
        std::ofstream(*video->fileName()) << "video bytes";
    }
    // Every credentials request is refused: each upload waits out its spaced loop.
    f.service.failNext("POST", "/api/v2/upload-requests/move", FakeVideoService::Fault::withStatus(500), 1000);
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    for (const auto& c : f.clips) f.coordinator->clipReady(c.clip);
    f.resumeQueues();
    // The uploads work on real threads but space their tries by the virtual clock. Each round
    // gives the threads up to 50 ms of real time and then moves the clock by one second; the limit
    // of 100 rounds keeps a stuck upload from looping forever.
    for (int i = 0; i < 100 && f.service.requests("POST", "/api/v2/upload-requests/move").size() < 5; ++i) {
        RunLoop::runUntil([&] { return f.service.requests("POST", "/api/v2/upload-requests/move").size() >= 5; },
                          std::chrono::milliseconds(50));
        f.scheduler->advanceSeconds(1);
    }
    ASSERT_GE(f.service.requests("POST", "/api/v2/upload-requests/move").size(), 5u);
    auto uploads = opsOf<UploadOperation>(f.queues->uploadQueue());
    ASSERT_EQ(uploads.size(), 5u);
    // If an upload had already finished, the cancel below would not meet it in its loop and the
    // case would prove nothing.
    for (const auto& u : uploads) EXPECT_FALSE(u->isFinished());
    // Posted and handled on the main thread; nothing here may wait for an upload's thread,
    // which itself waits on the main context's queue.
    ProjectNotices::post(ProjectNotices::ProjectDidCancel{f.projectId});
    auto context = KorvelCoreData::mainContext();
    context->deleteObject(f.project());
    context->save();
    // The main loop has to run here so that the uploads can get their turn on the main context's
    // queue and end. The limit of 20 s of real time turns an upload that never ends into a
    // failure.
    EXPECT_TRUE(RunLoop::runUntil(
        [&] {
            for (const auto& q : f.queues->publishQueues())
                if (q->operationCount() > 0) return false;
            return true;
        },
        std::chrono::seconds(20)));
    for (const auto& u : uploads) EXPECT_TRUE(u->isFinished());
}

}  // namespace

namespace {

// ---- The final state ----

// The playlist (and its clips) as an earlier run left them on the service.
void seedPlaylist(CoordinatorFixture& f, const std::string& playlistId, const std::vector<std::string>& clipIds) {
    // The link is written in both directions, the playlist listing its clips and each clip naming
    // its playlist. The clips get no angles here, even when the project's own clips are stored as
    // attached.
    f.service.withState([&](FakeVideoService::State& s) {
        FakeVideoService::Playlist p;
        p.playlistId = playlistId;
        p.clipIds = clipIds;
        s.playlists[p.playlistId] = p;
        for (const auto& id : clipIds) {
            FakeVideoService::Clip c;
            c.clipId = id;
            c.playlistId = playlistId;
            s.clips[id] = c;
        }
    });
}

// Every clip attached, the playlist stored: only the share and the complete status are left.
void makeAttachedProject(CoordinatorFixture& f, std::optional<std::string> shareGroup) {
    // The service ids c1 and c2 and the playlist id must match what is seeded below, or the
    // coordinator would find the stored playlist missing. Passing no share group leaves only the
    // complete status open.
    f.makeProject({{0, 2, 3, 3, 3, std::string("a1"), std::string("c1"), "k"},
                   {2, 4, 3, 3, 3, std::string("a2"), std::string("c2"), "k"}});
    seedPlaylist(f, "playlist-1", {"c1", "c2"});
    auto settings = f.settings();
    settings->setAngleName(std::string("Tower"));
    settings->setPlaylistId(std::string("playlist-1"));
    settings->setBucket(std::string("b"));
    settings->setShareGroupId(shareGroup);
    KorvelCoreData::mainContext()->save();
}

// Reads through a separate context once the store has settled, so a state set in memory but not
// saved is not mistaken for a stored one. It returns -1, which is no progress state, when the
// project is not in the store.
int storedProgressState(CoordinatorFixture& f) {
    f.store.settle();
    int state = -1;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        if (auto p = Project::existingObjectWithId(f.projectId, ctx)) state = p->progressState();
    });
    return state;
}

// Counts the completions posted while it lives.
struct CompletionCount {
    // The handler keeps a pointer to this object, so it must stay where it was made and not be
    // copied or moved.
    CompletionCount() {
        observations.add(Notice::PublishDidComplete, [this](const Notification&) { ++count; });
    }
    size_t count = 0;
    // Declared after the count, so it is destroyed first and the handler is released while the
    // count still exists.
    NotificationObservations observations;
};

// What the window posts for a project organised (or resumed at the upload screen).
void organized(CoordinatorFixture& f) {
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
}

// The ids "playlist-1" and "g1" are those of makeAttachedProject when called with group g1, so
// this helper fits only projects made that way.
void expectCompleteAndShared(CoordinatorFixture& f, size_t completions) {
    EXPECT_EQ(storedProgressState(f), 4);
    EXPECT_EQ(completions, 1u);
    f.service.withState([](FakeVideoService::State& s) {
        EXPECT_EQ(s.playlists["playlist-1"].status, 2);
        EXPECT_EQ(s.playlists["playlist-1"].sharedWith, std::vector<std::string>{"g1"});
    });
}

// The method and route are used twice, to set the refusals and to count the requests, so both
// refer to the same call.
struct FinalCallCase {
    const char* name;
    const char* method;
    const char* route;
};

class FinalCalls : public ::testing::TestWithParam<FinalCallCase> {};

// The project is published only once the service has the complete status and the share;
// each is asked for again every ten seconds, for as long as it is refused.
TEST_P(FinalCalls, TheFinalStateWaitsUntilTheServiceAnswersHoweverOftenItRefuses) {
    const auto& c = GetParam();
    CoordinatorFixture f;
    makeAttachedProject(f, std::string("g1"));
    // Three more than the number of tries a cancelled project gets, which shows that this limit
    // does not apply to a publish that is still wanted.
    const int refusals = PublishCoordinator::kFinalStatusAttempts + 3;
    f.service.failNext(c.method, c.route, FakeVideoService::Fault::withStatus(503), refusals);
    CompletionCount completions;
    organized(f);
    f.settle();
    // The first refusal comes with the settle above and each advance allows one more. At check i
    // at most i + 1 refusals are used up, so even the last check, at refusals - 2, still has one
    // ahead and the state must be 3.
    for (int i = 0; i < refusals - 1; ++i) {
        ASSERT_EQ(f.project()->progressState(), 3) << "after " << i * 10 << " s";
        EXPECT_EQ(completions.count, 0u);
        EXPECT_FALSE(f.coordinator->publishComplete());
        if (i == refusals - 2) EXPECT_EQ(storedProgressState(f), 3);
        f.advance(10);
    }
    // Allows up to a minute for the accepted call and whatever remains after it, and stops as soon
    // as the project is final.
    for (int i = 0; i < 6 && f.project()->progressState() != 4; ++i) f.advance(10);
    EXPECT_EQ(f.project()->progressState(), 4);
    // More requests than refusals means that at least one was let through, so the final state
    // rests on an answer from the service.
    EXPECT_GT(f.service.requests(c.method, c.route).size(), size_t(refusals));
    expectCompleteAndShared(f, completions.count);
}

INSTANTIATE_TEST_SUITE_P(Refused, FinalCalls,
                         ::testing::Values(FinalCallCase{"completeStatus", "PUT", "/api/v2/playlists/*"},
                                           FinalCallCase{"share", "POST", "/api/v2/playlists/*/share"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The process ends while the complete status is still refused: the saved state is not final,
// so the next run (a new coordinator on the same store) asks for it again and completes.
TEST(PublishFinal, TheNextRunResumesACompleteStatusTheServiceNeverAnswered) {
    CoordinatorFixture f;
    makeAttachedProject(f, std::string("g1"));
    f.service.failNext("PUT", "/api/v2/playlists/*", FakeVideoService::Fault::withStatus(503), 1000);
    f.service.failNext("POST", "/api/v2/playlists/*/share", FakeVideoService::Fault::withStatus(503), 1000);
    organized(f);
    for (int i = 0; i < 3; ++i) f.advance(10);
    // Read from the store, because the next run has nothing else to go by. A stored 4 here would
    // mean that the complete status is never asked for again.
    EXPECT_EQ(storedProgressState(f), 3);

    // The old coordinator goes before the faults are cleared, so it cannot complete the project
    // itself, and before the new one exists, so the two never answer the same notices.
    f.coordinator.reset();
    f.service.clearFaults();
    f.coordinator = PublishCoordinator::create(f.queues);
    // Created after the first run has ended, so the expected single completion belongs to the
    // second.
    CompletionCount completions;
    organized(f);
    f.settle();
    expectCompleteAndShared(f, completions.count);
}

// ---- A stored playlist the service no longer has ----

TEST(PublishSequence, AStoredPlaylistTheServiceHasNotIsMadeAgainOnceWithItsClips) {
    CoordinatorFixture f;
    ScopedLogCapture log;
    // Two clips attached to the lost playlist, one with its files uploaded but no angle yet.
    f.makeProject({{0, 2, 3, 3, 3, std::string("a1"), std::string("c1"), "k"},
                   {2, 4, 3, 3, 3, std::string("a2"), std::string("c2"), "k"},
                   {4, 6, 2, 2, 2, {}, std::string("c3"), "k"}});
    // The id "lost-1" is stored in the project but never put on the service, so the first call
    // that names it finds no playlist.
    auto settings = f.settings();
    settings->setAngleName(std::string("Tower"));
    settings->setPlaylistId(std::string("lost-1"));
    settings->setBucket(std::string("b"));
    KorvelCoreData::mainContext()->save();
    organized(f);
    for (const auto& c : f.clips) ImportNotices::post(ImportNotices::ClipDidBecomeReady{c.clip});
    f.resumeQueues();
    // Up to 120 s of virtual time, cut short on completion, for finding the loss, making the
    // playlist and clips again and attaching their angles.
    for (int i = 0; i < 12 && f.project()->progressState() != 4; ++i) f.advance(10);
    ASSERT_EQ(f.project()->progressState(), 4);

    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists").size(), 1u);
    const auto playlistId = f.settings()->playlistId().value_or("");
    EXPECT_NE(playlistId, "lost-1");
    f.service.withState([&](FakeVideoService::State& s) {
        EXPECT_EQ(s.playlists.size(), 1u);
        EXPECT_EQ(s.playlists[playlistId].status, 2);
        // The two clips that were attached to the lost playlist must be made again as well. Their
        // old angle ids are worth nothing on the new one, so one angle for each of the three clips
        // is required.
        ASSERT_EQ(s.playlists[playlistId].clipIds.size(), 3u);
        for (const auto& id : s.playlists[playlistId].clipIds) EXPECT_EQ(s.clips[id].angles.size(), 1u) << id;
    });
    std::vector<int64_t> orders;
    for (const auto& r : f.service.requests("POST", "/api/v2/playlists/*/clips"))
        orders.push_back(bodyOf(r)["order"].intOr());
    std::sort(orders.begin(), orders.end());
    // Each position occurs once, so no clip was created twice while the old ids were being
    // replaced.
    EXPECT_EQ(orders, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_FALSE(log.sink().containing("lost-1").empty()) << "no log line names the playlist the service lost";
    EXPECT_EQ(log.sink().containing("making a new one").size(), 1u);
    // After completion ten more minutes must bring no request, which shows that no repetition
    // aimed at the old playlist is left.
    const size_t sent = f.service.requests().size();
    f.advance(600);
    EXPECT_EQ(f.service.requests().size(), sent);
}

// A new playlist that is lost as well is not made a third time: the sequence stops there.
TEST(PublishSequence, APlaylistLostTwiceIsNotMadeAgain) {
    CoordinatorFixture f;
    ScopedLogCapture log;
    f.makeProject({{0, 2, 3, 3, 3, std::string("a1"), std::string("c1"), "k"}});
    f.settings()->setAngleName(std::string("Tower"));
    f.settings()->setPlaylistId(std::string("lost-1"));
    f.settings()->setBucket(std::string("b"));
    KorvelCoreData::mainContext()->save();
    // With 404 for the status calls, the newly made playlist looks lost too. Without a limit the
    // coordinator would go on making playlists for as long as it ran.
    f.service.failNext("PUT", "/api/v2/playlists/*", FakeVideoService::Fault::withStatus(404), 1000);
    organized(f);
    for (const auto& c : f.clips) ImportNotices::post(ImportNotices::ClipDidBecomeReady{c.clip});
    f.resumeQueues();
    for (int i = 0; i < 60; ++i) f.advance(10);
    EXPECT_EQ(f.service.requests("POST", "/api/v2/playlists").size(), 1u);
    // These are upper bounds, not exact counts: what matters over the ten minutes is that the
    // calls stop instead of repeating every ten seconds.
    EXPECT_LE(f.service.requests("PUT", "/api/v2/playlists/*").size(), 4u);
    EXPECT_LE(f.service.requests("POST", "/api/v2/playlists/*/clips").size(), 2u);
    // The complete status was never accepted, so the project stays at 3 and is not shown as
    // published.
    EXPECT_EQ(f.project()->progressState(), 3);
}

}  // namespace
