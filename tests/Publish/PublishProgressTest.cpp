// The coordinator's totals, the dock badge on the launcher entry, and the stall watchdog in
// virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <systemd/sd-bus.h>

#include "Data/DataModelNotices.h"
#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/PublishedFile.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Platform/DockBadge.h"
#include "Platform/LauncherEntry.h"
#include "Platform/RunLoop.h"
#include "Publish/CoordinatorFixture.h"
#include "Publish/PublishNotices.h"
#include "Publish/PublishTotals.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/ProjectNotices.h"
#include "support/PrivateBus.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// ---- The totals ----

struct TotalsCase {
    const char* name;
    // The braces in the cases below fill this in order: a length in seconds and a publish state
    // for a video, then the thumbnails' states, then the length of the clips together.
    PublishTotalsInput input;
    // Both are in seconds of video, the unit the finished work is counted in: 15 on a 60 s clip
    // with nothing encoded gives 15 / 60 = 0.25.
    double encodePartial, uploadInFlight;
    double encoding, uploading;
};

class TotalsTest : public ::testing::TestWithParam<TotalsCase> {};

TEST_P(TotalsTest, FractionsFollowTheStatesAndTheWorkInFlight) {
    const auto& c = GetParam();
    PublishTotals t = computePublishTotals(c.input);
    EXPECT_DOUBLE_EQ(t.encodingFraction(c.encodePartial), c.encoding);
    EXPECT_DOUBLE_EQ(t.uploadFraction(c.uploadInFlight), c.uploading);
}

