// The clip angle operation: its body field by field, its readiness, and its replies from the
// fake video service.
#include <gtest/gtest.h>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Platform/RunLoop.h"
#include "Publish/CoordinatorFixture.h"
#include "Publish/PublishNotices.h"
#include "Publish/SetClipAngleContentOperation.h"
#include "Utils/KorvelClient.h"
#include "Utils/NetworkMonitor.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The tm fields count years from 1900 and months from 0, so 2013 and 5 become 113 and 4. timegm
// reads them as UTC, which keeps the result the same in every time zone, and the milliseconds are
// added last because time_t holds whole seconds.
Date utc(int y, int mo, int d, int h, int mi, int s, int ms) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

TEST(ClipAngleBody, CarriesEveryFieldTheServiceReads) {
    CoordinatorFixture f;
    f.makeProject({{1.5, 9.75, 2, 2, 2, {}, std::string("clip-1"), "key"}});
    auto context = KorvelCoreData::mainContext();
    auto clip = VideoClip::existingObjectWithId(f.clips[0].clip, context);
    f.settings()->setAngleName(std::string("Sideline"));
    f.settings()->setContentServerId(7);
    auto video = EncodedVideo::existingObjectWithId(f.clips[0].video, context);
    video->setHasAudio(true);
    video->setQuality(50);
    // 5 << 32 is 21474836480, whose low 32 bits are all zero, so a size cut to 32 bits anywhere on
    // the way would come out as 0.
    video->setFileSize(int64_t(5) << 32);
    clip->setRecordingDate(utc(2013, 5, 4, 18, 30, 15, 250));

    Dict angle = SetClipAngleContentOperation::angleObject(*clip);
    // The keys are gathered in iteration order and compared as a vector, so an added key, a
    // missing key or a changed order all fail here.
    std::vector<std::string> keys;
    for (const auto& [k, v] : angle) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"angleName", "contentServerId", "duration", "files", "thumbnailFileName",
                                              "largeThumbnailFileName", "order", "mediaTime"}));
    EXPECT_EQ(angle["angleName"].stringOr(), "Sideline");
    EXPECT_EQ(angle["contentServerId"].intOr(), 7);
    // 9.75 - 1.5, the first two values given to makeProject. Both are exact in binary.
    EXPECT_DOUBLE_EQ(*angle["duration"].asDouble(), 8.25);
    EXPECT_EQ(angle["thumbnailFileName"].stringOr(), "key-clip0-64.jpg");
    EXPECT_EQ(angle["largeThumbnailFileName"].stringOr(), "key-clip0-320.jpg");
    EXPECT_EQ(angle["order"].intOr(), 0);
    EXPECT_EQ(angle["mediaTime"].stringOr(), "2013-05-04T18:30:15.250Z");
    const Array* files = angle["files"].asArray();
    // The pointer is null when the value is not an array, so the test has to stop here before the
    // size is read through it.
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    const Dict* file = (*files)[0].asDict();
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["fileName"].stringOr(), "key-clip0.mp4");
    EXPECT_EQ((*file)["fileSize"].intOr(), int64_t(5) << 32);
    EXPECT_EQ((*file)["hasAudio"].asBool(), std::optional<bool>(true));
    EXPECT_EQ((*file)["quality"].intOr(), 50);
    EXPECT_EQ((*file)["status"].intOr(), 1);
}

