/*
 * Turns one stored video record into a finished MP4 and decides when that work may start, stop or
 * run again. The run goes from store lookups through checks and clearing of the folder to the
 * encode, the index rewrite, a rename and a save. Early exits go through cancel() for a record or
 * project that is gone, fail() for errors, or a plain return once cancelled. Playback notices and
 * cancel() arrive from other threads and reach the running child through encoder_, which
 * childMutex_ guards, and through faststart_.
 */
#include "Publish/EncodeOperation.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "Data/ClipSpan.h"
#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/Ffmpeg.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Publish/PublishFiles.h"
#include "Publish/PublishNotices.h"
#include "Publish/PublishQueues.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"

namespace fs = std::filesystem;

namespace korvel {

namespace {
constexpr const char* kNull = "(null)";
constexpr double kDefaultFrameRate = 29.97;
}  // namespace

EncodeOperation::EncodeOperation(ObjectId encodedVideoId) : videoId_(encodedVideoId) {
    internalReady_ = true;
    observations_.add(Notice::ClipDidPlay, [this](const Notification&) { clipDidPlay(); });
    observations_.add(Notice::ClipDidPause, [this](const Notification&) { clipDidPause(); });
}

// A 16:9 source (ratio 1.78) gets 1280x720 in high quality and 852x480 in any other. At a ratio of
// 1.33 or less the quality has no influence on the size.
FrameSize EncodeOperation::frameSizeFor(int quality, double aspectRatio) {
    if (aspectRatio > 1.33) return quality == EncodedVideoQualityHigh ? FrameSize{1280, 720} : FrameSize{852, 480};
    return FrameSize{640, 480};
}

// A 1080-line file marked high becomes standard when publishHD is false, and one marked standard
// becomes high when it is true. A file of exactly 480 lines keeps its quality, and so does a
// taller one that already agrees with the preference.
int EncodeOperation::checkedQuality(int quality, int height, bool publishHD) {
    if (int16_t(height) <= 480) return quality;
    const bool isHigh = quality == EncodedVideoQualityHigh;
    if (publishHD != isHigh) return publishHD ? EncodedVideoQualityHigh : EncodedVideoQualityStandard;
    return quality;
}

// A cancelled operation counts as ready even during playback, so the queue can start it and let it
// finish instead of holding it until the clip pauses.
bool EncodeOperation::isReady() const { return isCancelled() || !videoPlaying_.load(); }

void EncodeOperation::clipDidPlay() {
    videoPlaying_ = true;
    updateReady();
}

void EncodeOperation::clipDidPause() {
    videoPlaying_ = false;
    updateReady();
}

// Before the run, playback decides whether the operation may start. Once it is executing,
// readiness has no more use and the playback state goes to the encoder, if the work has made one
// yet.
void EncodeOperation::updateReady() {
    if (isExecuting()) {
        MutexLock lock(childMutex_);
        if (encoder_) encoder_->setSuspended(videoPlaying_);
        return;
    }
    const bool ready = isReady();
    // The exchange stores the new value and returns the old one in a single step, so a change is
    // announced once. A second play notice in a row finds false already stored and announces
    // nothing.
    if (ready == internalReady_.exchange(ready)) return;
    readinessChanged();
}

void EncodeOperation::cancel() {
    // The flag first: whatever the work meets after this, it takes the cancel path.
    Operation::cancel();
    // Agrees with isReady(), which is true from here on, so a later playback notice finds no
    // change to announce.
    internalReady_ = true;
    MutexLock lock(childMutex_);
    if (encoder_) encoder_->cancel();
    faststart_.cancel();
}

// Only the record's id carries over. The new operation has its own flags and child guards and
// looks the record up again when it runs.
std::shared_ptr<Operation> EncodeOperation::recreate() { return EncodeOperation::create(videoId_); }

// Reached from fail() and also from the base class when an exception escapes the work, so the
// cancel check is repeated here. The progress notice carries a duration of 0 if the run ended
// before it had read the clip.
void EncodeOperation::retry(const std::shared_ptr<OperationQueue>& queue) {
    if (isCancelled()) return;
    PublishNotices::post(PublishNotices::ClipEncodingProgress{0, clipDuration_.load(), false, std::nullopt});
    Retry::retry(queue);
}

void EncodeOperation::removeScratch(const fs::path& publishFolder) {
    if (publishFolder.empty()) return;
    removeRunFolders(publishFolder, kRunFolderPrefix);
    std::error_code ec;
    // Paths are collected first and deleted afterwards, because it is unspecified whether a
    // directory iterator notices entries removed while it is walking. With the error code, a
    // missing folder simply ends the loop instead of throwing.
    std::vector<fs::path> scratch;
    for (fs::directory_iterator it(publishFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == kTemporaryName || isPartialName(name)) scratch.push_back(it->path());
    }
    for (const auto& path : scratch) ApplicationHelper::removeInsideApplicationFolder(path);
}

bool EncodeOperation::fastStartFileAt(const std::string& source, const std::string& destination) {
    ChildProcess child(Ffmpeg::qtFaststartPath(), {source, destination});
    // The limit here is on the total time, with none on silence, the reverse of the encoder's:
    // nothing in this call reports activity while the child runs.
    auto outcome = faststart_.run(child, ChildGuard::Limits{std::chrono::seconds(0), kFastStartLimit});
    return !outcome.cancelled && !outcome.timedOut && outcome.result.succeeded();
}

// Callers return straight after this, since it only logs and schedules. The log line is written
// for a cancelled run too; the notice and the retry are not. Missing parts are logged as "(null)",
// so the entry has the same keys for each failure.
void EncodeOperation::fail(const char* message, const std::string& fileName, const std::optional<Error>& error) {
    Dict details{{"File", fileName.empty() ? std::string(kNull) : fileName},
                 {"Error", error && !error->description.empty() ? error->description : std::string(kNull)},
                 {"Details", error && !error->userInfo.empty()
                                 ? logTail(QZLogFormatter::stringForLogging(error->userInfo))
                                 : std::string(kNull)}};
    KLOG_ERROR("{}", logVideoPipeline(message, details));
    if (isCancelled()) return;
    PublishNotices::post(PublishNotices::ClipDidErrorEncoding{});
    retry(PublishQueues::sharedInstance()->encodeQueue());
}

void EncodeOperation::performOperationInContext(const KorvelContextPtr& context) {
    auto video = EncodedVideo::existingObjectWithId(videoId_, context);
    auto clip = video ? video->clip() : nullptr;
    auto project = clip ? clip->project() : nullptr;
    // A null anywhere along record, clip and project ends up here. It cancels instead of failing
    // because a retry would look for the same missing objects.
    if (!project) {
        cancel();
        return;
    }
    auto file = clip->file();
    const std::string fileName = video->fileName().value_or("");
    // Read before the first fail(), so that the progress notice a retry posts already carries the
    // clip's length.
    clipDuration_ = clip->duration();
    if (fileName.empty() || !file) {
        fail("Encoding", fileName,
             Error(PublishFileError::Domain, PublishFileError::NothingToEncode,
                   "The clip has no file to encode or no output name"));
        return;
    }

    // A name read from the store is written to and removed only inside the application folder.
    if (auto refusal = ApplicationHelper::checkInsideApplicationFolder(fileName)) {
        fail("Encoding", fileName, refusal);
        return;
    }

    // Quality and frame size.
    const int quality = checkedQuality(video->quality(), file->height(), PreferenceController::publishHD());
    // Written only when it differs, so an unchanged record is not marked as edited. The change
    // stays in the context until the save at the end of the run.
    if (quality != video->quality()) video->changeQuality(int16_t(quality));
    const FrameSize size = frameSizeFor(video->quality(), file->aspectRatio());

    // Where the run writes. A project whose folder is gone was cancelled: never recreate it.
    const fs::path output(fileName);
    const fs::path folder = output.parent_path();
    std::optional<Error> folderError;
    switch (preparePublishFolder(folder, &folderError)) {
    case PublishFolderState::ProjectGone: cancel(); return;
    case PublishFolderState::Failed: fail("Encoding", fileName, folderError); return;
    case PublishFolderState::Ready: break;
    }
    // Scratch of an encode that was killed: nothing else runs in this folder now (one encode
    // at a time).
    removeRunFolders(folder, kRunFolderPrefix);
    const fs::path temporary = folder / kTemporaryName;
    const fs::path partial = partialNameFor(output);
    // The old output goes first, so an edited clip can never publish its old video.
    for (const auto& stale : {temporary, partial, output}) {
        if (!removeFileIfPresent(stale)) {
            fail("Encoding", fileName,
                 Error(PublishFileError::Domain, PublishFileError::StaleOutput,
                       "An earlier output could not be removed: " + stale.string()));
            return;
        }
    }
    if (isCancelled()) return;

    // The span, checked before ffmpeg starts.
    EncodeJob job;
    job.source = file->fullName().value_or("");
    const ClipSpan span = clipSpan(*clip);
    job.markIn = span.start;
    job.duration = span.length();
    job.isFullFile = clip->isFullFile();
    job.hasAudio = video->hasAudio();
    job.quality = video->quality();
    job.clipObjectId = clip->objectId();
    // Without a known frame length one frame counts as 1 / 29.97, about 0.033 s.
    const double frame = frameLength(*file).value_or(1.0 / kDefaultFrameRate);
    std::optional<Error> spanError;
    std::error_code ec;
    if (job.source.empty() || !fs::is_regular_file(job.source, ec))
        spanError = Error(PublishFileError::Domain, PublishFileError::MissingSource,
                          "The clip's source file is missing: " + job.source);
    else if (!job.isFullFile && (!std::isfinite(job.markIn) || !std::isfinite(job.duration)))
        spanError = Error(PublishFileError::Domain, PublishFileError::BadSpan, "The clip's span is not a number");
    else if (!job.isFullFile && file->duration() > 0 && job.markIn >= file->duration())
        spanError = Error(PublishFileError::Domain, PublishFileError::StartPastEnd,
                          "The clip starts at or past the end of its file");
    if (spanError) {
        fail("Encoding", fileName, spanError);
        return;
    }
    // A clip whose start and end are the same has a span of 0 and is encoded as one frame. The
    // finite check above has to come first: std::max(NaN, frame) would return NaN.
    if (!job.isFullFile) job.duration = std::max(job.duration, frame);
    if (job.markIn < 0) job.markIn = 0;

    std::optional<Error> runError;
    const fs::path runFolder = makeRunFolder(folder, kRunFolderPrefix, &runError);
    if (runFolder.empty()) {
        fail("Encoding", fileName, runError);
        return;
    }
    // Whatever way the run ends (an exception too), its scratch files go; the temporary
    // encode stays only after a success, until the next encode in the folder.
    struct RunFiles {
        fs::path runFolder, partial, temporary;
        bool keepTemporary = false;
        ~RunFiles() {
            removeRunFolder(runFolder);
            // After a success the rename has already moved this file away, and there is nothing
            // left to remove.
            removeFileIfPresent(partial);
            if (!keepTemporary) removeFileIfPresent(temporary);
        }
    } runFiles{runFolder, partial, temporary};

    const auto started = std::chrono::steady_clock::now();
    auto encoder = std::make_shared<FfmpegEncoder>();
    {
        // cancel() sets the flag before it takes this lock. A cancel that found encoder_ empty has
        // therefore already set the flag, and the check below sees it; a later one finds the
        // encoder. Without the shared lock a cancel could fall between the two steps.
        MutexLock lock(childMutex_);
        encoder_ = encoder;
        if (isCancelled()) encoder->cancel();
    }
    // Hands over a playback state that was set before the encoder existed.
    encoder->setSuspended(videoPlaying_);
    const bool encoded = encoder->encodeVideo(job, size.width, size.height, temporary.string(), runFolder.string());
    if (!encoded || isCancelled()) {
        // No error is passed because the encoder has already logged ffmpeg's own output. After a
        // cancel fail() only logs.
        if (!encoded) fail("Encoding", fileName, std::nullopt);
        return;
    }

    const bool fast = fastStartFileAt(temporary.string(), partial.string());
    // Checked before the result is judged, as a cancelled qt-faststart also returns false and
    // would be logged as a failure.
    if (isCancelled()) return;
    // An exit status of 0 is not enough: the file itself must have its index in front.
    if (!fast || !isFastStartMp4(partial)) {
        fail("FastStart", fileName,
             fast ? std::optional<Error>(Error(PublishFileError::Domain, PublishFileError::NoFastStartOutput,
                                               "qt-faststart wrote no fast-start MP4"))
                  : std::nullopt);
        return;
    }
    // Both names lie in the same folder, so the rename puts the whole file in place in one step
    // and no reader sees a half-written output.
    fs::rename(partial, output, ec);
    if (ec) {
        fail("ReadingEncodedFile", fileName, Error::fromErrno(ec.value()));
        return;
    }
    const auto bytes = fs::file_size(output, ec);
    if (ec) {
        fail("ReadingEncodedFile", fileName, Error::fromErrno(ec.value()));
        return;
    }
    // The cancel may have come after the last check, when the output already had its final name,
    // so the file is taken away again.
    if (isCancelled()) {
        removeFileIfPresent(output);
        return;
    }
    runFiles.keepTemporary = true;

    Dict done{{"File", fileName}, {"Order", clip->clipNumber()}};
    KLOG_INFO("{}", logVideoPipeline("VideoEncoded", done));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Adds to the project's running total. The time covers both passes, the rewrite and the checks
    // on the result, but not the preparation before the encoder was made.
    project->setEncodingTime(project->encodingTime() + seconds);
    video->setFileSize(int64_t(bytes));
    video->setPublishState(PublishStateMade);
    Error saveError;
    if (!context->save(&saveError)) {
        // The file is good: encoding it again would not make the store write, and the next
        // run would remove it first. It stays, and the upload sends it.
        KLOG_ERROR("{}", logVideoPipeline("SavingEncodedVideo",
                                          Dict{{"File", fileName},
                                               {"Error", saveError.description.empty() ? std::string(kNull)
                                                                                       : saveError.description}}));
    }
    // Copied to a local so that the block holds no pointer to the operation, which may be gone
    // when the main queue gets to it. The encoder never reports 1.0 itself; that value comes from
    // here, just before the completion notice.
    const double clipDuration = clipDuration_.load();
    DispatchQueue::main()->async([clipDuration] {
        PublishNotices::post(PublishNotices::ClipEncodingProgress{1.0, clipDuration, false, std::nullopt});
        PublishNotices::post(PublishNotices::ClipEncodingDidComplete{});
    });
}

}  // namespace korvel