// The upload denominator is the video's seconds, plus one for attaching it, plus one for each
// thumbnail: 60 + 1 + 2 = 63. A video at state 2 has earned its 60 but not yet the one for
// attaching, hence 62 / 63; at state 3 it has earned both. In the given-up case a thumbnail at
// state 4 counts as done, so 5 seconds in flight and that thumbnail make 6 of 10 + 1 + 2 = 13.
// With no files to divide by, the fraction has to be 0 and not NaN.
INSTANTIATE_TEST_SUITE_P(
    Projects, TotalsTest,
    ::testing::Values(TotalsCase{"uploadedNotAttached", {{{60, 2}}, {2, 2}, 60}, 0, 0, 1.0, 62.0 / 63.0},
                      TotalsCase{"attached", {{{60, 3}}, {3, 3}, 60}, 0, 0, 1.0, 1.0},
                      TotalsCase{"encodingAQuarter", {{{60, 0}}, {0, 0}, 60}, 15, 0, 0.25, 0},
                      TotalsCase{"givenUpCountsAsUploaded", {{{10, 1}}, {4, 1}, 10}, 0, 5, 1.0, 6.0 / 13.0},
                      TotalsCase{"noClips", {{}, {}, 0}, 3, 2, 0, 0},
                      TotalsCase{"clipsWithoutFiles", {{}, {}, 30}, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The percentage is cut, not rounded: 0.999 for both halves is 99.9 and must show 99, so that 100
// appears once the work is really done. A NaN half counts as 0, which leaves (0 + 0.5) / 2 = 25
// percent.
TEST(DockBadgeNumber, TheMeanIsCutToAWholePercentAndCappedAt100) {
    struct {
        double encode, upload;
        int percent;
    } cases[] = {{0.5, 0.3, 40}, {0.999, 0.999, 99}, {1.0, 1.0, 100}, {1.2, 1.1, 100}, {0, 0, 0}, {NAN, 0.5, 25}};
    for (const auto& c : cases)
        EXPECT_EQ(badgePercentage(c.encode, c.upload), c.percent) << c.encode << " " << c.upload;
}

// ---- The running totals ----

// The tracker against a full recompute over a model of the same project, after every step of
// random sequences of clip additions, removals, span changes and file state changes.
TEST(RunningPublishTotals, AlwaysEqualAFullRecomputeAndStayWithinZeroAndOne) {
    // What the tracker should hold, kept in a form that can be summed from nothing after a step.
    // The tracker gets the same values through its own calls, so a difference between the two sums
    // comes from its bookkeeping.
    struct ModelClip {
        double seconds = 0;
        std::vector<PublishTotalsTracker::File> videos, thumbnails;
    };
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Gives 0 to n - 1 and divides by n, so n must be above zero. The callers see to that: an
        // empty model forces action 0, and an empty file list is turned away before it is indexed.
        auto pick = [&](int n) { return int(rng() % unsigned(n)); };
        // Three draws in twelve give a length that is NaN, infinite or zero. A running sum is at
        // special risk from these: once NaN or infinity is added, subtracting it again leaves NaN,
        // and the totals would stay wrong after the clip was gone.
        auto seconds = [&]() -> double {
            switch (pick(12)) {
            case 0: return NAN;
            case 1: return INFINITY;
            case 2: return 0;
            default: return std::uniform_real_distribution<double>(0.01, 300)(rng);
            }
        };
        std::map<ObjectId, ModelClip> model;
        PublishTotalsTracker tracker;
        ObjectId nextId = 1;
        for (int step = 0; step < 400; ++step) {
            // Of ten draws, two add a clip, one removes one, one changes a length, and the
            // remaining six change a file's state. With no clips left, adding is the one action
            // that can be done.
            const int action = model.empty() ? 0 : pick(10);
            auto someClip = [&] {
                auto it = model.begin();
                std::advance(it, pick(int(model.size())));
                return it;
            };
            if (action <= 1) {
                ModelClip c;
                c.seconds = seconds();
                // A clip gets 0 to 2 videos and 0 to 3 thumbnails, so clips without files occur
                // too. Files and clips draw their ids from the same counter, which keeps a file's
                // id from matching another record's.
                for (int v = pick(3); v > 0; --v) c.videos.push_back({nextId++, pick(5)});
                for (int t = pick(4); t > 0; --t) c.thumbnails.push_back({nextId++, pick(5)});
                ObjectId id = nextId++;
                tracker.setClip(id, c.seconds, c.videos, c.thumbnails);
                model[id] = c;
            } else if (action == 2) {
                auto it = someClip();
                tracker.removeClip(it->first);
                model.erase(it);
            } else if (action == 3) {
                auto it = someClip();
                it->second.seconds = seconds();
                // The same call as for a new clip, now with an id the tracker already holds. It
                // must replace the clip's old share of the sums; adding a second one would show in
                // the comparison below.
                tracker.setClip(it->first, it->second.seconds, it->second.videos, it->second.thumbnails);
            } else {
                auto& c = someClip()->second;
                // The condition groups as (pick(2) && there are videos), so a clip without videos
                // falls to its thumbnails. That list may be empty as well, even where the clip has
                // videos, and the next test catches it.
                auto& files = pick(2) && !c.videos.empty() ? c.videos : c.thumbnails;
                if (files.empty()) {
                    // Ids are handed out upwards from 1, so one that is 1000 past the counter
                    // belongs to no file. The model has not changed, and the step ends without a
                    // comparison.
                    tracker.setFileState(nextId + 1000, pick(5));  // no clip holds it: nothing
                    continue;
                }
                auto& f = files[size_t(pick(int(files.size())))];
                f.publishState = pick(5);
                tracker.setFileState(f.id, f.publishState);
            }

            PublishTotalsInput input;
            for (const auto& [id, c] : model) {
                // The clip total leaves out lengths that are not finite, but the videos below get
                // the raw length. That way computePublishTotals has to cope with NaN and infinity
                // by itself, as the tracker does.
                input.allClipSeconds += std::isfinite(c.seconds) ? c.seconds : 0;
                for (const auto& v : c.videos) input.videos.push_back({c.seconds, v.publishState});
                for (const auto& t : c.thumbnails) input.thumbnailStates.push_back(t.publishState);
            }
            const PublishTotals full = computePublishTotals(input), running = tracker.totals();
            // The tracker adds and subtracts over hundreds of steps while the recompute sums once,
            // in another order. Their doubles may differ in the last digits, so the comparison
            // allows a small tolerance.
            ASSERT_NEAR(running.encodedSeconds, full.encodedSeconds, 1e-6) << step;
            ASSERT_NEAR(running.maxEncode, full.maxEncode, 1e-6) << step;
            ASSERT_NEAR(running.uploadNumerator, full.uploadNumerator, 1e-6) << step;
            ASSERT_NEAR(running.uploadDenominator, full.uploadDenominator, 1e-6) << step;
            // Partial amounts run from below zero to more than a clip can be long, so both ends of
            // the clamping to 0..1 are exercised.
            const double partial = std::uniform_real_distribution<double>(-10, 400)(rng);
            const double inFlight = std::uniform_real_distribution<double>(-10, 400)(rng);
            for (double f : {running.encodingFraction(partial), running.uploadFraction(inFlight)}) {
                ASSERT_GE(f, 0.0) << step;
                ASSERT_LE(f, 1.0) << step;
            }
            ASSERT_NEAR(running.encodingFraction(partial), full.encodingFraction(partial), 1e-9) << step;
            ASSERT_NEAR(running.uploadFraction(inFlight), full.uploadFraction(inFlight), 1e-9) << step;
        }
        tracker.clear();
        // Compared exactly, unlike the sums above: clearing has to set the sums back to zero,
        // since subtracting the clips one by one could leave a rounding remainder.
        EXPECT_EQ(tracker.totals().uploadDenominator, 0);
    }
}

// The coordinator's totals follow the project in the store, whichever context changed it:
// the main context's own edits, a background save merged in, clips added and deleted.
TEST(RunningPublishTotals, TheCoordinatorFollowsEveryChangeOfTheProjectInTheStore) {
    CoordinatorFixture f;
    // A spec reads mark in, mark out, the video's state, then the states of its two thumbnails.
    // The first is a 60 s clip whose video is encoded but not uploaded, with both thumbnails
    // uploaded.
    f.makeProject({{0, 60, 1, 2, 2}, {60, 90, 0, 0, 0}, {90, 100, 2, 4, 1}});
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    f.coordinator->prepComplete();
    f.settle();
    auto main = KorvelCoreData::mainContext();
    // Settling comes first, so that the coordinator and the recompute look at the same state of
    // the store. No upload or encode is reported in this test, so the fractions on both sides rest
    // on the stored states alone.
    auto expectFullRecompute = [&](const char* step) {
        SCOPED_TRACE(step);
        f.settle();
        f.coordinator->setInitialProgress();
        const PublishTotals full = computePublishTotals(publishTotalsInput(*f.project()));
        EXPECT_NEAR(f.coordinator->lastUploadProgress(), full.uploadFraction(), 1e-12);
        EXPECT_NEAR(f.coordinator->lastEncodeProgress(), full.encodingFraction(), 1e-12);
    };
    expectFullRecompute("start");
    std::mt19937 rng(7);
    // Needs at least one clip, because the modulo divides by their number. The deleting case below
    // keeps the last clip for this reason.
    auto someClip = [&] {
        auto clips = f.project()->clips();
        return clips.at(rng() % clips.size());
    };
    for (int step = 0; step < 40; ++step) {
        switch (rng() % 6) {
        case 0: {  // an upload, a clip angle or a given-up thumbnail on the main context
            auto clip = someClip();
            // Videos and thumbnails go into one list of their common base, so that one draw can
            // hit either. The case itself does not save; that is left to the draw of 5.
            std::vector<std::shared_ptr<PublishedFile>> files;
            for (const auto& v : clip->encodedVideos()) files.push_back(v);
            for (const auto& t : clip->thumbnails()) files.push_back(t);
            if (!files.empty()) files[rng() % files.size()]->setPublishState(int16_t(rng() % 5));
            break;
        }
        case 1: {  // an encode or a thumbnail saved in a background context
            // The clip crosses into the background context as an id and is looked up there again,
            // since a record object belongs to the context that loaded it.
            const ObjectId clipId = someClip()->objectId();
            const int16_t state = int16_t(rng() % 5);
            KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
                auto clip = VideoClip::existingObjectWithId(clipId, ctx);
                for (const auto& v : clip->encodedVideos()) v->setPublishState(state);
                ctx->save();
            });
            break;
        }
        case 2: {  // a clip added by the import, with its files
            KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
                auto project = Project::existingObjectWithId(f.projectId, ctx);
                auto clip = VideoClip::create(ctx);
                clip->setMarkIn(0);
                // Lengths are 1 to 50 whole seconds from a mark in of 0. The thumbnail below keeps
                // the state it was created with, so the totals must also count a file whose state
                // was never set.
                clip->setMarkOut(double(1 + rng() % 50));
                project->addClipsObject(clip);
                auto video = EncodedVideo::create(ctx);
                video->setPublishState(int16_t(rng() % 4));
                clip->addEncodedVideosObject(video);
                auto thumbnail = Thumbnail::create(ctx);
                clip->addThumbnailsObject(thumbnail);
                ctx->save();
            });
            break;
        }
        case 3:  // a clip deleted on the review screen
            if (f.project()->clipCount() > 1) main->deleteObject(someClip());
            break;
        case 4: {  // a trim
            auto clip = someClip();
            // The new mark out is measured from the clip's own mark in, so the span is 1 to 30 s
            // and can't turn negative, whatever was trimmed before.
            clip->setMarkOut(clip->markIn() + double(1 + rng() % 30));
            break;
        }
        case 5:  // the main context saves what it changed
            main->save();
            break;
        }
        expectFullRecompute(("step " + std::to_string(step)).c_str());
    }
}