TEST(ClipAngleBody, MissingValuesHaveSafeFallbacks) {
    CoordinatorFixture f;
    // The wider thumbnail given up, no recording date, no angle name stored.
    f.makeProject({{0, 2, 2, 2, 4, {}, std::string("clip-1"), "key"}});
    // The 4 in the fifth place above, where the other projects have 2, is what marks the wider
    // thumbnail as given up.
    auto clip = VideoClip::existingObjectWithId(f.clips[0].clip, KorvelCoreData::mainContext());
    Dict angle = SetClipAngleContentOperation::angleObject(*clip);
    EXPECT_EQ(angle["thumbnailFileName"].stringOr(), "key-clip0-64.jpg");
    // The fallback "x" tells an empty string that is really in the body from a value that is
    // absent or of another type.
    EXPECT_EQ(angle["largeThumbnailFileName"].stringOr("x"), "");
    // The field stays in the body when the clip has no recording date, with the first instant of
    // year 1 in its place.
    EXPECT_EQ(angle["mediaTime"].stringOr(), "0001-01-01T00:00:00.000Z");
    EXPECT_EQ(angle["angleName"].stringOr(), "Angle 1");
    // A clip with one thumbnail: nothing past it is read.
    auto context = KorvelCoreData::mainContext();
    // The removals are made in the main context and not saved. The next angleObject call sees them
    // because it works from the clip object it is handed.
    clip->removeThumbnailsObject(Thumbnail::existingObjectWithId(f.clips[0].largeThumb, context));
    clip->removeThumbnailsObject(Thumbnail::existingObjectWithId(f.clips[0].smallThumb, context));
    angle = SetClipAngleContentOperation::angleObject(*clip);
    EXPECT_EQ(angle["thumbnailFileName"].stringOr("x"), "");
    EXPECT_EQ(angle["largeThumbnailFileName"].stringOr("x"), "");
    // The last millisecond of a year shows that the fraction is kept: rounding to whole seconds
    // would move the text to 2000-01-01.
    EXPECT_EQ(SetClipAngleContentOperation::mediaTime(utc(1999, 12, 31, 23, 59, 59, 999)), "1999-12-31T23:59:59.999Z");
}

// One clip with its project, the matching playlist and clip in the fake service, and an operation
// that is created but not yet queued. Tests change the clip, the replies or the network after
// construction and then call run(), or queue op themselves when they must act while it runs.
struct AngleRun {
    CoordinatorFixture f;
    std::shared_ptr<SetClipAngleContentOperation> op;
    size_t completeNotices = 0, errorNotices = 0;
    // Declared after the counters its handlers write to, so it is destroyed before them.
    NotificationObservations obs;
    // With nullopt the stored clip has no service clip id, which keeps op from being ready until a
    // test sets one.
    AngleRun(std::optional<std::string> clipId = std::string("clip-1")) {
        f.makeProject({{0, 2, 2, 2, 2, {}, clipId, "key"}});
        f.settings()->setPlaylistId(std::string("playlist-1"));
        f.service.withState([](FakeVideoService::State& s) {
            FakeVideoService::Playlist p;
            // The service knows "clip-1" even when the local clip has no id, so a test that sets
            // the id later needs no further set-up there.
            p.playlistId = "playlist-1";
            s.playlists[p.playlistId] = p;
            FakeVideoService::Clip c;
            c.clipId = "clip-1";
            c.playlistId = "playlist-1";
            s.clips[c.clipId] = c;
        });
        // The playlist id was set in the main context. Saving puts it in the store, where other
        // contexts can read it.
        KorvelCoreData::mainContext()->save();
        // The handlers capture this, so an AngleRun has to stay where it was built.
        obs.add(Notice::ClipDidComplete, [this](const Notification&) { ++completeNotices; });
        obs.add(Notice::ClipDidErrorUploading, [this](const Notification&) { ++errorNotices; });
        // The block does nothing but still counts as a completion block, and the failure tests
        // check that a copy has one too.
        op = SetClipAngleContentOperation::initWithVideoClipId(
            f.clips[0].clip, [] {}, f.queues);
    }
    void run() {
        f.queues->contentQueue()->setSuspended(false);
        f.queues->contentQueue()->addOperation(op);
        // A cancelled operation also counts as finished, so this wait ends for the clip that has
        // lost its project as well.
        RunLoop::runUntil([&] { return op->isFinished(); });
        f.settle();
    }
    // Reads the state in a context of its own after the store has settled, so it tells what was
    // saved and not what the main context merely holds. The clip must still exist, and -1 means
    // that the block did not run.
    int storedState() {
        int state = -1;
        f.store.settle();
        KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
            auto clip = VideoClip::existingObjectWithId(f.clips[0].clip, ctx);
            state = int(clip->minimumPublishState());
        });
        return state;
    }
};

