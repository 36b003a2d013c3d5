// The stages that run ffmpeg or copy files, on real media made at test time.
#include <cerrno>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "ImportMedia.h"
#include "Pipeline/CopyToStage.h"
#include "Pipeline/CreateClipStage.h"
#include "Pipeline/Ffmpeg.h"
#include "Pipeline/GetVideoInfoStage.h"
#include "Pipeline/ImportChain.h"
#include "Pipeline/PrepareToEncodeStage.h"
#include "Pipeline/RipStage.h"
#include "Pipeline/ScanStage.h"
#include "Platform/ChildProcess.h"
#include "Platform/FileCopier.h"
#include "StageHarness.h"
#include "support/ServiceTestSupport.h"
#include <set>

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// Counts from the clock's epoch, so expected dates can be written as plain offsets.
Date at(int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// A 6-second clip with hard cuts at 2 and 4 seconds.
fs::path cutsVideo() {
    // Three scenes of 2 seconds give the 6 seconds that the tests put in their records. The space
    // in the file name makes the tests cover paths that contain one.
    return ImportMedia::cachedCutsVideo("import-cuts-v1", "game 1.mpg", {3, 2, "25", "320x240", "mpeg2video", true});
}

// Whether a child of this process named ffmpeg is alive (a reaped child is gone from /proc).
bool ffmpegRunning() {
    const std::string parent = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state, ppid;
        // The stat line starts with the pid, the name in parentheses, the state and the parent's
        // pid. Reading by whitespace would shift the fields for a name with a space, but the name
        // sought has none. Entries that are not processes fail to read and are skipped.
        if (!(stat >> pid >> name >> state >> ppid)) continue;
        // A zombie has already exited and only waits to be reaped, so it does not count as
        // running.
        if (ppid == parent && name == "(ffmpeg)" && state != "Z") return true;
    }
    return false;
}

}  // namespace

// Three inputs share one harness: a real video, a text file named like a video, and an empty path.
// Only the first may leave a record, so the count after the loop covers all three cases together.
TEST(MediaStagesTest, ReadsAFilesFactsIntoANewVideoFile) {
    StageHarness h;
    ASSERT_FALSE(cutsVideo().empty());
    fs::path notes = h.projectFolder() / "notes.mp4";
    std::ofstream(notes) << "not a video";
    struct Case {
        std::string path;
        bool made;
    } cases[] = {{cutsVideo().string(), true}, {notes.string(), false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto stage = makeStage<GetVideoInfoStage>();
        // The file number chooses the key under which the stage publishes the new record's id,
        // here fileKey(3).
        stage->stageContext().setVideoPath(c.path).setFileNum(3).setProject(h.projectId());
        h.run({stage});
        // Both inputs are consumed whether or not a record was made, so they cannot reach a later
        // stage.
        EXPECT_FALSE(stage->userData().containsKey(StageKey::videoPath));
        EXPECT_FALSE(stage->userData().containsKey(StageKey::fileNum));
        EXPECT_EQ(stage->userData().containsKey(StageContext::fileKey(3)), c.made);
        if (!c.made) continue;
        auto id = stage->stageContext().fileEntry(StageContext::fileKey(3));
        ASSERT_TRUE(id);
        KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
            auto file = VideoFile::existingObjectWithId(*id, ctx);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->fullName(), std::optional<std::string>(c.path));
            // The container's duration need not be exactly 6 seconds, because audio and video
            // frames end at slightly different times.
            EXPECT_NEAR(file->duration(), 6.0, 0.1);
            EXPECT_DOUBLE_EQ(file->frameRate(), 25);
            EXPECT_EQ(file->height(), 240);
            EXPECT_TRUE(file->hasAudio());
            ASSERT_TRUE(file->project());
            EXPECT_EQ(file->project()->objectId(), h.projectId());
        });
    }
    EXPECT_EQ(h.count("VideoFile"), 1u);
    // An unreadable file is not an error at this stage; it just yields no record.
    EXPECT_EQ(h.notices.errors(), 0);
}

