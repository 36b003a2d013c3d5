/*
 * Runs pipeline stages against a test store and checks how context entries, cancellation and
 * failures pass along dependencies, and what the sort, clip and prepare stages leave behind. A
 * typical test builds a StageHarness, fills the stages' contexts, links them with addDependency
 * and hands them to h.run, which returns when they have finished. Results are then read from the
 * stages' contexts, the notice log and the store. Contexts and dependencies must be complete
 * before h.run, because a queued stage may start at once.
 */
#include <gtest/gtest.h>

#include "Data/EncodedVideo.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/CreateClipStage.h"
#include "Pipeline/PrepareToEncodeStage.h"
#include "Pipeline/SceneCuts.h"
#include "Pipeline/SortStage.h"
#include "StageHarness.h"
#include "Utils/PreferenceController.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;

namespace {

// A stage that records what its body saw.
class ProbeStage : public PipelineStage {
public:
    using PipelineStage::PipelineStage;
    // userData() is copied inside the body, so seen holds the context after the dependencies'
    // entries were merged. ran is set first and therefore stays true when the check finds a
    // cancel.
    void performStageWithContext(const KorvelContextPtr&) override {
        ran = true;
        seen = userData();
        cancelledAtCheck = checkCancelled();
    }
    const char* stageName() const override { return name; }
    const char* name = "ProbeStage";
    bool ran = false;
    bool cancelledAtCheck = false;
    Dict seen;
};

// Gives the tests a second class, because contexts are merged only between stages of different
// classes. It derives from ProbeStage and is still treated as different, so the framework must
// compare the exact class and not ask whether one is a kind of the other.
class OtherStage : public ProbeStage {
public:
    using ProbeStage::ProbeStage;
    const char* stageName() const override { return "OtherStage"; }
};

Date at(int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

}  // namespace

TEST(StageFrameworkTest, ContextsMergeFromDependenciesOfOtherClasses) {
    StageHarness h;
    auto first = makeStage<OtherStage>({{"a", 1}, {"shared", "first"}});
    auto second = makeStage<OtherStage>({{"b", 2}, {"shared", "second"}});
    auto sameClass = makeStage<ProbeStage>({{"c", 3}});
    auto stage = makeStage<ProbeStage>({{"own", true}, {"shared", "own"}});
    // The order of these calls decides the merge: first is applied before second, so "shared" ends
    // as "second". Swapping them would change the expected value.
    stage->addDependency(first);
    stage->addDependency(second);
    stage->addDependency(sameClass);
    h.run({first, second, sameClass, stage});

    ASSERT_TRUE(stage->ran);
    // A later dependency replaces an earlier one's entry, and both replace the stage's own.
    EXPECT_EQ(stage->seen["shared"], Value("second"));
    EXPECT_EQ(stage->seen["a"], Value(1));
    EXPECT_EQ(stage->seen["b"], Value(2));
    EXPECT_EQ(stage->seen["own"], Value(true));
    // A stage of the same class only orders the two.
    EXPECT_FALSE(stage->seen.containsKey("c"));
    EXPECT_FALSE(stage->cancelledAtCheck);
}

TEST(StageFrameworkTest, CancellationTravelsThroughTheContext) {
    StageHarness h;
    // The classes alternate along the chain, since neighbours of one class would not pass the key
    // on.
    auto cancelled = makeStage<OtherStage>();
    // Cancelled before it is queued, so its body never runs, yet its context must still receive
    // the key for the dependant to see.
    cancelled->cancel();
    auto dependant = makeStage<ProbeStage>();
    dependant->addDependency(cancelled);
    auto next = makeStage<OtherStage>();
    next->addDependency(dependant);
    h.run({cancelled, dependant, next});

    EXPECT_FALSE(cancelled->ran);
    EXPECT_EQ(cancelled->userData()[StageKey::isCancelled], Value(true));
    // The key takes effect at the dependant's next check: its body runs, then it stops.
    EXPECT_TRUE(dependant->ran);
    EXPECT_TRUE(dependant->cancelledAtCheck);
    EXPECT_TRUE(dependant->isCancelled());
    // The dependant's own key reaches its dependants in turn.
    EXPECT_TRUE(next->ran);
    EXPECT_TRUE(next->cancelledAtCheck);
    // A cancel is not a failure and posts no error notice.
    EXPECT_EQ(h.notices.errors(), 0);
}

TEST(StageFrameworkTest, AStageThatThrowsIsAFailedStage) {
    ScopedLogCapture log;
    StageHarness h;
    // The base class itself is run: its body throws, which stands for any stage that fails with an
    // exception.
    auto bare = makeStage<PipelineStage>();
    auto after = makeStage<ProbeStage>();
    after->addDependency(bare);
    h.run({bare, after});
    EXPECT_EQ(h.notices.errors(), 1);
    EXPECT_TRUE(bare->isCancelled());
    EXPECT_TRUE(after->cancelledAtCheck);
    // The searched text stops inside the details, so whatever follows the error there is not
    // checked.
    auto lines = log.sink().containing(
        "Type=VideoPipeline,Message=Unknown Failure,Details=[Error=\"You must override PipelineStage in a subclass\"");
    EXPECT_EQ(lines.size(), 1u);
}

// A file key is "file" followed by digits up to the end. The other keys must be refused, or a
// stage that walks the files would take their values for video files.
TEST(StageFrameworkTest, FileKeys) {
    struct Case {
        const char* key;
        bool isFile;
    } cases[] = {{"file1", true},   {"file12", true}, {StageKey::fileNum, false}, {StageKey::filePrefix, false},
                 {"file1a", false}, {"files", false}, {StageKey::video, false}};
    for (const auto& c : cases) EXPECT_EQ(StageContext::isFileKey(c.key), c.isFile) << c.key;
    EXPECT_EQ(StageContext::fileKey(7), "file7");
}

// In the first row the dates give C, B, A and the names A, B, C; as all dates come from the file
// system, the names win and the dates are erased. One recorded date in the second row is enough to
// keep and use them all. In the third, F is 15 and 10 is 16 in hexadecimal, so CLIP_F comes first,
// though plain text order would put CLIP_10 ahead.
TEST(StageFrameworkTest, SortOrdersFilesByDateThenName) {
    struct Case {
        const char* name;
        // name, recording date (0: none), date from the file system
        std::vector<std::tuple<const char*, int64_t, bool>> files;
        std::vector<const char*> order;
        bool datesCleared;
    } cases[] = {
        {"file-system dates against the name order are dropped",
         {{"/c/MVI_000C.MOV", 100, true}, {"/c/MVI_000A.MOV", 300, true}, {"/c/MVI_000B.MOV", 200, true}},
         {"/c/MVI_000A.MOV", "/c/MVI_000B.MOV", "/c/MVI_000C.MOV"},
         true},
        {"one recorded date keeps every date",
         {{"/c/MVI_000C.MOV", 100, false}, {"/c/MVI_000A.MOV", 300, true}, {"/c/MVI_000B.MOV", 200, true}},
         {"/c/MVI_000C.MOV", "/c/MVI_000B.MOV", "/c/MVI_000A.MOV"},
         false},
        {"undated first, ties by hexadecimal counter",
         {{"/c/CLIP_10.MTS", 50, false}, {"/c/CLIP_F.MTS", 50, false}, {"/c/Z.MTS", 0, false}},
         {"/c/Z.MTS", "/c/CLIP_F.MTS", "/c/CLIP_10.MTS"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageHarness h;
        Dict context;
        // keys writes through to context, so the entries set below are in the dictionary given to
        // the sort stage.
        StageContext keys(context);
        int n = 1;
        for (auto& [name, date, fileDate] : c.files) {
            VideoFileFacts f;
            f.path = name;
            f.duration = 10;
            if (date) f.recordingDate = at(date);
            f.usedFileDate = fileDate;
            keys.setFileEntry(n++, h.makeVideoFile(f));
        }
        keys.setFileNum(99);                                       // not a file key
        context.set(StageContext::fileKey(9), "/c/MVI_0009.MOV");  // nor is a file number without an object id
        auto sort = makeStage<SortStage>(context);
        h.run({sort});
        std::vector<std::string> order;
        auto sorted = sort->stageContext().sortedFiles();
        ASSERT_TRUE(sorted);
        for (ObjectId id : *sorted) order.push_back(h.fileName(id));
        EXPECT_EQ(order, std::vector<std::string>(c.order.begin(), c.order.end()));
        // The stage takes out the file entries it sorted and leaves the rest: the file number, and
        // file9, whose value is a path and not an object id.
        EXPECT_FALSE(sort->userData().containsKey(StageContext::fileKey(1)));
        EXPECT_TRUE(sort->userData().containsKey(StageKey::fileNum));
        EXPECT_TRUE(sort->userData().containsKey(StageContext::fileKey(9)));
        // One date left in the store is enough to make this false; the first row has to erase all
        // three.
        bool cleared = true;
        KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
            for (auto& f : VideoFile::fetchAll(ctx))
                if (f->recordingDate()) cleared = false;
        });
        EXPECT_EQ(cleared, c.datesCleared);
    }
}

// With no file entries the result is present but empty, so the next stage can tell "nothing to do"
// from "not sorted yet".
TEST(StageFrameworkTest, EmptySortGivesNoFiles) {
    StageHarness h;
    auto sort = makeStage<SortStage>();
    h.run({sort});
    auto sorted = sort->stageContext().sortedFiles();
    ASSERT_TRUE(sorted);
    EXPECT_TRUE(sorted->empty());
}

// The maximum is about 300 s. In the last row three pieces with their one-frame gaps take about
// 900.2 s of the 900.5, and the remaining 0.3 s, about 9 frames, makes the fourth clip.
TEST(StageFrameworkTest, WholeFileClipsSplitAtTheMaximum) {
    struct Case {
        double duration, frameRate;
        size_t clips;
    } cases[] = {{700, 25, 3}, {120, 25, 1}, {900.5, 29.97, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        ScopedLogCapture log;
        StageHarness h;
        ObjectId file = h.makeVideoFile({"/v/game.mp4", c.duration, c.frameRate, 1000, 480, false, at(1000)});
        auto stage = makeStage<CreateClipStage>();
        stage->stageContext().setVideo(file);
        h.run({stage});
        auto clips = h.clips(stage->stageContext().clips());
        ASSERT_EQ(clips.size(), c.clips);
        // The log line is expected for an unsplit file too, with ClipCount=1.
        const std::string split =
            "Type=VideoPipeline,Message=SplitClips,Details=[ClipCount=" + std::to_string(c.clips) + "]";
        int logged = 0;
        // Only the end of each message is compared, so any prefix is accepted. The size test comes
        // first because the unsigned subtraction would wrap for a shorter message.
        for (const auto& m : log.sink().messages())
            if (m.flag == LogFlagInfo && m.message.size() >= split.size() &&
                m.message.compare(m.message.size() - split.size(), split.size(), split) == 0)
                ++logged;
        EXPECT_EQ(logged, 1);
        // The stage uses up the video entry, so later stages find the clips but not the file.
        EXPECT_FALSE(stage->userData().containsKey(StageKey::video));
        const double m = SceneCuts::maximumClipLength(c.frameRate);
        for (size_t i = 0; i < clips.size(); ++i) {
            EXPECT_EQ(clips[i].sourceType, VideoClipSourceWholeFile);
            // Only a file that gives one clip is marked as full; its marks are not checked below.
            EXPECT_EQ(clips[i].isFullFile, c.clips == 1);
            if (c.clips > 1) {
                // Each clip starts one frame after the previous one's end: at 25 fps the second
                // starts near 300.04.
                EXPECT_NEAR(clips[i].markIn, double(i) * (m + 1 / c.frameRate), 1e-6);
                ASSERT_TRUE(clips[i].recordingDate);
                // A clip's date is the file's date moved on by its mark-in, so the second clip at
                // 25 fps is dated 300.04 s after the first.
                EXPECT_NEAR(std::chrono::duration<double>(*clips[i].recordingDate - at(1000)).count(), clips[i].markIn,
                            1e-3);
            }
        }
        if (c.clips > 1) { EXPECT_DOUBLE_EQ(clips.back().markOut, c.duration); }
    }
}

// The number in a base name is padded to at least three digits, and a longer one is not cut: 7
// gives 007, 1234 stays whole.
TEST(StageFrameworkTest, PrepareGivesEveryClipItsPublishRecords) {
    EXPECT_EQ(PrepareToEncodeStage::baseName(7, "a1B2"), "007-a1B2");
    EXPECT_EQ(PrepareToEncodeStage::baseName(1234, "zzzz"), "1234-zzzz");

    // Quality 50 needs both the HD preference and enough height: 720 qualifies and 480 does not.
    // Sound needs both the audio preference and a file that has audio.
    struct Case {
        bool hd, audio;
        int16_t height;
        bool fileAudio;
        int16_t quality;
        bool hasAudio;
    } cases[] = {
        {true, true, 1080, true, 50, true},  {true, true, 480, true, 25, true},   {false, true, 1080, true, 25, true},
        {true, false, 720, true, 50, false}, {true, true, 720, false, 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hd << c.audio << c.height << c.fileAudio);
        StageHarness h;
        // Preferences outlive a row, so each row sets both of them, before the stages that read
        // them run.
        PreferenceController::setPublishHD(c.hd);
        PreferenceController::setObject("QZPublishAudio", Value(c.audio));
        ObjectId file = h.makeVideoFile({"/v/a.mp4", 100, 25, 10, c.height, c.fileAudio});
        auto clipStage = makeStage<CreateClipStage>();
        clipStage->stageContext().setVideo(file);
        auto prepare = makeStage<PrepareToEncodeStage>();
        prepare->stageContext().setProject(h.projectId());
        // The dependency brings the clip ids into the preparation's context; 100 s is below the
        // maximum, so there is one clip.
        prepare->addDependency(clipStage);
        h.run({clipStage, prepare});

        ASSERT_EQ(h.notices.readyClips().size(), 1u);
        std::vector<std::string> names;
        int16_t quality = 0;
        bool hasAudio = true;
        // A failed ASSERT in this block leaves only the block. names then has fewer than three
        // entries, and the size check after it ends the test.
        KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
            auto clip = VideoClip::existingObjectWithId(h.notices.readyClips()[0], ctx);
            ASSERT_TRUE(clip);
            ASSERT_EQ(clip->encodedVideos().size(), 1u);
            auto video = clip->encodedVideos()[0];
            quality = video->quality();
            hasAudio = video->hasAudio();
            EXPECT_EQ(video->contentType(), std::optional<std::string>("video/mp4"));
            EXPECT_EQ(video->publishState(), 0);
            // The video's name is added first, and the checks below rely on names[0] being it.
            names.push_back(video->fileName().value_or(""));
            for (auto& t : clip->thumbnails()) {
                names.push_back(t->fileName().value_or("") + "@" + std::to_string(t->width()) + "x" +
                                std::to_string(t->height()));
                EXPECT_EQ(t->contentType(), std::optional<std::string>("image/jpeg"));
            }
        });
        EXPECT_EQ(quality, c.quality);
        EXPECT_EQ(hasAudio, c.hasAudio);
        ASSERT_EQ(names.size(), 3u);
        const std::string folder = (h.projectFolder() / "Publish").string() + "/";
        ASSERT_EQ(names[0].rfind(folder + "000-", 0), 0u) << names[0];
        // Cuts off the dot and a three-letter extension. What remains after the folder is 000, a
        // dash and four characters: eight in all.
        const std::string base = names[0].substr(0, names[0].size() - 4);
        EXPECT_EQ(base.size(), folder.size() + 8);
        // The thumbnails come in no promised order, so they are sorted behind the video. The dot
        // sorts before the underscore, which puts the small image first.
        std::sort(names.begin() + 1, names.end());
        EXPECT_EQ(names[1], base + ".jpg@64x48");
        EXPECT_EQ(names[2], base + "_L.jpg@320x240");
    }
}