// A project with more clips than the follower takes up in one task: its totals are right
// before the slices have run, while they run, and after.
TEST(RunningPublishTotals, AProjectBiggerThanASliceIsTakenUpInSlicesAndCountedMeanwhile) {
    CoordinatorFixture f;
    std::vector<ClipSpec> specs;
    // Two full slices and ten clips more, so taking them up needs at least three tasks. The states
    // cycle with periods 4 and 5, which mixes the video and thumbnail states across the slices.
    for (size_t i = 0; i < PublishTotalsFollower::kClipsPerTask * 2 + 10; ++i)
        specs.push_back({double(i), double(i) + 1.5, int(i % 4), int(i % 5), 2});
    f.makeProject(specs);
    const PublishTotals full = computePublishTotals(publishTotalsInput(*f.project()));
    auto follower = PublishTotalsFollower::follow(f.project());
    EXPECT_FALSE(follower->isCaughtUp());
    size_t tasks = 0;
    // The totals are checked before the first task and again after each one, including the one
    // that completes the follower: the condition is read after the task has run, and the body then
    // runs once more. A drain that finds nothing to run ends the loop, and the limit of 100 ends
    // it if the follower never catches up.
    do {
        EXPECT_NEAR(follower->totals().uploadFraction(), full.uploadFraction(), 1e-12) << tasks;
        EXPECT_NEAR(follower->totals().encodingFraction(), full.encodingFraction(), 1e-12) << tasks;
    } while (!follower->isCaughtUp() && drainMainQueue(1) > 0 && ++tasks < 100);
    EXPECT_TRUE(follower->isCaughtUp());
    EXPECT_GE(tasks, 3u);
    // No task is run between this change and the next check, so a follower that has caught up must
    // show a changed state at once.
    f.project()->clips().back()->encodedVideos().front()->setPublishState(PublishStateAttached);
    EXPECT_NEAR(follower->totals().uploadFraction(),
                computePublishTotals(publishTotalsInput(*f.project())).uploadFraction(), 1e-12);
}