TEST(MediaStagesTest, ScanCutsClipsAtTheSceneChanges) {
    StageHarness h;
    ASSERT_FALSE(cutsVideo().empty());
    const int64_t size = int64_t(fs::file_size(cutsVideo()));
    ObjectId file = h.makeVideoFile({cutsVideo().string(), 6.0, 25, size, 240, true, at(5000)});
    auto scan = makeStage<ScanStage>();
    // The builder's video is a decoy id. The scan has to prefer the file entry, and the clips
    // found below show that it did.
    scan->stageContext().setProgressShare(0.8).setVideo(999999).setFileEntry(2, file);
    h.run({scan});

    auto clips = h.clips(scan->stageContext().clips());
    ASSERT_EQ(clips.size(), 3u);
    // Neighbouring values bound one clip: 0 to 2, 2 to 4 and 4 to 6.
    const double cuts[] = {0, 2, 4, 6};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // A frame lasts 0.04 seconds at 25 frames per second, so the tolerance allows a mark to be
        // about two frames off.
        EXPECT_NEAR(clips[i].markIn, cuts[i], 0.09);
        EXPECT_NEAR(clips[i].markOut, cuts[i + 1], 0.09);
        EXPECT_EQ(clips[i].sourceType, VideoClipSourceSceneScan);
        EXPECT_FALSE(clips[i].isFullFile);
        ASSERT_TRUE(clips[i].recordingDate);
        // A clip's recording date is the file's date plus the clip's start. The second clip,
        // starting near 2 seconds, is dated near at(5002).
        EXPECT_NEAR(std::chrono::duration<double>(*clips[i].recordingDate - at(5000)).count(), clips[i].markIn, 1e-3);
    }
    // The file key it used is consumed; the builder's video is left alone.
    EXPECT_FALSE(scan->userData().containsKey(StageContext::fileKey(2)));
    EXPECT_TRUE(scan->userData().containsKey(StageKey::video));
    auto progress = h.notices.progress(cutsVideo().string());
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), double(size));
    // With a share of 0.8 the scan reports only the last four fifths of the file, so its first
    // line is at least 0.2 of the size and its last is the full size. The first fifth is left to
    // the copy, which the copy tests run with a share of 0.2.
    EXPECT_GE(progress.front(), 0.2 * double(size) - 1e-6);
    // Nothing of the scan is left in the project folder or beside the source.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.projectFolder()), {}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(cutsVideo().parent_path()), {}), 1);  // nothing beside the source
}

TEST(MediaStagesTest, ScanWithoutChangesMakesOneWholeFileClip) {
    StageHarness h;
    fs::path flat = h.projectFolder() / "Video" / "flat.mpg";
    // One scene has no cut, and the fields not given keep their defaults, so the clip is silent.
    ASSERT_TRUE(ImportMedia::makeCutsVideo(flat, {1, 3, "25"}));
    ObjectId file = h.makeVideoFile({flat.string(), 3.0, 25, int64_t(fs::file_size(flat))});
    auto scan = makeStage<ScanStage>();
    // No file entry is set here, so the scan falls back to the builder's video.
    scan->stageContext().setVideo(file);
    h.run({scan});
    auto clips = h.clips(scan->stageContext().clips());
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(clips[0].isFullFile);
    // A clip of the whole file does not carry the scene-scan source type, although the scan stage
    // made it.
    EXPECT_EQ(clips[0].sourceType, 0);
    // Without a share every progress line reports the whole file.
    for (double b : h.notices.progress(flat.string())) EXPECT_DOUBLE_EQ(b, double(fs::file_size(flat)));
}