TEST(StageFrameworkTest, CancelledPrepareStoresNothing) {
    StageHarness h;
    ObjectId file = h.makeVideoFile({"/v/a.mp4", 1000, 25, 10});
    auto clipStage = makeStage<CreateClipStage>();
    clipStage->stageContext().setVideo(file);
    auto prepare = makeStage<PrepareToEncodeStage>();
    // The key is in the stage's own context before the run. The clip stage still runs and makes
    // four clips of the 1000 s, but a clip joins the project only through the preparation, so the
    // project stays empty.
    prepare->stageContext().setProject(h.projectId()).setCancelled();
    prepare->addDependency(clipStage);
    h.run({clipStage, prepare});
    EXPECT_TRUE(h.notices.readyClips().empty());
    EXPECT_EQ(h.count("EncodedVideo"), 0u);
    EXPECT_EQ(h.count("Thumbnail"), 0u);
    EXPECT_TRUE(h.projectClips().empty());
}

// A cancel that arrives with a dependency's context is seen only after the contexts merged,
// so it is the preparation's own check between clips that keeps its records out of the store.
TEST(StageFrameworkTest, PrepareCancelledThroughADependencysContextStoresNothing) {
    StageHarness h;
    ObjectId file = h.makeVideoFile({"/v/a.mp4", 1000, 25, 10});
    auto clipStage = makeStage<CreateClipStage>();
    clipStage->stageContext().setVideo(file);
    // The clips are made in a run of their own, so that a different stage can hand them over
    // together with the cancel.
    h.run({clipStage});
    auto made = clipStage->stageContext().clips();
    ASSERT_TRUE(made && !made->empty());

    auto cancelling = makeStage<OtherStage>();
    // The ids travel with the key so that the preparation has clips to work on; without them, an
    // empty store would prove nothing.
    cancelling->stageContext().setClips(*made).setCancelled();
    auto prepare = makeStage<PrepareToEncodeStage>();
    prepare->stageContext().setProject(h.projectId());
    prepare->addDependency(cancelling);
    h.run({cancelling, prepare});
    EXPECT_TRUE(prepare->isCancelled());
    EXPECT_TRUE(h.notices.readyClips().empty());
    EXPECT_EQ(h.count("EncodedVideo"), 0u);
    EXPECT_EQ(h.count("Thumbnail"), 0u);
    EXPECT_TRUE(h.projectClips().empty());
    EXPECT_EQ(h.notices.errors(), 0);
}
