// The rules of the project entities.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Data/DataModelNotices.h"
#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Platform/NotificationCenter.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/Notifications.h"
#include "support/StoreFixture.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {
// Checks the entities through their public setters and getters, on objects made in the main
// context of a store set up for each test. Most tests walk a table of cases and build new objects
// for each row, so no row sees what an earlier one left behind. Members are built in the order
// they are declared, so store has to stay above ctx: the fixture must exist before mainContext()
// is asked for. A test that reopens the store asks for the main context again instead of using
// ctx.
class DataModel : public ::testing::Test {
protected:
    StoreFixture store;
    KorvelContextPtr ctx = KorvelCoreData::mainContext();

    // The whole-file flag is set by hand and not worked out from the marks, so a case can pair it
    // with marks that do not cover the file, such as 3 to 9 in a file of 42.5 seconds.
    std::shared_ptr<VideoClip> clipOfFile(double fileDuration, double markIn, double markOut, bool fullFile = false) {
        auto file = VideoFile::create(ctx);
        file->setDuration(fileDuration);
        auto clip = VideoClip::create(ctx);
        clip->setFile(file);
        clip->setMarkIn(markIn);
        clip->setMarkOut(markOut);
        clip->setIsFullFile(fullFile);
        return clip;
    }
};
}  // namespace

TEST_F(DataModel, NewObjectsReadTheirDefaults) {
    auto project = Project::create(ctx);
    EXPECT_EQ(project->progressState(), ProjectProgressImporting);
    EXPECT_FALSE(project->directory());
    EXPECT_EQ(VideoClip::create(ctx)->sourceType(), 0);  // not whole file, not scanned: never flagged
    EXPECT_EQ(EncodedVideo::create(ctx)->publishState(), PublishStateToBeMade);
}

// The text drops the fraction of a second instead of rounding: 71.9 - 10 gives 61.9, shown as
// "01:01". Minutes do not roll over into hours, so 3600 seconds read "60:00". The duration is
// compared with EXPECT_DOUBLE_EQ because 71.9 and 61.9 have no exact binary form.
TEST_F(DataModel, ClipDurationAndItsText) {
    struct Case {
        double fileDuration, markIn, markOut;
        bool fullFile;
        double duration;
        const char* text;
    } cases[] = {
        {500, 10, 71.9, false, 61.9, "01:01"},
        {500, 0, 3600, false, 3600, "60:00"},
        {42.5, 3, 9, true, 42.5, "00:42"},  // a whole file's duration is the file's, whatever the marks
        {100, 5, 5, false, 0, "00:00"},
    };
    for (auto& c : cases) {
        auto clip = clipOfFile(c.fileDuration, c.markIn, c.markOut, c.fullFile);
        EXPECT_DOUBLE_EQ(clip->duration(), c.duration) << c.text;
        EXPECT_EQ(clip->durationString(), c.text);
    }
}