TEST(MediaStagesTest, ScanOfAFileThatIsNotVideoFailsOnce) {
    StageHarness h;
    fs::path bogus = h.projectFolder() / "Video" / "bogus.mp4";
    std::ofstream(bogus) << std::string(5000, 'z');
    // The duration and rate are invented for the record; the failure has to come from ffmpeg
    // reading the bytes.
    ObjectId file = h.makeVideoFile({bogus.string(), 10, 25, 5000});
    // A file number without an object id is no file key: the scan takes the builder's video.
    auto scan = makeStage<ScanStage>({{StageContext::fileKey(1), "not an id"}});
    scan->stageContext().setVideo(file);
    auto prepare = makeStage<PrepareToEncodeStage>();
    prepare->stageContext().setProject(h.projectId());
    // The prepare stage runs after the failed scan and must add neither a second error nor a ready
    // clip.
    prepare->addDependency(scan);
    ScopedLogCapture log;
    h.run({scan, prepare});
    EXPECT_EQ(h.notices.errors(), 1);
    // The error line names the input, the whole command line and what ffmpeg said.
    const std::string input = "Input=\"" + bogus.string() + "\",Args=\"-nostdin,-hide_banner,-v,info,-i,";
    int logged = 0;
    for (const auto& m : log.sink().messages())
        if (m.flag == LogFlagError && m.message.find(input) != std::string::npos &&
            m.message.find(",null,-\",Error=") != std::string::npos)
            ++logged;
    EXPECT_EQ(logged, 1);
    EXPECT_TRUE(scan->isCancelled());
    // The clips key is absent rather than empty, so a later stage can tell a failed scan by the
    // missing key.
    EXPECT_FALSE(scan->userData().containsKey(StageKey::clips));
    EXPECT_EQ(h.count("VideoClip"), 0u);
    EXPECT_TRUE(h.notices.readyClips().empty());
}

TEST(MediaStagesTest, CancelDuringAScanStopsFfmpegAndSavesNothing) {
    StageHarness h;
    // Two scenes of 30 seconds give the scan a full minute to decode, so ffmpeg should still be
    // busy when the first progress arrives.
    fs::path longVideo =
        ImportMedia::cachedCutsVideo("import-long-v1", "long.mp4", {2, 30, "25", "640x360", "libx264"});
    ASSERT_FALSE(longVideo.empty());
    ObjectId file = h.makeVideoFile({longVideo.string(), 60, 25, int64_t(fs::file_size(longVideo))});
    auto scan = makeStage<ScanStage>();
    scan->stageContext().setVideo(file).setProgressShare(0.8);
    // Atomic, so the callback may set it from whichever thread delivers the progress.
    std::atomic<bool> sawChild{false};
    h.notices.onProgress([&](const std::string&, double) {
        // The child is looked for before the cancel, since afterwards it may already be gone. Once
        // seen, it is not looked for again.
        if (!sawChild) sawChild = ffmpegRunning();
        scan->cancel();
    });
    h.run({scan});
    EXPECT_TRUE(sawChild);
    // This check comes straight after the run, so the child must have been stopped and reaped by
    // the time the stages finish.
    EXPECT_FALSE(ffmpegRunning());
    // A stop that was asked for is no failure, so no error is shown.
    EXPECT_EQ(h.notices.errors(), 0);
    EXPECT_EQ(h.count("VideoClip"), 0u);
    EXPECT_EQ(scan->userData()[StageKey::isCancelled], Value(true));
}

TEST(MediaStagesTest, AMissingFfmpegIsNamedToTheCoach) {
    StageHarness h;
    ASSERT_FALSE(cutsVideo().empty());
    fs::path drive = ImportMedia::cachedDvd("import-dvd-1-v1", 2, 2, true);
    ASSERT_FALSE(drive.empty());
    // An empty path stands for an ffmpeg that cannot be found. The media makers name
    // /usr/bin/ffmpeg themselves and do not go through this setting.
    Ffmpeg::setFfmpegPathForTesting("");
    ObjectId file = h.makeVideoFile({cutsVideo().string(), 6.0, 25, int64_t(fs::file_size(cutsVideo()))});
    auto scan = makeStage<ScanStage>();
    scan->stageContext().setVideo(file);
    auto rip = makeStage<RipStage>();
    rip->stageContext().setTitleNumber(1).setDrivePath(drive.string()).setProject(h.projectId());
    h.run({scan, rip});
    // The setting is shared by the whole program, so it is put back before the checks, where a
    // failed assertion could leave the test early.
    Ffmpeg::setFfmpegPathForTesting(std::nullopt);

    const auto reasons = h.notices.errorReasons();
    // One reason from the scan and one from the rip: each stage reports the missing tool itself.
    ASSERT_EQ(reasons.size(), 2u);
    for (const auto& reason : reasons) EXPECT_NE(reason.find("“ffmpeg”"), std::string::npos) << reason;
    EXPECT_EQ(h.count("VideoClip"), 0u);
}