// ---- The coordinator's totals ----

struct Totals {
    // Hears what is posted from its construction on. The tests choose where to create it, so that
    // notices from setting up the project stay out of the lists.
    Totals() {
        obs.add(Notice::TotalUploadingProgress, [this](const Notification& n) {
            if (auto t = PublishNotices::readTotalUploadingProgress(n)) uploads.push_back(t->progressPercentage);
        });
        obs.add(Notice::TotalEncodingProgress, [this](const Notification& n) {
            if (auto t = PublishNotices::readTotalEncodingProgress(n)) encodes.push_back(t->progressPercentage);
        });
        badgeToken =
            DockBadge::shared().addListener([this](const std::optional<std::string>& l) { badges.push_back(l); });
    }
    // The badge is shared by the whole process and the listener holds this object's address. Left
    // registered, it would write into a destroyed list when a later test moves the badge.
    ~Totals() { DockBadge::shared().removeListener(badgeToken); }
    std::vector<double> uploads, encodes;
    std::vector<std::optional<std::string>> badges;
    // Declared after the lists its handlers fill, and so destroyed before them.
    NotificationObservations obs;
    DockBadge::Token badgeToken;
};

TEST(PublishTotalsOfACoordinator, AProgressStormIsRecomputedAtMostTenTimesASecondAndTheLastCounts) {
    CoordinatorFixture f;
    f.makeProject({{0, 60, 1, 2, 2}});
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    f.coordinator->prepComplete();
    RunLoop::runUntilIdle();
    Totals totals;
    const std::string file = "/x/clip0.mp4";
    f.coordinator->uploadStarted(file);
    RunLoop::runUntilIdle();
    ASSERT_EQ(totals.uploads.size(), 1u);
    // Virtual time stands still during these 200 reports, so they fall within one interval and may
    // add one notice at most. The last one says 0.5 of 60 s, which is 30 seconds in flight; it
    // must not be lost, and it is due once the 0.1 s below have passed.
    for (int i = 1; i <= 200; ++i) f.coordinator->uploadProgress(file, i / 200.0 * 0.5, 60);
    RunLoop::runUntilIdle();
    EXPECT_LE(totals.uploads.size(), 2u);
    f.scheduler->advanceSeconds(0.1);
    RunLoop::runUntilIdle();
    ASSERT_LE(totals.uploads.size(), 3u);
    // (0 + 0 + 2 + 30) / (1 + 60 + 2)
    EXPECT_DOUBLE_EQ(totals.uploads.back(), 32.0 / 63.0);
    f.coordinator->uploadFinished(file);
    RunLoop::runUntilIdle();
    // The 30 seconds in flight are dropped at the end of the upload. The video's record still says
    // state 1, as nothing here changes the store, so the two thumbnails are left: 2 of 63.
    EXPECT_DOUBLE_EQ(totals.uploads.back(), 2.0 / 63.0);
    // The badge moved only when its whole percentage did.
    for (size_t i = 1; i < totals.badges.size(); ++i) EXPECT_NE(totals.badges[i], totals.badges[i - 1]);
}