// A time before markIn is ignored, and an accepted one becomes the new markOut. The clip turns
// whole only when it starts at 0 and the new end is the file's duration: with a file of 100,
// trimming 0-60 to 100 does it, trimming 30-60 to 100 does not. Time 0 on a whole file sets
// markOut to 0 but leaves the flag, and a flagged clip takes its duration from the file. The
// source type stays as it was in each case.
TEST_F(DataModel, TrimEndToTime) {
    struct Case {
        const char* name;
        double fileDuration, markIn, markOut;
        bool fullFile;
        int16_t sourceType;
        double t;
        double markOutAfter;
        bool fullFileAfter;
        int16_t sourceTypeAfter;
        bool resetsVideos;
    } cases[] = {
        {"before the start changes nothing", 100, 10, 20, false, 2, 5, 20, false, 2, false},
        {"inside the clip", 100, 10, 20, false, 2, 15, 15, false, 2, true},
        {"a whole file is no longer whole", 100, 0, 100, true, 1, 50, 50, false, 1, true},
        {"to the file's end from 0 makes it whole", 100, 0, 60, false, 2, 100, 100, true, 1, true},
        {"to the file's end from later stays a piece", 100, 30, 60, false, 2, 100, 100, false, 2, true},
        {"to 0 on a whole file keeps it whole", 100, 0, 100, true, 1, 0, 0, true, 1, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clip = clipOfFile(c.fileDuration, c.markIn, c.markOut, c.fullFile);
        clip->setSourceType(c.sourceType);
        auto video = EncodedVideo::create(ctx);
        // The video starts as uploaded so that a reset to PublishStateToBeMade can be told from a
        // video left alone.
        video->setPublishState(PublishStateUploaded);
        clip->addEncodedVideosObject(video);
        auto thumbnail = Thumbnail::create(ctx);
        // The thumbnail starts in a state other than PublishStateToBeMade, so a trim that reset it
        // along with the video would show.
        thumbnail->setPublishState(PublishStateMade);
        clip->addThumbnailsObject(thumbnail);
        clip->trimEndToTime(c.t);
        EXPECT_EQ(clip->markOut(), c.markOutAfter);
        EXPECT_EQ(clip->isFullFile(), c.fullFileAfter);
        EXPECT_EQ(clip->sourceType(), c.sourceTypeAfter);
        EXPECT_EQ(video->publishState(), c.resetsVideos ? PublishStateToBeMade : PublishStateUploaded);
        EXPECT_EQ(thumbnail->publishState(), PublishStateMade);
    }
}

// The result is the lowest state over both kinds of file together: videos {3, 2} with thumbnails
// {3, 4} give 2, and {3} with {4, 3} gives 3. A clip with only one kind gives 0 even when those
// files are far along.
TEST_F(DataModel, MinimumPublishState) {
    struct Case {
        std::vector<int16_t> videos, thumbnails;
        unsigned expected;
    } cases[] = {
        {{2}, {}, 0},  // a kind the clip has none of counts as 0
        {{}, {3}, 0}, {{3, 2}, {3, 4}, 2}, {{3}, {4, 3}, 3}, {{1}, {4}, 1},
    };
    for (auto& c : cases) {
        auto clip = VideoClip::create(ctx);
        for (auto s : c.videos) {
            auto v = EncodedVideo::create(ctx);
            v->setPublishState(s);
            clip->addEncodedVideosObject(v);
        }
        for (auto s : c.thumbnails) {
            auto t = Thumbnail::create(ctx);
            t->setPublishState(s);
            // Videos are attached from the clip's side and thumbnails from their own, so the
            // minimum comes out right only if setting one side of the relationship also updates
            // the other.
            t->setClip(clip);  // the other side of the pair
        }
        EXPECT_EQ(clip->minimumPublishState(), c.expected);
    }
}

// The part of the key after its last "_" is replaced to match the new bitrate, and what stands
// before it is kept. "a_b_1100.mp4" at quality 50 thus becomes "a_b_3000.mp4". A key without "_"
// is left as it is, and a missing key stays missing.
TEST_F(DataModel, ChangeQualityRenamesTheFileKey) {
    struct Case {
        std::optional<std::string> key;
        bool credentials;
        int16_t quality;
        std::optional<std::string> expected;
    } cases[] = {
        {"abc_1100.mp4", true, 50, "abc_3000.mp4"},
        {"a_b_1100.mp4", true, 50, "a_b_3000.mp4"},  // only the last "_" counts
        {"abc_3000.mp4", true, 25, "abc_1100.mp4"},
        {"abc_3000.mp4", true, 7, "abc_3000.mp4"},  // any other quality is 3000
        {std::nullopt, true, 50, std::nullopt},     // no key yet
        {"nounderscore.mp4", true, 50, "nounderscore.mp4"},
        {std::nullopt, false, 50, std::nullopt},
    };
    for (auto& c : cases) {
        auto video = EncodedVideo::create(ctx);
        video->setQuality(EncodedVideoQualityStandard);
        std::shared_ptr<S3SingleFileCredentials> credentials;
        // A video may have no upload record yet; changeQuality must then still store the quality,
        // with no key to rename.
        if (c.credentials) {
            credentials = S3SingleFileCredentials::create(ctx);
            credentials->setFileKey(c.key);
            video->setUploadInfo(credentials);
        }
        video->changeQuality(c.quality);
        // The quality is stored as given, even one with no bitrate of its own: 7 stays 7 while the
        // key uses 3000.
        EXPECT_EQ(video->quality(), c.quality);
        if (credentials) { EXPECT_EQ(credentials->fileKey(), c.expected) << c.key.value_or("(none)"); }
    }
    EXPECT_EQ(EncodedVideo::bitrateFromQuality(25), 1100);
    EXPECT_EQ(EncodedVideo::bitrateFromQuality(50), 3000);
    EXPECT_EQ(EncodedVideo::bitrateFromQuality(0), 3000);
}

// Credentials count only when the access key, secret key and session token are all present and the
// timeout lies strictly after the current time. A missing timeout counts as not valid, not as
// unlimited.
TEST_F(DataModel, HasAmazonCredentials) {
    const Date now = Date(std::chrono::seconds(1'800'000'000));
    // A fixed clock makes the boundary exact: a timeout equal to now already fails, and one second
    // later passes. With the real clock, time passing between setup and check could change the
    // result.
    S3SingleFileCredentials::setClockForTesting([now] { return now; });
    struct Case {
        const char* name;
        bool credentials;
        std::optional<Date> timeout;
        std::optional<std::string> access, secret, token;
        bool expected;
    } cases[] = {
        {"complete and valid", true, now + std::chrono::seconds(1), "A", "S", "T", true},
        {"expires now", true, now, "A", "S", "T", false},
        {"expired", true, now - std::chrono::hours(1), "A", "S", "T", false},
        {"no expiry", true, std::nullopt, "A", "S", "T", false},
        {"no secret (read back after a restart)", true, now + std::chrono::hours(1), "A", std::nullopt, "T", false},
        {"no token", true, now + std::chrono::hours(1), "A", "S", std::nullopt, false},
        {"no access key", true, now + std::chrono::hours(1), std::nullopt, "S", "T", false},
        {"no credentials", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto video = EncodedVideo::create(ctx);
        auto thumbnail = Thumbnail::create(ctx);
        if (c.credentials) {
            // Both elements are converted to the base pointer because a braced list in a range-for
            // needs one common element type, and the two pointers differ.
            for (std::shared_ptr<PublishedFile> file :
                 {std::shared_ptr<PublishedFile>(video), std::shared_ptr<PublishedFile>(thumbnail)}) {
                // Each file gets its own record, since a record refers back to a single file
                // through file().
                auto credentials = S3SingleFileCredentials::create(ctx);
                credentials->setTimeout(c.timeout);
                credentials->setAccessKey(c.access);
                credentials->setSecretKey(c.secret);
                credentials->setSessionToken(c.token);
                file->setUploadInfo(credentials);
            }
        }
        EXPECT_EQ(video->hasAmazonCredentials(), c.expected);
        EXPECT_EQ(thumbnail->hasAmazonCredentials(), c.expected);
    }
    // The clock belongs to the class and not to one record, so it would outlast this test and
    // decide expiry in later ones.
    S3SingleFileCredentials::setClockForTesting(nullptr);
}

TEST_F(DataModel, ReplacedCredentialsAreDeleted) {
    auto video = EncodedVideo::create(ctx);
    auto first = S3SingleFileCredentials::create(ctx);
    video->setUploadInfo(first);
    // Saving here puts the first record into the store, so the replacement below has to remove a
    // stored record and not just one that was never saved.
    ASSERT_TRUE(ctx->save());
    auto second = S3SingleFileCredentials::create(ctx);
    video->setUploadInfo(second);
    // The old record is marked deleted as soon as it is replaced, before the next save.
    EXPECT_TRUE(first->isDeleted());
    EXPECT_EQ(second->file(), video);
    ASSERT_TRUE(ctx->save());
    EXPECT_EQ(S3SingleFileCredentials::fetchAll(ctx).size(), 1u);
    // The setter has to notice that old and new are the same record, or it would delete the one it
    // has just been given.
    video->setUploadInfo(second);  // the same record again stays
    EXPECT_FALSE(second->isDeleted());
}

// Both limits are exclusive. An aspect ratio of 1.33 is not wide but 1.3301 is, and a height of
// 480 is not HD but 481 is. Zeros, as in a file whose size is not known, give false for both.
TEST_F(DataModel, WidescreenAndHD) {
    struct Case {
        double aspect;
        int16_t height;
        bool wide, hd;
    } cases[] = {
        {1.33, 480, false, false}, {16.0 / 9.0, 481, true, true}, {1.3301, 1080, true, true}, {0, 0, false, false}};
    for (auto& c : cases) {
        auto clip = clipOfFile(10, 0, 1);
        clip->file()->setAspectRatio(c.aspect);
        clip->file()->setHeight(c.height);
        EXPECT_EQ(clip->isWidescreen(), c.wide) << c.aspect;
        EXPECT_EQ(clip->file()->isHDVideo(), c.hd) << c.height;
    }
}

TEST_F(DataModel, VideoSourceTypeTexts) {
    std::pair<int16_t, const char*> cases[] = {{1, "DVD"},     {2, "Files"},   {3, "HDD Camera"}, {4, "External HD"},
                                               {0, "Unknown"}, {5, "Unknown"}, {-1, "Unknown"}};
    for (auto& [type, text] : cases) {
        auto project = Project::create(ctx);
        project->setVideoSourceType(type);
        EXPECT_EQ(project->videoSourceTypeDescription(), text);
    }
}

// Follows one list of clips through adding, moving, removing and handing over to another project,
// then reads it back from the store. Each step builds on the list left by the one before, so the
// order of the steps matters.
TEST_F(DataModel, ClipListEditsKeepBothSidesAndAnnounceOnce) {
    auto project = Project::create(ctx);
    auto other = Project::create(ctx);
    std::vector<std::shared_ptr<VideoClip>> c;
    for (int i = 0; i < 4; ++i) c.push_back(VideoClip::create(ctx));
    int announcements = 0;
    project->addObserver("clips", [&](const std::string&) { ++announcements; });

    project->addClips({c[0], c[1], c[2]});
    // Three clips added in one call count as one change for the observers.
    EXPECT_EQ(announcements, 1);
    project->addClips({c[1], c[3]});  // a clip already present keeps its place
    EXPECT_EQ(project->clips(), (std::vector<std::shared_ptr<VideoClip>>{c[0], c[1], c[2], c[3]}));
    project->insertObjectInClipsAtIndex(c[3], 0);  // moves
    EXPECT_EQ(project->clips(), (std::vector<std::shared_ptr<VideoClip>>{c[3], c[0], c[1], c[2]}));
    // The number is the position in the list counted from 1, as text: c[2] now stands at index 3.
    // A clip without a project reads "0", as c[0] does below.
    EXPECT_EQ(c[2]->clipNumber(), "4");
    announcements = 0;
    project->removeClipsObject(c[0]);
    EXPECT_EQ(announcements, 1);
    EXPECT_FALSE(c[0]->project());
    EXPECT_EQ(c[0]->clipNumber(), "0");
    EXPECT_EQ(c[1]->project(), project);

    // A clip belongs to one project at a time, so adding it here must also take it out of the
    // first list, which goes from c[3], c[1], c[2] to c[3], c[2].
    other->addClipsObject(c[1]);  // moving to another project leaves the first
    EXPECT_EQ(project->clips(), (std::vector<std::shared_ptr<VideoClip>>{c[3], c[2]}));
    EXPECT_EQ(c[1]->project(), other);

    // The ordered list survives a save and a restart.
    ASSERT_TRUE(ctx->save());
    store.settle();
    ObjectId id = project->objectId();
    // Ids are noted before the reopening because the objects read afterwards are found through a
    // newly requested context and can be matched only by id. The expected order puts c[3] before
    // c[2], the reverse of their creation, so a list read back in creation order would fail.
    std::vector<ObjectId> order = {c[3]->objectId(), c[2]->objectId()};
    store.reopen();
    auto again = Project::existingObjectWithId(id, KorvelCoreData::mainContext());
    std::vector<ObjectId> read;
    for (auto& clip : again->clips()) read.push_back(clip->objectId());
    EXPECT_EQ(read, order);
}

// deleteClip() takes the clip out of its project and saves, but the clip's record itself stays and
// can still be found by its id.
TEST_F(DataModel, DeleteClipPostsItsIdAndLeavesItWithoutProject) {
    auto project = Project::create(ctx);
    auto clip = VideoClip::create(ctx);
    project->addClipsObject(clip);
    ASSERT_TRUE(ctx->save());
    std::vector<ObjectId> posted;
    // 99 cannot be a real count here, so it shows if the callback never ran.
    size_t clipsWhenPosted = 99;
    // Declared after the variables that its callback refers to, so it is destroyed before them.
    NotificationObservations observations;
    observations.add(Notice::ClipWasDeleted, [&](const Notification& n) {
        auto notice = DataModelNotices::readClipWasDeleted(n);
        // A notice that cannot be read is recorded as 0, which makes the comparison of ids below
        // fail instead of passing unnoticed.
        posted.push_back(notice ? notice->clip : 0);
        clipsWhenPosted = project->clips().size();
    });
    clip->deleteClip();
    EXPECT_EQ(posted, std::vector<ObjectId>{clip->objectId()});
    EXPECT_EQ(clipsWhenPosted, 1u);  // posted before anything changed
    EXPECT_TRUE(project->clips().empty());
    EXPECT_FALSE(ctx->hasChanges());  // saved
    EXPECT_TRUE(VideoClip::existingObjectWithId(clip->objectId(), ctx));
}

// The count goes to 1 on the first call though no value changes, to 2 on the first "s1", stays
// there on the repeated "s1" and reaches 3 on "s2".
TEST_F(DataModel, SchoolIdAnnouncesChangesOnly) {
    auto settings = PublishSettings::create(ctx);
    int announced = 0;
    settings->addObserver("schoolId", [&](const std::string&) { ++announced; });
    settings->setSchoolId(std::nullopt);  // none held: always announced
    EXPECT_EQ(announced, 1);
    settings->setSchoolId("s1");
    settings->setSchoolId("s1");
    EXPECT_EQ(announced, 2);
    settings->setSchoolId("s2");
    EXPECT_EQ(announced, 3);
    EXPECT_EQ(settings->schoolId(), std::optional<std::string>("s2"));
}

// Checks the exact text of both log lines, first for a project without clips, where the lists are
// empty and the total is 0.00, then for one with three clips.
TEST_F(DataModel, SummariesForTheLog) {
    auto project = Project::create(ctx);
    project->setVideoSourceType(VideoSourceHDDCamera);
    project->setInitialClipCount(5);
    project->setSplitClipCount(1);
    project->setCombinedClipCount(2);
    project->setDeletedClipCount(3);
    EXPECT_EQ(
        project->summaryForLog(),
        "VideoSourceType=HDD Camera,TotalVideoDurationSeconds=0.00,FileTypes=[],Resolutions=[],InitialClipCount=5,"
        "FinalClipCount=0,SplitClips=1,CombinedClips=2,DeletedClips=3");

    // This file is used by two clips below, yet its type and resolution appear once in the
    // summary. The lists follow the order of the clips, and the extension keeps its capitals.
    auto fileA = VideoFile::create(ctx);
    fileA->setFullName("/v/a.MTS");
    fileA->setWidth(1920);
    fileA->setHeight(1080);
    auto fileB = VideoFile::create(ctx);
    fileB->setFullName("/v/b.mov");
    fileB->setWidth(720);
    fileB->setHeight(480);
    auto add = [&](const std::shared_ptr<VideoFile>& file, double length, int videos, int64_t bytes) {
        auto clip = VideoClip::create(ctx);
        clip->setFile(file);
        // Only the end mark is set and the clip is not flagged as a whole file, so this mark alone
        // gives the clip's length.
        clip->setMarkOut(length);
        for (int i = 0; i < videos; ++i) {
            auto v = EncodedVideo::create(ctx);
            v->setFileSize(bytes);
            clip->addEncodedVideosObject(v);
        }
        project->addClipsObject(clip);
    };
    // The total is 10.004 * 1 + 2.5 * 2 + 7 * 0 = 15.004, printed as 15.00. The third clip adds no
    // time but still counts in FinalClipCount.
    add(fileA, 10.004, 1, 1024 * 100);
    add(fileB, 2.5, 2, 1024 * 50);  // counts once per encoded video
    add(fileA, 7, 0, 0);            // no encoded video: no duration
    EXPECT_EQ(project->summaryForLog(),
              "VideoSourceType=HDD Camera,TotalVideoDurationSeconds=15.00,FileTypes=[MTS,mov],"
              "Resolutions=[1920x1080,720x480],InitialClipCount=5,FinalClipCount=3,SplitClips=1,CombinedClips=2,"
              "DeletedClips=3");

    // The upload covers 200 KiB, which is 1,638,400 bits. Over 4 seconds that makes 409,600 bits a
    // second, and the expected 400 shows that a kilobit is 1024 bits here.
    project->setPreparingTime(1.234);
    project->setEncodingTime(20);
    project->setUploadingTime(4);
    // (100 + 50 + 50) KiB * 8 / 4 s
    EXPECT_EQ(project->uploadSummaryForLog(),
              "PrepTimeSeconds=1.23,EncodeTimeSeconds=20.00,UploadTimeSeconds=4.00,AverageUploadSpeedKbps=400");
    // With no upload time there is nothing to divide by, and the speed is reported as 0.
    project->setUploadingTime(0);
    EXPECT_EQ(project->uploadSummaryForLog(),
              "PrepTimeSeconds=1.23,EncodeTimeSeconds=20.00,UploadTimeSeconds=0.00,AverageUploadSpeedKbps=0");
}

// Facts has no base class, so loadFrom accepts any type that offers these getters. A getter
// renamed here or in the reader breaks the build and not just the test.
TEST_F(DataModel, LoadFromCopiesTheReadersFacts) {
    struct Facts {
        std::string fullName() const { return "/v/x.MOD"; }
        double duration() const { return 12.5; }
        std::optional<Date> recordingDate() const { return Date(std::chrono::seconds(100)); }
        // A missing date must arrive as missing and not as some default date.
        std::optional<Date> fileModifiedDate() const { return std::nullopt; }
        bool hasVideo() const { return true; }
        bool hasAudio() const { return false; }
        bool usedFileDate() const { return true; }
        uint32_t width() const { return 70000; }  // cut to 16 bits
        uint32_t height() const { return 576; }
        double aspectRatio() const { return 1.78; }
        double frameRate() const { return 25; }
        // Larger than 32 bits can hold, so a narrower step on the way to the stored size would
        // show.
        uint64_t fileSize() const { return 123456789012ULL; }
    } facts;
    auto file = VideoFile::create(ctx);
    file->loadFrom(facts);
    EXPECT_EQ(file->fullName(), std::optional<std::string>("/v/x.MOD"));
    EXPECT_EQ(file->duration(), 12.5);
    EXPECT_EQ(file->recordingDate(), facts.recordingDate());
    EXPECT_FALSE(file->fileModifiedDate());
    EXPECT_TRUE(file->hasVideo());
    EXPECT_FALSE(file->hasAudio());
    EXPECT_TRUE(file->usedFileDate());
    // 70000 - 65536 = 4464, which is what remains in 16 bits.
    EXPECT_EQ(file->width(), int16_t(uint16_t(70000)));
    EXPECT_EQ(file->height(), 576);
    EXPECT_EQ(file->aspectRatio(), 1.78);
    EXPECT_EQ(file->frameRate(), 25);
    EXPECT_EQ(file->fileSize(), 123456789012LL);
}

// deleteProject() may remove a folder only if it really lies below the application folder. The
// table holds directories that must be left alone, and the end of the test shows that a proper
// project folder does go, along with its contents.
TEST_F(DataModel, DeleteProjectRemovesOnlyItsOwnFolderInsideTheApplicationFolder) {
    fs::path app = ApplicationHelper::applicationFilesDirectory();
    fs::path inside = app / "project-1";
    fs::create_directories(inside / "Video");
    std::ofstream(inside / "Video" / "a.vob") << "x";
    fs::path outside = store.dataHome() / "elsewhere";
    fs::create_directories(outside);
    // The link's own path lies inside the application folder but its target does not, so comparing
    // the path's text alone would accept it.
    fs::path link = app / "link-out";
    fs::create_directory_symlink(outside, link);

    // The third path also begins with the application folder but climbs out again through "..".
    // The application folder itself is not a project's folder, and a project without a directory
    // must not be taken to mean it.
    struct Case {
        std::optional<std::string> directory;
        fs::path survivor;  // what must still exist afterwards
    } cases[] = {
        {outside.string(), outside},
        {link.string(), outside},
        {(app / "project-1" / ".." / ".." / "elsewhere").string(), outside},
        {app.string(), app},
        {std::nullopt, app},
    };
    for (auto& c : cases) {
        auto project = Project::create(ctx);
        project->setDirectory(c.directory);
        project->deleteProject();
        EXPECT_TRUE(fs::exists(c.survivor)) << c.directory.value_or("(none)");
    }
    // None of the cases above may have taken the store's own file with it.
    EXPECT_TRUE(fs::exists(store.storeFile()));
    auto project = Project::create(ctx);
    project->setDirectory(inside.string());
    project->deleteProject();
    EXPECT_FALSE(fs::exists(inside));
    project->deleteProject();  // gone already: nothing happens
}