namespace {

// Keeps the record's id beside the stage, so that a test can check after the run which path the
// record holds.
struct CopyRun {
    std::shared_ptr<CopyToStage> stage;
    ObjectId file;
};

// Prepares a copy without running it. The source must exist already, because its real size goes
// into the record; the duration and rate are filler. The share scales the progress that the copy
// reports.
CopyRun copyOne(StageHarness& h, const fs::path& source, double share) {
    ObjectId file = h.makeVideoFile({source.string(), 10, 25, int64_t(fs::file_size(source))});
    auto stage = makeStage<CopyToStage>();
    stage->stageContext()
        .setVideo(file)
        .setProject(h.projectId())
        .setDestDirectory(h.projectFolder().string())
        .setProgressShare(share);
    return {stage, file};
}

fs::path makeSource(const fs::path& dir, const std::string& name, size_t bytes) {
    fs::create_directories(dir);
    fs::path p = dir / name;
    // The stream is a temporary that closes at the end of the statement, so the size is complete
    // when copyOne reads it. The bytes are no video, which a plain copy does not mind.
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'v');
    return p;
}

}  // namespace

TEST(MediaStagesTest, CopyIntoTheProjectWithProgress) {
    StageHarness h;
    auto copier = std::make_shared<FileCopier>();
    // The first source is 7 bytes longer than twelve chunks of 256 KiB, so its copy reports
    // progress several times and ends on a short chunk.
    copier->setChunkSize(256 * 1024);
    FileCopier::setSharedInstanceForTesting(copier);
    fs::path card = ImportMedia::freshFolder("card");
    // Both sources have the same file name in different folders, so the two copies compete for one
    // name in the project.
    fs::path a = makeSource(card / "A", "MVI_0001.MOV", 3 * 1024 * 1024 + 7);
    fs::path b = makeSource(card / "B", "MVI_0001.MOV", 1000);

    auto first = copyOne(h, a, 0.2);
    auto second = copyOne(h, b, 1.0);
    h.run({first.stage, second.stage});
    // The copier is shared by the program and would carry its small chunks into later tests.
    FileCopier::setSharedInstanceForTesting(nullptr);

    // The records hold the copies, under distinct names; the sources stay.
    const fs::path video = h.projectFolder() / "Video";
    // Compared as a set, because either of the two stages may be the one that gets the plain name.
    std::set<std::string> copies{h.fileName(first.file), h.fileName(second.file)};
    EXPECT_EQ(copies, (std::set<std::string>{(video / "MVI_0001.MOV").string(), (video / "MVI_0001 2.MOV").string()}));
    EXPECT_EQ(fs::file_size(h.fileName(first.file)), fs::file_size(a));
    EXPECT_TRUE(fs::exists(a));
    // Progress under the source path, the last one exactly share x size.
    auto progress = h.notices.progress(a.string());
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 0.2 * double(fs::file_size(a)));
    for (double p : progress) EXPECT_LE(p, 0.2 * double(fs::file_size(a)));
    // The path under which progress was reported stays for later stages, since the record now
    // names the copy and no longer the source.
    EXPECT_EQ(first.stage->userData()[StageKey::progressFile], Value(a.string()));
    // A successful copy consumes its share, so it is not applied again by the stage that follows.
    EXPECT_FALSE(first.stage->userData().containsKey(StageKey::progressShare));
    EXPECT_EQ(h.notices.errors(), 0);
    fs::remove_all(card);
}