TEST(ClipAngleOperation, ASuccessStoresTheAngleIdWithTheFilesAttachedInOneSave) {
    AngleRun r;
    r.run();
    EXPECT_EQ(r.completeNotices, 1u);
    // The clip starts at 2, and a stored angle moves it to 3.
    EXPECT_EQ(r.storedState(), 3);
    auto clip = VideoClip::existingObjectWithId(r.f.clips[0].clip, KorvelCoreData::mainContext());
    EXPECT_TRUE(clip->korvelClipAngleId() && !clip->korvelClipAngleId()->empty());
    // Exactly one angle, so the request was not sent twice.
    r.f.service.withState([](FakeVideoService::State& s) { EXPECT_EQ(s.clips["clip-1"].angles.size(), 1u); });
    EXPECT_TRUE(r.f.queues->waitingCopies().empty());
}

TEST(ClipAngleOperation, AReplyWithoutAUsableIdIsAFailureRetriedByACopy) {
    // Each reply is well-formed JSON, so the failure has to come from the check of the id and not
    // from the transport or the parser.
    struct Case {
        const char* name;
        Dict reply;
    } cases[] = {
        {"empty object", Dict{}},
        {"no id", Dict{{"ok", true}}},
        {"empty id", Dict{{"clipAngleId", ""}}},
        {"object in place of the id", Dict{{"clipAngleId", Dict{{"id", "a-1"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for each case starts the counters, the store and the waiting copies afresh,
        // which lets the checks below use absolute numbers.
        AngleRun r;
        ScopedLogCapture log;
        r.f.service.setReply("POST", "/api/v2/playlists/*/clips/*/angles", FakeVideoService::Reply::json(c.reply));
        r.run();
        EXPECT_EQ(r.completeNotices, 0u);
        EXPECT_EQ(r.errorNotices, 1u);
        EXPECT_EQ(r.storedState(), 2);
        auto clip = VideoClip::existingObjectWithId(r.f.clips[0].clip, KorvelCoreData::mainContext());
        EXPECT_FALSE(clip->korvelClipAngleId().has_value());
        EXPECT_EQ(log.sink().containing("Failed to set clip angle content").size(), 1u);
        EXPECT_EQ(r.f.queues->waitingCopies().size(), 1u);
    }
}

// What the service answers and what must follow. reachable is the network's state after the
// operation has started. logged covers both the log line and the error notice, and tokenCleared is
// expected for the 401 alone.
struct AngleFailureCase {
    const char* name;
    FakeVideoService::Fault fault;
    bool reachable;
    bool logged;
    bool tokenCleared;
};

class ClipAngleFailure : public ::testing::TestWithParam<AngleFailureCase> {};

TEST_P(ClipAngleFailure, StoresNothingAndQueuesACopy) {
    const auto& c = GetParam();
    AngleRun r;
    ScopedLogCapture log;
    // A token has to be there first, or its absence after the 401 would prove nothing.
    KorvelClient::sharedInstance()->setAccessToken(std::string("token"));
    // The fault is used up by the first request, so the copy's request at the end gets the normal
    // answer.
    r.f.service.failNext("POST", "/api/v2/playlists/*/clips/*/angles", c.fault);
    r.f.queues->contentQueue()->setSuspended(false);
    r.f.queues->contentQueue()->addOperation(r.op);
    // run() is not used here because the network has to drop after the start: an operation that is
    // still waiting is not ready without a network and would never send its request.
    RunLoop::runUntil([&] { return r.op->isExecuting() || r.op->isFinished(); });
    if (!c.reachable) NetworkMonitor::sharedInstance().setIsNetworkReachable(false);
    RunLoop::runUntil([&] { return r.op->isFinished(); });
    RunLoop::runUntilIdle();
    EXPECT_EQ(r.completeNotices, 0u);
    EXPECT_EQ(r.storedState(), 2);
    EXPECT_EQ(r.errorNotices, c.logged ? 1u : 0u);
    EXPECT_EQ(log.sink().containing("Failed to set clip angle content").size(), c.logged ? 1u : 0u);
    EXPECT_EQ(!KorvelClient::sharedInstance()->accessToken().has_value(), c.tokenCleared);
    ASSERT_EQ(r.f.queues->waitingCopies().size(), 1u);
    auto copy = std::dynamic_pointer_cast<SetClipAngleContentOperation>(r.f.queues->waitingCopies()[0]);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->hasCompletionBlock());
    // The copy needs the network to become ready, so it comes back before the retry delay is
    // spent.
    NetworkMonitor::sharedInstance().setIsNetworkReachable(true);
    // The copy joins its queue after 15 s of virtual time, so the test does not really wait.
    r.f.scheduler->advanceSeconds(15);
    RunLoop::runUntil([&] { return copy->isFinished(); });
    r.f.settle();
    EXPECT_EQ(r.storedState(), 3);
}

// The names become part of the test names, where gtest does not accept spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Replies, ClipAngleFailure,
    ::testing::Values(AngleFailureCase{"status500", FakeVideoService::Fault::withStatus(500), true, true, false},
                      AngleFailureCase{"unauthorized", FakeVideoService::Fault::withStatus(401), true, false, true},
                      AngleFailureCase{"offline", FakeVideoService::Fault::withStatus(503), false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClipAngleOperation, ReadinessFollowsTheNetworkAndTheServiceClipId) {
    AngleRun r(std::nullopt);
    EXPECT_FALSE(r.op->isReady());
    auto clip = VideoClip::existingObjectWithId(r.f.clips[0].clip, KorvelCoreData::mainContext());
    // The id is set without a save, and readiness changes at once.
    clip->setKorvelClipId(std::string("clip-1"));
    EXPECT_TRUE(r.op->isReady());
    NetworkMonitor::sharedInstance().setIsNetworkReachable(false);
    EXPECT_FALSE(r.op->isReady());
    NetworkMonitor::sharedInstance().setIsNetworkReachable(true);
    EXPECT_TRUE(r.op->isReady());
    r.run();
    EXPECT_EQ(r.storedState(), 3);
}

TEST(ClipAngleOperation, ACancelledWaitingOperationFinishesAtOnceWithoutARequest) {
    AngleRun r(std::nullopt);
    r.f.queues->contentQueue()->setSuspended(false);
    r.f.queues->contentQueue()->addOperation(r.op);
    // Gives the queue its chance to start the operation. That it is still unfinished afterwards
    // shows it was held back for want of the clip id.
    RunLoop::runUntilIdle();
    EXPECT_FALSE(r.op->isFinished());
    r.op->cancel();
    RunLoop::runUntil([&] { return r.op->isFinished(); });
    r.f.settle();
    EXPECT_TRUE(r.f.service.requests("POST", "/api/v2/playlists/*/clips/*/angles").empty());
    // A cancel is not a failure, so nothing is queued to try again.
    EXPECT_TRUE(r.f.queues->waitingCopies().empty());
    EXPECT_EQ(r.completeNotices, 0u);
}

TEST(ClipAngleOperation, AClipWithoutItsProjectCancelsItselfWithoutACopy) {
    AngleRun r;
    auto context = KorvelCoreData::mainContext();
    auto clip = VideoClip::existingObjectWithId(r.f.clips[0].clip, context);
    // The clip itself remains and only its link to the project goes. The operation finds no
    // project when it runs and cancels itself before any request.
    r.f.project()->removeClipsObject(clip);
    r.run();
    EXPECT_TRUE(r.op->isCancelled());
    EXPECT_TRUE(r.f.queues->waitingCopies().empty());
    EXPECT_TRUE(r.f.service.requests("POST", "/api/v2/playlists/*/clips/*/angles").empty());
}

}  // namespace
