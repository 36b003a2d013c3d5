#include "Publish/PublishHarness.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/PrepareToEncodeStage.h"
#include "Platform/RunLoop.h"
#include "Publish/PublishNotices.h"
#include "Utils/PreferenceController.h"
#include "VideoInfo/DefaultVideoFileInfo.h"
#include "support/BuildPaths.h"
#include "support/MediaFixtures.h"

namespace fs = std::filesystem;

namespace korvel::test {

const PublishSources& publishSources() {
    // Built once per process, on first use. When ffmpeg fails, only the test that got here first
    // records this failure; later ones get the same paths without a folder, and addClip's readFile
    // expectation reports them.
    static const PublishSources sources = [] {
        std::string error;
        std::string folder = MediaCachedFixture(
            "publish-sources-v1",
            [](const std::string& dir, std::string* err) {
                // The tone lasts the same two seconds as the pictures. Of the three clips only
                // hd.mp4 has no sound (-an).
                const std::string sine = "sine=frequency=440:sample_rate=48000:duration=2";
                return MediaRunFfmpeg({"-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc2=size=720x480:rate=30000/1001:duration=2",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       sine,
                                       "-c:v",
                                       "mpeg2video",
                                       "-b:v",
                                       "4M",
                                       "-flags",
                                       "+ilme+ildct",
                                       "-top",
                                       "1",
                                       "-aspect",
                                       "16:9",
                                       "-c:a",
                                       "mp2",
                                       "-f",
                                       "mpeg",
                                       dir + "/interlaced.mpg"},
                                      err) &&
                       MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=2", "-an", "-c:v",
                                       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", dir + "/hd.mp4"},
                                      err) &&
                       MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30:duration=2", "-f", "lavfi",
                                       "-i", sine, "-c:v", "mpeg4", "-q:v", "5", "-c:a", "aac", "-shortest",
                                       dir + "/standard.mp4"},
                                      err);
            },
            &error);
        if (folder.empty()) ADD_FAILURE() << "publish sources: " << error;
        return PublishSources{folder + "/interlaced.mpg", folder + "/hd.mp4", folder + "/standard.mp4"};
    }();
    return sources;
}

void LogRecorder::write(const LogMessage& message) {
    std::lock_guard lock(mutex_);
    lines_.push_back(message.message);
}

std::vector<std::string> LogRecorder::lines() const {
    // Flushed before the lock is taken, since write() needs mutex_ too: holding it here could
    // block the very messages the flush waits for.
    Logger::shared().flush();
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogRecorder::contains(const std::string& text) const {
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

NoticeRecorder::NoticeRecorder() {
    for (const char* name :
         {Notice::ClipEncodingProgress, Notice::ClipDidErrorEncoding, Notice::ClipEncodingDidComplete}) {
        observations_.add(name, [this](const Notification& n) {
            Entry e;
            e.name = n.name;
            // Only a notice that reads as encoding progress fills these fields; the others keep
            // the defaults of Entry and are told apart by name.
            if (auto p = PublishNotices::readClipEncodingProgress(n)) {
                e.progress = p->progressPercentage;
                e.clipDuration = p->clipDuration;
                e.hasClipId = p->encodedClipObjectId.has_value();
            }
            std::lock_guard lock(mutex_);
            entries_.push_back(e);
        });
    }
}

std::vector<NoticeRecorder::Entry> NoticeRecorder::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// Counts in a copy taken under the lock, so notices that arrive meanwhile are not included.
size_t NoticeRecorder::count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : entries()) n += e.name == name;
    return n;
}

PublishHarness::PublishHarness()
    : queues_(std::make_shared<PublishQueues>()), scheduler_(std::make_shared<VirtualScheduler>()),
      log_(std::make_shared<LogRecorder>()) {
    PreferenceController::registerStandardDefaults();
    // The shared instances are replaced before the project is made, so that whatever asks for them
    // from here on gets the harness's own.
    Scheduler::setSharedInstanceForTesting(scheduler_);
    PublishQueues::setSharedInstanceForTesting(queues_);
    Logger::shared().addSink(log_);
    // The spaces and percent signs are carried into each path below this folder, so code that used
    // a path as a format string or split it at spaces would fail here.
    projectFolder_ = store_.applicationFolder() / "2026_12_18 10_00_00 50% %d";
    projectId_ = store_.makeFilesProject(projectFolder_);
}

PublishHarness::~PublishHarness() {
    // Order matters: operations are stopped and waited for while the shared queues and scheduler
    // are still the harness's, then the work they left on the store and main queue is drained. The
    // log is flushed before its sink goes, so the last messages still reach it.
    for (const auto& q : queues_->publishQueues()) {
        q->cancelAllOperations();
        q->waitUntilAllOperationsAreFinished();
    }
    store_.settle();
    RunLoop::runUntilIdle();
    Logger::shared().flush();
    Logger::shared().removeSink(log_);
    PublishQueues::setSharedInstanceForTesting(nullptr);
    Scheduler::setSharedInstanceForTesting(nullptr);
}