TEST(MediaStagesTest, CopyFailuresFailTheStageOnce) {
    struct Case {
        const char* name;
        FileCopier::Fault fault;
        // A % in the text stands for the source path, which is known only once the folder is made.
        const char* logged;  // the log line that tells support what happened
        int level;
    } cases[] = {
        {"an error reported during the copy",
         {512 * 1024, EIO, true},
         "Type=DiskIO,Message=Copy file cancelled,Details=[(null)]",
         LogFlagInfo},
        {"a copy that fails without a report",
         {512 * 1024, ENOSPC, false},
         "Type=DiskIO,Message=Failed to copy file,Details=[ErrorCode=-1,File=%]",
         LogFlagError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        StageHarness h;
        auto copier = std::make_shared<FileCopier>();
        // The source is 2 MiB and the fault is set at 512 KiB, so the copy fails midway, after
        // some 128 KiB chunks have gone through.
        copier->setChunkSize(128 * 1024);
        copier->setFaultForTesting(c.fault);
        FileCopier::setSharedInstanceForTesting(copier);
        fs::path card = ImportMedia::freshFolder("card-fail");
        fs::path a = makeSource(card, "00001.MTS", 2 * 1024 * 1024);
        auto run = copyOne(h, a, 0.2);
        h.run({run.stage});
        FileCopier::setSharedInstanceForTesting(nullptr);
        EXPECT_EQ(h.notices.errors(), 1);
        EXPECT_TRUE(run.stage->isCancelled());
        EXPECT_EQ(run.stage->userData()[StageKey::isCancelled], Value(true));
        // Unlike after a successful copy, the share is still there.
        EXPECT_TRUE(run.stage->userData().containsKey(StageKey::progressShare));
        // The record goes on naming the source, and no partial copy stays in the Video folder.
        EXPECT_EQ(h.fileName(run.file), a.string());
        EXPECT_EQ(std::distance(fs::directory_iterator(h.projectFolder() / "Video"), {}), 0);
        // The whole line: its details are exactly those support reads.
        std::string logged = c.logged;
        if (auto at = logged.find('%'); at != std::string::npos) logged.replace(at, 1, a.string());
        int found = 0;
        // The expected text is compared with the end of each message, so a prefix before it is
        // allowed but extra details after it are not. The level has to match too, and exactly one
        // such line may exist.
        for (const auto& m : log.sink().messages())
            if (m.message.size() >= logged.size() &&
                m.message.compare(m.message.size() - logged.size(), logged.size(), logged) == 0 && m.flag == c.level)
                ++found;
        EXPECT_EQ(found, 1);
        fs::remove_all(card);
    }
}

TEST(MediaStagesTest, CancelDuringACopy) {
    StageHarness h;
    auto copier = std::make_shared<FileCopier>();
    // The 4 MiB source makes 64 chunks, so a cancel on the first progress line falls well before
    // the end.
    copier->setChunkSize(64 * 1024);
    FileCopier::setSharedInstanceForTesting(copier);
    fs::path card = ImportMedia::freshFolder("card-cancel");
    fs::path a = makeSource(card, "00001.MTS", 4 * 1024 * 1024);
    auto run = copyOne(h, a, 1.0);
    h.notices.onProgress([&](const std::string&, double) { run.stage->cancel(); });
    h.run({run.stage});
    FileCopier::setSharedInstanceForTesting(nullptr);
    // Cancelling leaves the same state as a failed copy, with the record on the source and an
    // empty folder, but without an error notice.
    EXPECT_EQ(h.notices.errors(), 0);
    EXPECT_EQ(h.fileName(run.file), a.string());
    EXPECT_EQ(std::distance(fs::directory_iterator(h.projectFolder() / "Video"), {}), 0);
    fs::remove_all(card);
}

// The copy lands in the project's own folder or nowhere: a link put in place of a folder
// is not followed. What it makes is the user's alone whatever the umask: the coach's video
// and the folders that hold it.
TEST(MediaStagesTest, CopyLandsOnlyInTheProjectsOwnPrivateFolders) {
    struct Case {
        const char* name;
        // An empty string is not the same as null here: it means that the project folder itself is
        // replaced.
        const char* linked;  // the folder replaced by a link to an outside folder; none: no link
    } cases[] = {
        {"plain folders", nullptr},
        {"Video is a link", "Video"},
        {"the project folder is a link", ""},
    };
    // Under this mask, default modes would come out as 0644 for files and 0755 for folders. The
    // 0600 and 0700 expected below therefore show that the modes are set explicitly.
    const mode_t previous = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageHarness h;
        fs::path card = ImportMedia::freshFolder("card-private");
        fs::path a = makeSource(card, "00001.MTS", 4096);
        fs::path outside = ImportMedia::freshFolder("card-private-outside");
        if (c.linked) {
            const bool video = *c.linked != 0;
            const fs::path linked = video ? h.projectFolder() / c.linked : h.projectFolder();
            // The outside folder gets a Video folder in both link cases, so following the link
            // would reach a real, writable place. The refusal cannot come from a missing target.
            fs::create_directories(outside / "Video");
            fs::remove_all(linked);
            // The link can only take the folder's place once that is removed. When the project
            // folder is the link, its Video resolves to the one outside.
            fs::create_directory_symlink(video ? outside / "Video" : outside, linked);
        }
        auto run = copyOne(h, a, 1.0);
        h.run({run.stage});
        auto modeOf = [](const fs::path& p) { return unsigned(fs::status(p).permissions()); };
        if (c.linked) {
            EXPECT_EQ(h.notices.errors(), 1);
            EXPECT_EQ(h.fileName(run.file), a.string());
            // The count is recursive, so a file written inside the outside Video folder would be
            // found as well.
            EXPECT_EQ(std::distance(fs::recursive_directory_iterator(outside), {}), 1);  // its empty Video
        } else {
            EXPECT_EQ(h.notices.errors(), 0);
            const fs::path copy = h.fileName(run.file);
            EXPECT_EQ(copy, h.projectFolder() / "Video" / "00001.MTS");
            EXPECT_EQ(modeOf(copy), 0600u);
            // The privacy reaches one level above the project folder, to the folder that holds it.
            for (const fs::path& folder : {copy.parent_path(), h.projectFolder(), h.projectFolder().parent_path()})
                EXPECT_EQ(modeOf(folder), 0700u) << folder;
        }
        fs::remove_all(card);
        fs::remove_all(outside);
    }
    ::umask(previous);
}