TEST(PublishTotalsOfACoordinator, EncodingCountsTheLatestPartAndTheUploadScreenGetsTheLastTotals) {
    CoordinatorFixture f;
    f.makeProject({{0, 60, 0, 0, 0}});
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    Totals totals;
    // Before the import's end only the watchdog hears of encoding.
    f.coordinator->encodeProgress(0.5, 60);
    RunLoop::runUntilIdle();
    EXPECT_TRUE(totals.encodes.empty());
    ProjectNotices::post(ProjectNotices::AddVideoDidComplete{f.projectId});
    RunLoop::runUntilIdle();
    ASSERT_EQ(totals.encodes.size(), 1u);
    f.coordinator->encodeProgress(0.25, 60);
    f.scheduler->advanceSeconds(0.2);
    RunLoop::runUntilIdle();
    EXPECT_DOUBLE_EQ(totals.encodes.back(), 0.25);
    // Encoding at 0.25 and uploading at 0 have a mean of 12.5 percent, which is cut to 12.
    EXPECT_EQ(DockBadge::shared().label(), std::optional<std::string>("12%"));
    const size_t before = totals.encodes.size();
    // The loop is not run after either view notice, so the upload screen has to get its totals
    // within the post itself. Another view's notice must add nothing.
    PublishNotices::post(PublishNotices::ViewIsActive{"ReviewViewController"});
    EXPECT_EQ(totals.encodes.size(), before);
    PublishNotices::post(PublishNotices::ViewIsActive{"UploadViewController"});
    ASSERT_EQ(totals.encodes.size(), before + 1);
    EXPECT_DOUBLE_EQ(totals.encodes.back(), 0.25);
    EXPECT_DOUBLE_EQ(totals.uploads.back(), 0.0);
    ProjectNotices::post(ProjectNotices::ProjectDidComplete{});
    RunLoop::runUntilIdle();
    EXPECT_FALSE(DockBadge::shared().label());
    EXPECT_EQ(f.coordinator->lastEncodeProgress(), 0);
}