PreparedClip PublishHarness::addClip(const std::string& source, double markIn, double markOut, bool publishHD,
                                     bool publishAudio) {
    DefaultVideoFileInfo info;
    EXPECT_TRUE(info.readFile(source)) << source;
    PreparedClip out;
    // The block fills out by reference, so this relies on the operation having run before the call
    // returns. Only ids leave it; the objects belong to ctx.
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::existingObjectWithId(projectId_, ctx);
        auto file = VideoFile::create(ctx);
        file->loadFrom(info);
        file->setProject(project);
        auto clip = VideoClip::create(ctx);
        clip->setFile(file);
        // A negative markOut asks for the whole file and overrides markIn: addClip(source, 0.5,
        // -1) stores the marks 0 and file->duration(). The file must therefore be loaded before
        // the marks are set.
        const bool whole = markOut < 0;
        clip->setIsFullFile(whole);
        clip->setMarkIn(whole ? 0 : markIn);
        clip->setMarkOut(whole ? file->duration() : markOut);
        project->addClips({clip});
        PrepareToEncodeStage::prepareClip(clip, publishHD, publishAudio);
        ctx->save();
        out.clip = clip->objectId();
        out.video = clip->encodedVideos().at(0)->objectId();
        auto thumbs = clip->thumbnails();
        // Narrowest first, so thumbnails[0] is the small one whatever order the clip returns them
        // in.
        std::sort(thumbs.begin(), thumbs.end(), [](auto& a, auto& b) { return a->width() < b->width(); });
        for (auto& t : thumbs) out.thumbnails.push_back(t->objectId());
    });
    store_.settle();
    return out;
}

// The wait has no time limit, so the queue must not be suspended. Settling afterwards lets a test
// read the results straight away.
void PublishHarness::run(const std::shared_ptr<Operation>& operation, const std::shared_ptr<OperationQueue>& queue) {
    queue->addOperation(operation);
    operation->waitUntilFinished();
    store_.settle();
    RunLoop::runUntilIdle();
}

void PublishHarness::advance(double seconds) {
    scheduler_->advanceSeconds(seconds);
    // Tasks fall due onto the main queue (and the global one); let both settle.
    RunLoop::runUntilIdle();
}

// Gives -1 when the id leads to no published file.
int PublishHarness::publishState(ObjectId id) {
    int state = -1;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        if (auto f = std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(id))) state = f->publishState();
    });
    return state;
}

int64_t PublishHarness::fileSize(ObjectId id) {
    int64_t size = -1;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        if (auto v = EncodedVideo::existingObjectWithId(id, ctx)) size = v->fileSize();
    });
    return size;
}

// An empty result means either no published file under this id or one without a name.
std::string PublishHarness::fileName(ObjectId id) {
    std::string name;
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        if (auto f = std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(id)))
            name = f->fileName().value_or("");
    });
    return name;
}

std::vector<std::string> PublishHarness::publishFolderNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception. Directory order is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(publishFolder(), ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

void writeScript(const fs::path& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable; a script still open for writing could not be started.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

}  // namespace

// The wrappers pass their arguments to the real tools unless the mode file says otherwise; without
// that file the mode is empty. The ffmpeg one takes the number after -pass, or 0 without one. With
// mode hang-2, pass 1 encodes normally, while pass 2 leaves the mark and sleeps. With kill-2, pass
// 2 runs to its end first and the script then kills itself, so the output is there but the exit is
// by signal.
FakeTools::FakeTools() {
    std::string pattern = (fs::temp_directory_path() / "korvel-fake-tools-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    fs::create_directory_symlink(fs::path(korvel::test::resourcesDir()) / "ffpresets", folder_ / "ffpresets");
    const std::string dir = folder_.string();
    // The children get an environment of their own, so the mode travels in a file.
    writeScript(folder_ / "ffmpeg", "#!/bin/sh\n"
                                    "mode=$(/bin/cat '" +
                                        dir +
                                        "/mode' 2>/dev/null)\n"
                                        "pass=0; prev=\n"
                                        "for a in \"$@\"; do [ \"$prev\" = -pass ] && pass=$a; prev=$a; done\n"
                                        "case \"$mode\" in\n"
                                        "  hang-$pass) : > '" +
                                        dir +
                                        "/reached'; exec /bin/sleep 600;;\n"
                                        "  kill-$pass) /usr/bin/ffmpeg \"$@\"; : > '" +
                                        dir +
                                        "/reached'; kill -9 $$;;\n"
                                        // A full disk: no byte reaches a file (pipes still work).
                                        "  disk-full) ulimit -f 0; exec /usr/bin/ffmpeg \"$@\";;\n"
                                        "esac\n"
                                        "exec /usr/bin/ffmpeg \"$@\"\n");
    // In faststart-noop mode the tool reports success without writing an output file.
    writeScript(folder_ / "qt-faststart", "#!/bin/sh\n"
                                          "mode=$(/bin/cat '" +
                                              dir +
                                              "/mode' 2>/dev/null)\n"
                                              "[ \"$mode\" = faststart-noop ] && exit 0\n"
                                              "exec /usr/bin/qt-faststart \"$@\"\n");
    ::setenv("KORVEL_RESOURCES", dir.c_str(), 1);
}

FakeTools::~FakeTools() {
    ::unsetenv("KORVEL_RESOURCES");
    std::error_code ec;
    // Removes the ffpresets link itself, not the presets it points to. The error code keeps a
    // failed removal from throwing out of the destructor.
    fs::remove_all(folder_, ec);
}

// Call before starting the tool, which reads its mode once at launch. Removing the old mark keeps
// waitUntilReached() from answering for an earlier run.
void FakeTools::setMode(const std::string& mode) {
    std::ofstream(folder_ / "mode") << mode;
    fs::remove(folder_ / "reached");
}

bool FakeTools::waitUntilReached() const {
    // Up to 600 waits of 100 ms, about a minute of real time, as the child knows nothing of the
    // virtual clock. A hanging tool sleeps for 600 seconds, so it is still running when its mark
    // is seen. Only the hang and kill modes leave a mark; in others this ends in false.
    for (int i = 0; i < 600; ++i) {
        if (fs::exists(folder_ / "reached")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace korvel::test