// The card's read fails after the coach cancelled: the coach asked for the stop, so no
// error is shown for it.
TEST(MediaStagesTest, CopyErrorAfterTheCancelPostsNoError) {
    // Replaces the copier with one that first runs a hook and then reports a read error through
    // the callback. This fixes the order of cancel and error, which real timing would leave to
    // chance.
    struct FailingAfterCancel : FileCopier {
        std::function<void()> onCopy;
        Result copy(const fs::path&, const fs::path&, const Callbacks& callbacks, Create) override {
            onCopy();
            Result result;
            result.error = Error::fromErrno(EIO);
            // The stage's own reply decides whether the copy counts as stopped, so its error
            // callback is really exercised.
            result.stopped = callbacks.error(*result.error) == Reply::Stop;
            return result;
        }
    };
    StageHarness h;
    auto copier = std::make_shared<FailingAfterCancel>();
    FileCopier::setSharedInstanceForTesting(copier);
    fs::path card = ImportMedia::freshFolder("card-cancel-fail");
    fs::path a = makeSource(card, "00001.MTS", 1024);
    auto run = copyOne(h, a, 1.0);
    // Set after copyOne, because the hook needs the stage, and before the run, because calling an
    // empty function would throw.
    copier->onCopy = [&] { run.stage->cancel(); };
    h.run({run.stage});
    FileCopier::setSharedInstanceForTesting(nullptr);
    EXPECT_TRUE(run.stage->isCancelled());
    EXPECT_EQ(h.notices.errors(), 0);
    EXPECT_EQ(h.fileName(run.file), a.string());
    fs::remove_all(card);
}