// Work that ends without reporting its end (cancelled, deleted, stopped, or a project left
// for a new one) never counts on; late reports count nothing; totals stay within 0..1.
TEST(PublishTotalsOfACoordinator, UploadsThatEndedOrWereStoppedCountNoLonger) {
    // The ways an upload can stop without uploadFinished being called. They share the steps below,
    // so the expected numbers are the same for them.
    struct Case {
        const char* name;
        std::function<void(CoordinatorFixture&)> stop;
    } cases[] = {
        {"cancel", [](CoordinatorFixture& f) { ProjectNotices::post(ProjectNotices::ProjectDidCancel{f.projectId}); }},
        {"clip deleted",
         [](CoordinatorFixture& f) { DataModelNotices::post(DataModelNotices::ClipWasDeleted{f.clips[0].clip}); }},
        {"stop for exit", [](CoordinatorFixture& f) { f.coordinator->stopForExit(); }},
        {"new project",
         [](CoordinatorFixture& f) { ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        f.makeProject({{0, 60, 1, 2, 2}});
        ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
        f.coordinator->prepComplete();
        RunLoop::runUntilIdle();
        // A deletion notice carries the clip's id, while an upload is reported by file name. Using
        // the name from the clip's own record lets the two be matched.
        const std::string file = EncodedVideo::existingObjectWithId(f.clips[0].video, KorvelCoreData::mainContext())
                                     ->fileName()
                                     .value_or("");
        f.coordinator->uploadStarted(file);
        f.coordinator->uploadProgress(file, 0.5, 60);
        f.advance(0.2);
        EXPECT_DOUBLE_EQ(f.coordinator->lastUploadProgress(), 32.0 / 63.0);
        c.stop(f);
        f.settle();
        EXPECT_EQ(f.coordinator->inProgressUploadCount(), 0u);
        // A report still queued from the stopped transfer.
        f.coordinator->uploadProgress(file, 0.9, 60);
        // The late report must not bring the upload back: the count has to stay at 0 even after
        // the time for a recompute has passed.
        f.advance(0.2);
        EXPECT_EQ(f.coordinator->inProgressUploadCount(), 0u);
        // Starting over shows whether seconds from the stopped upload were carried along. The
        // store is unchanged in these cases, even after the deletion notice, so the states give 2
        // of 63 again.
        ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
        f.coordinator->prepComplete();
        f.settle();
        EXPECT_DOUBLE_EQ(f.coordinator->lastUploadProgress(), 2.0 / 63.0);
    }

    // An upload's own late report after its end, and an encode's final report after its
    // state says made, count once; an overreport stays within 0..1.
    CoordinatorFixture f;
    f.makeProject({{0, 60, 1, 2, 2}});
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    f.coordinator->prepComplete();
    RunLoop::runUntilIdle();
    f.coordinator->uploadStarted("/x/a.mp4");
    f.coordinator->uploadFinished("/x/a.mp4");
    f.coordinator->uploadProgress("/x/a.mp4", 0.99, 60);
    f.advance(0.2);
    EXPECT_DOUBLE_EQ(f.coordinator->lastUploadProgress(), 2.0 / 63.0);
    // The video's state is already 1, so its 60 s are in the encoded sum. Adding the reported 60
    // would make 120 of 60; the fraction has to stay at 1.
    f.coordinator->encodeProgress(1.0, 60);
    f.advance(0.2);
    EXPECT_DOUBLE_EQ(f.coordinator->lastEncodeProgress(), 1.0);
    f.coordinator->uploadStarted("/x/b.mp4");
    // Seven times 600 s is far more than the whole denominator of 63, so this checks the upper
    // limit.
    f.coordinator->uploadProgress("/x/b.mp4", 7.0, 600);
    f.advance(0.2);
    EXPECT_DOUBLE_EQ(f.coordinator->lastUploadProgress(), 1.0);
}

// ---- The watchdog ----

void startPublishing(CoordinatorFixture& f) {
    // The project's start alone does not set the watchdog going, as the last watchdog test shows
    // by letting 600 s pass after it. The tests that expect a restart therefore go through this
    // function.
    f.settings()->setAngleName(std::string("Tower"));
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    ProjectNotices::post(ProjectNotices::OrganizeDidComplete{f.projectId});
    f.settle();
}

TEST(PublishWatchdog, RestartsAfterFiveQuietMinutesOnlyWithTheNetworkUpAndNoSheet) {
    CoordinatorFixture f;
    f.makeProject({{0, 2, 1, 1, 1}});
    startPublishing(f);
    // One second short of the 300 s limit. The report below starts the period again, so the 200 s
    // after it bring the clock to 499 without a restart.
    f.advance(299);
    EXPECT_EQ(f.application->restarts, 0);
    // Work reported re-arms it.
    f.coordinator->uploadProgress("/x", 0.1, 2);
    f.advance(200);
    EXPECT_EQ(f.application->restarts, 0);
    NetworkMonitor::sharedInstance().setIsNetworkReachable(false);
    // This completes 300 s since the report, with the network down. That period and the two after
    // it pass without a restart, and the watchdog must still be running afterwards: once the
    // network is back and the sheet is gone, one more period brings the restart.
    f.advance(100);
    f.advance(300);
    f.advance(300);
    EXPECT_EQ(f.application->restarts, 0);
    NetworkMonitor::sharedInstance().setIsNetworkReachable(true);
    f.application->sheetUp = true;
    f.advance(300);
    EXPECT_EQ(f.application->restarts, 0);
    f.application->sheetUp = false;
    f.advance(300);
    EXPECT_EQ(f.application->restarts, 1);
}

TEST(PublishWatchdog, NeverRestartsMoreThanTwiceInARowWithoutProgress) {
    CoordinatorFixture f;
    ScopedLogCapture log;
    f.makeProject({{0, 2, 1, 1, 1}});
    // Each run is a fresh coordinator, as a restarted application has.
    for (int run = 1; run <= 3; ++run) {
        // The fixture stays while the coordinator is replaced, so the number of restarts in a row
        // has to be kept outside the coordinator.
        f.coordinator = PublishCoordinator::create(f.queues);
        startPublishing(f);
        f.advance(300);
        // A second quiet period in the same run must not ask for another restart. The counts after
        // the three runs are therefore 1, 2 and 2, and the refusal in the third is logged once
        // although two periods pass.
        f.advance(300);
        EXPECT_EQ(f.application->restarts, std::min(run, 2)) << run;
    }
    EXPECT_EQ(log.sink().containing("not restarting again").size(), 1u);
    // Progress in between starts the count again.
    f.coordinator->encodeProgress(0.5, 2);
    f.advance(300);
    EXPECT_EQ(f.application->restarts, 3);
}

TEST(PublishWatchdog, ACompletedOrUnstartedPublishIsNotWatched) {
    CoordinatorFixture f;
    f.makeProject({{0, 2, 3, 3, 3, std::string("a"), std::string("c"), "k"}});
    ProjectNotices::post(ProjectNotices::ProjectDidStart{f.projectId});
    f.coordinator->encodeProgress(0.5, 2);
    f.advance(600);
    EXPECT_EQ(f.application->restarts, 0);
    startPublishing(f);
    f.coordinator->completePublish();
    f.settle();  // complete once the service has taken the complete status
    f.advance(600);
    EXPECT_EQ(f.application->restarts, 0);
    EXPECT_TRUE(f.coordinator->publishComplete());
    // The end of the project clears both flags, so the next project does not begin as already
    // started or complete.
    ProjectNotices::post(ProjectNotices::ProjectDidComplete{});
    RunLoop::runUntilIdle();
    EXPECT_FALSE(f.coordinator->publishComplete());
    EXPECT_FALSE(f.coordinator->uploadingStarted());
}

// ---- The launcher entry ----

struct ScopedEnvironment {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // name is kept as a pointer, so it must outlive the object; the tests pass literals.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // A variable that was not set before is removed again, because an empty value is not the
        // same as none to the code that reads it.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

struct LauncherUpdate {
    std::string uri;
    int64_t count = -1;
    double progress = -1;
    // These are ints because sd-bus writes a D-Bus boolean through an int pointer. The -1 stays
    // when the signal lacks the key, which sets that apart from a false.
    int countVisible = -1, progressVisible = -1;
};

// Listens on the bus for the launcher entry's signals.
class LauncherListener {
public:
    explicit LauncherListener(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) return;
        // The match is in place when the constructor returns, so the listener has to be created
        // before the badge changes. No handler is given: next() takes the signals from
        // sd_bus_process.
        sd_bus_add_match(bus_, nullptr, "type='signal',interface='com.canonical.Unity.LauncherEntry'", nullptr,
                         nullptr);
        ready_ = true;
    }
    ~LauncherListener() { sd_bus_flush_close_unref(bus_); }
    bool ready() const { return ready_; }
    // Gives the next update, or nothing after 200 rounds. It waits, for up to 50 ms, only when the
    // bus had nothing to process, so the limit is about 10 s. Other messages are released and
    // passed over.
    std::optional<LauncherUpdate> next() {
        for (int i = 0; i < 200; ++i) {
            sd_bus_message* m = nullptr;
            int r = sd_bus_process(bus_, &m);
            if (r > 0 && m && sd_bus_message_is_signal(m, "com.canonical.Unity.LauncherEntry", "Update")) {
                LauncherUpdate u = read(m);
                sd_bus_message_unref(m);
                return u;
            }
            if (m) sd_bus_message_unref(m);
            if (r == 0) sd_bus_wait(bus_, 50'000);
        }
        return std::nullopt;
    }

private:
    // Walks the signal's body, a string followed by an array of string-to-variant entries. The
    // strings sd-bus returns point into the message, so they are copied before the caller releases
    // it.
    static LauncherUpdate read(sd_bus_message* m) {
        LauncherUpdate u;
        const char* uri = nullptr;
        sd_bus_message_read(m, "s", &uri);
        u.uri = uri ? uri : "";
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            std::string k = key ? key : "";
            if (k == "count") {
                sd_bus_message_read(m, "v", "x", &u.count);
            } else if (k == "progress") {
                sd_bus_message_read(m, "v", "d", &u.progress);
            } else if (k == "count-visible") {
                sd_bus_message_read(m, "v", "b", &u.countVisible);
            } else if (k == "progress-visible") {
                sd_bus_message_read(m, "v", "b", &u.progressVisible);
            } else {
                // An unknown key's value must still be consumed, since an entry can't be left
                // before it has been read to its end.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        return u;
    }
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
};

TEST(LauncherEntryBadge, ThePercentageGoesOutAsCountAndProgressAndItsRemovalHidesBoth) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    ScopedEnvironment env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    LauncherListener listener(bus.address());
    ASSERT_TRUE(listener.ready());
    // The entry and the badge are shared by the process and may carry something over from an
    // earlier test. The badge is cleared before the install, so that the clearing is not sent to
    // the listener.
    LauncherEntry::uninstallForTesting();
    DockBadge::shared().setPercentage(std::nullopt);
    LauncherEntry::install();
    std::vector<std::optional<std::string>> titles;  // a second listener, as the window's title is
    auto token = DockBadge::shared().addListener([&](const std::optional<std::string>& l) { titles.push_back(l); });

    DockBadge::shared().setPercentage(40);
    DockBadge::shared().setPercentage(40);  // no change, nothing sent
    DockBadge::shared().setPercentage(std::nullopt);
    auto shown = listener.next();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->uri, "application://korvel-velmoor.desktop");
    EXPECT_EQ(shown->count, 40);
    EXPECT_DOUBLE_EQ(shown->progress, 0.4);
    EXPECT_EQ(shown->countVisible, 1);
    EXPECT_EQ(shown->progressVisible, 1);
    // This also shows that the repeated 40 sent nothing: a second signal for it would arrive here,
    // with both parts still visible.
    auto removed = listener.next();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->countVisible, 0);
    EXPECT_EQ(removed->progressVisible, 0);
    EXPECT_EQ(titles, (std::vector<std::optional<std::string>>{std::string("40%"), std::nullopt}));
    // The listener refers to the local list of titles, so it has to go before the test returns.
    DockBadge::shared().removeListener(token);
    LauncherEntry::uninstallForTesting();
}

TEST(LauncherEntryBadge, WithoutASessionBusNothingIsShownAndOneLineSaysSo) {
    ScopedEnvironment env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvel-bus");
    // The session bus may also be looked for in the runtime directory, so that is pointed away
    // too; otherwise a desktop's real bus could be found.
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/nonexistent");
    ScopedLogCapture log;
    LauncherEntry::uninstallForTesting();
    LauncherEntry::install();
    DockBadge::shared().setPercentage(10);
    DockBadge::shared().setPercentage(20);
    DockBadge::shared().setPercentage(std::nullopt);
    // Three badge changes lead to one line, so the failed connection must not be reported again
    // for each of them.
    EXPECT_EQ(log.sink().containing("No session bus").size(), 1u);
    EXPECT_FALSE(LauncherEntry::send(30));
    LauncherEntry::uninstallForTesting();
}

}  // namespace