TEST(MediaStagesTest, RipStageOutcomes) {
    struct Case {
        const char* name;
        bool garbage;  // a title-set file that is no video; else no file at all
        int errors;
    } cases[] = {{"no video files: nothing to rip, no error", false, 0},
                 {"a failed remux fails the stage once", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        StageHarness h;
        fs::path drive = ImportMedia::freshFolder("rip-stage");
        fs::create_directories(drive / "VIDEO_TS");
        if (c.garbage) std::ofstream(drive / "VIDEO_TS" / "VTS_01_1.VOB") << std::string(100000, 'g');
        auto chain = ImportChain::makeTitleSetChain(h.projectId(), drive.string(), 1, false);
        // The whole chain runs, so the info, scan and prepare stages must also cope with a rip
        // that gave them no file.
        h.run({chain.rip, chain.info, chain.scan, chain.prepare});
        EXPECT_EQ(h.notices.errors(), c.errors);
        // An empty disc folder lets the rip finish normally; only the failed remux cancels it.
        EXPECT_EQ(chain.rip->isCancelled(), c.errors > 0);
        EXPECT_FALSE(chain.rip->userData().containsKey(StageKey::videoPath));
        EXPECT_FALSE(chain.rip->userData().containsKey(StageKey::titleNumber));
        EXPECT_FALSE(chain.rip->userData().containsKey(StageKey::drivePath));
        EXPECT_EQ(h.count("VideoFile"), 0u);
        EXPECT_EQ(h.count("VideoClip"), 0u);
        // What the failed remux had begun to write must be gone from the Video folder too.
        EXPECT_EQ(std::distance(fs::directory_iterator(h.projectFolder() / "Video"), {}), 0);

        // What support reads of the rip, line by line and level by level.
        const std::string volume = "Details=[Volume=" + drive.string() + "]";
        const std::string vob = (drive / "VIDEO_TS" / "VTS_01_1.VOB").string();
        const std::string m2v = "\"" + (h.projectFolder() / "Video" / "Title Set 01.m2v").string() + "\"";
        // The closing bracket is left off so that the text serves two lines: the info line closes
        // right after the output, while the error line goes on with the arguments.
        const std::string converting =
            "Type=VideoPipeline,Message=Converting DVD file with FFmpeg,Details=[Input=" + vob + ",Output=" + m2v;
        struct Line {
            std::string text;
            int flag;
            bool whole;  // the line ends with the text; else the text begins the message
        };
        std::vector<Line> lines;
        if (!c.garbage) {
            lines = {{"Type=VideoPipeline,Message=Found 0 VOB files," + volume, LogFlagInfo, true}};
        } else {
            lines = {{"Type=VideoPipeline,Message=Found 1 VOB files," + volume, LogFlagInfo, true},
                     {converting + "]", LogFlagInfo, true},
                     {converting + ",Args=\"-nostdin,-hide_banner,-v,info,-xerror,-i,file:" + vob + ",", LogFlagError,
                      false}};
        }
        const auto messages = log.sink().messages();
        for (const auto& line : lines) {
            int found = 0;
            for (const auto& m : messages) {
                if (m.flag != line.flag) continue;
                // The text is searched for, not compared from the start, so a prefix is allowed. A
                // whole line must end where the text ends; a partial one must have an \",Error=\"
                // part somewhere after it.
                const size_t at = m.message.find(line.text);
                if (at == std::string::npos) continue;
                if (line.whole ? at + line.text.size() == m.message.size()
                               : m.message.find(",Error=", at) != std::string::npos)
                    ++found;
            }
            EXPECT_EQ(found, 1) << line.text;
        }
    }
}

TEST(MediaStagesTest, ScanAfterAFailedCopyReportsNothingMore) {
    // A one-file import whose copy fails: the scan still runs (it checks for the chain's
    // cancellation once ffmpeg is done), but it must neither add a second error nor move
    // the file's progress to its whole size.
    struct Case {
        const char* name;
        bool video;  // the source is a real video; else the scan's ffmpeg fails too
    } cases[] = {{"the scan of the source succeeds", true}, {"the scan of the source fails", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageHarness h;
        auto copier = std::make_shared<FileCopier>();
        // The fault is set at the first byte, so the copy fails almost at once and has little
        // progress to report.
        copier->setFaultForTesting(FileCopier::Fault{1, EIO, true});
        FileCopier::setSharedInstanceForTesting(copier);
        fs::path card = ImportMedia::freshFolder("card-then-scan");
        fs::path source = card / "00001.MTS";
        if (c.video) {
            ASSERT_FALSE(cutsVideo().empty());
            // The fixture is shared between test programs, so a copy of it is used as the source.
            fs::copy_file(cutsVideo(), source);
        } else {
            std::ofstream(source, std::ios::binary) << std::string(5000, 'z');
        }
        const double size = double(fs::file_size(source));
        ObjectId file = h.makeVideoFile({source.string(), 6.0, 25, int64_t(size)});
        auto chain = ImportChain::makeCopyChain(file, h.projectId(), h.projectFolder().string(), true);
        h.run({chain.copy, chain.clips, chain.prepare});
        FileCopier::setSharedInstanceForTesting(nullptr);

        EXPECT_EQ(h.notices.errors(), 1);
        // The copy's failure cancels the scan as well, even when ffmpeg read the source without
        // trouble.
        EXPECT_TRUE(chain.clips->isCancelled());
        EXPECT_FALSE(chain.clips->userData().containsKey(StageKey::clips));
        // Strictly below the size: a line with the full amount would show a file as done whose
        // import had failed.
        for (double amount : h.notices.progress(source.string())) EXPECT_LT(amount, size);
        EXPECT_EQ(h.count("VideoClip"), 0u);
        EXPECT_TRUE(h.notices.readyClips().empty());
        fs::remove_all(card);
    }
}

TEST(MediaStagesTest, StagesWithoutTheProjectWriteNothing) {
    // The project of the import is gone (or was never given): the copy and the rip have no
    // folder to write into and fail; the prepare stage gives no clip publish records.
    const fs::path cwdVideo = fs::current_path() / "Video";
    // A missing project folder, taken as an empty path, would turn \"Video\" into a path relative
    // to the working directory. Its state is noted first, so a folder that was already there does
    // not fail the test.
    const bool cwdVideoBefore = fs::exists(cwdVideo);
    fs::path drive = ImportMedia::cachedDvd("import-dvd-1-v1", 2, 2, true);
    ASSERT_FALSE(drive.empty());
    enum Kind { Copy, Rip, Prepare };
    struct Case {
        const char* name;
        Kind kind;
        int errors;
    } cases[] = {{"copy", Copy, 1}, {"rip", Rip, 1}, {"prepare", Prepare, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageHarness h;
        std::vector<std::shared_ptr<Operation>> stages;
        fs::path card = ImportMedia::freshFolder("card-no-project");
        fs::path source = makeSource(card, "00001.MTS", 100000);
        ObjectId file = h.makeVideoFile({source.string(), 100, 25, 100000});
        // Points at the stage under test, the last of its case, so the checks after the run are
        // the same for all three kinds.
        std::shared_ptr<PipelineStage> last;
        switch (c.kind) {
        case Copy:
            last = makeStage<CopyToStage>();
            last->stageContext().setVideo(file).setProgressShare(1.0);
            stages = {last};
            break;
        case Rip:
            last = makeStage<RipStage>();
            // The drive is a real authored DVD, which leaves the missing project as the reason for
            // the rip to fail.
            last->stageContext().setTitleNumber(1).setDrivePath(drive.string()).setAspectRatio(1.7778);
            stages = {last};
            break;
        case Prepare: {
            auto clipStage = makeStage<CreateClipStage>();
            clipStage->stageContext().setVideo(file);
            last = makeStage<PrepareToEncodeStage>();
            // The prepare stage waits for the clip stage, so it has its input and lacks just the
            // project. This ends quietly, with no error and no cancellation.
            last->addDependency(clipStage);
            stages = {clipStage, last};
            break;
        }
        }
        h.run(stages);
        EXPECT_EQ(h.notices.errors(), c.errors);
        EXPECT_EQ(last->isCancelled(), c.errors > 0);
        EXPECT_FALSE(last->userData().containsKey(StageKey::videoPath));
        // No case may change the record, not even the copy, which would repoint it on success.
        EXPECT_EQ(h.fileName(file), source.string());
        EXPECT_EQ(h.count("EncodedVideo"), 0u);
        EXPECT_EQ(h.count("Thumbnail"), 0u);
        EXPECT_TRUE(h.notices.readyClips().empty());
        EXPECT_EQ(fs::exists(cwdVideo), cwdVideoBefore);
        fs::remove_all(card);
    }
}
