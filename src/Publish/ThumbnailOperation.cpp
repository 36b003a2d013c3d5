/*
 * Takes one still of a clip with ffmpeg and records the result in the thumbnail's publishState.
 * The work resolves the record, its clip and its project, checks the target path, then lets ffmpeg
 * write to a partial name that is renamed onto the final one once it holds a JPEG. A run that
 * exits 0 without a JPEG is repeated with a slower seek, and a failed one is probed through a pipe
 * to choose between a retry and giving up. The children run through the same ChildGuard that
 * cancel() reaches, so cancellation is checked after each run.
 */
#include "Publish/ThumbnailOperation.h"

#include <cmath>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "Data/Project.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/Ffmpeg.h"
#include "Platform/Log.h"
#include "Publish/PublishFiles.h"
#include "Publish/PublishQueues.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/QZLogFormatter.h"

namespace fs = std::filesystem;

namespace korvel {

namespace {

// Printed in log fields that have no value, so that an empty source is still visible in the line.
constexpr const char* kNull = "(null)";

// Joins without quoting, for reading only: an argument that holds a space looks like two.
std::string joinedWithSpaces(const std::vector<std::string>& args) {
    std::string text;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) text += ' ';
        text += args[i];
    }
    return text;
}

// "ffmpeg_yyyy_MM_dd-HH_mm_ss_SSSS.log" in local time, to the ten-thousandth of a second.
std::string diagnosticName() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const auto sinceSecond = now - std::chrono::system_clock::from_time_t(t);
    // Microseconds past the second divided by 100: 123456 gives 1234. The clamp below keeps the
    // field at four digits even if to_time_t rounds up and the remainder turns negative.
    const long tenThousandths = long(std::chrono::duration_cast<std::chrono::microseconds>(sinceSecond).count() / 100);
    return fmt::format("ffmpeg_{:04d}_{:02d}_{:02d}-{:02d}_{:02d}_{:02d}_{:04d}.log", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       std::clamp(tenThousandths, 0L, 9999L));
}

// Best effort: without a temporary folder it returns silently, and a failed write is logged but
// changes nothing about the operation's outcome.
void writeDiagnostic(const std::string& bytes) {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) return;
    // Two failures within the same ten-thousandth of a second: the second takes the next name.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Each attempt builds a new name from the current time. errno is read directly after the
        // call, before anything else can overwrite it; an error other than a taken name ends the
        // loop.
        if (writeNewPrivateFile(folder / diagnosticName(), bytes)) return;
        if (errno != EEXIST) break;
    }
    KLOG_ERROR("The diagnostic file of a failed thumbnail could not be written to {}", folder.string());
}

}  // namespace

ThumbnailOperation::ThumbnailOperation(ObjectId thumbnailId, double thumbTime)
    : thumbnailId_(thumbnailId), thumbTime_(thumbTime) {}

double ThumbnailOperation::alignedTime(double time, double frameRate) {
    if (!std::isfinite(time) || !std::isfinite(frameRate) || frameRate <= 0) return 0;
    const double step = 15.0 / frameRate;
    // At 25 frames per second the step is 15 / 25 = 0.6 s, so 10.3 has the remainder 0.1 and
    // becomes 10.2. fmod keeps the sign of the time, so a negative time moves towards zero.
    const double aligned = time - std::fmod(time, step);
    return std::isfinite(aligned) ? aligned : 0;
}

// The positions matter: accurateArguments swaps entries 2 to 5 by index, and decodeCheckArguments
// cuts the last three. An option added at either end has to be matched there.
std::vector<std::string> ThumbnailOperation::arguments(double time, const std::string& source, int width, int height,
                                                       const std::string& output) {
    return {"-nostdin",
            "-hide_banner",
            "-ss",
            decimalText(time),
            "-i",
            Ffmpeg::fileArgument(source),
            "-y",
            "-v",
            "info",
            "-r",
            "1",
            "-vframes",
            "1",
            "-an",
            "-s",
            fmt::format("{}x{}", width, height),
            "-update",
            "1",
            Ffmpeg::fileArgument(output)};
}

std::vector<std::string> ThumbnailOperation::accurateArguments(double time, const std::string& source, int width,
                                                               int height, const std::string& output) {
    auto args = arguments(time, source, width, height, output);
    // "-nostdin -hide_banner -ss T -i SRC ..." becomes "-nostdin -hide_banner -i SRC -ss T ...".
    std::swap(args[2], args[4]);
    std::swap(args[3], args[5]);
    return args;
}

// Takes the list by value, so the caller's own list keeps the output path for the log and the
// diagnostic file.
std::vector<std::string> ThumbnailOperation::decodeCheckArguments(std::vector<std::string> args) {
    // "... -update 1 OUTPUT" becomes "... -f image2pipe -c:v mjpeg pipe:1": the same still,
    // into a pipe, so that no file is written.
    if (args.size() >= 3) args.resize(args.size() - 3);
    for (const char* a : {"-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"}) args.emplace_back(a);
    return args;
}

// The flag is set before the child is stopped, so the work that wakes from the run already finds
// the operation cancelled.
void ThumbnailOperation::cancel() {
    Operation::cancel();
    ffmpeg_.cancel();
}

// Before the work has run this passes on the time as given; afterwards it passes on the aligned
// one.
std::shared_ptr<Operation> ThumbnailOperation::recreate() {
    return ThumbnailOperation::create(thumbnailId_, thumbTime());
}

// The record is looked up by id at run time, because it may have been deleted while the operation
// waited in its queue.
void ThumbnailOperation::performOperationInContext(const KorvelContextPtr& context) {
    auto thumbnail = Thumbnail::existingObjectWithId(thumbnailId_, context);
    auto clip = thumbnail ? thumbnail->clip() : nullptr;
    auto project = clip ? clip->project() : nullptr;
    if (!project) {
        cancel();
        return;
    }
    auto file = clip->file();
    const std::string source = file ? file->fullName().value_or("") : "";
    const std::string fileName = thumbnail->fileName().value_or("");
    // Without a source file the frame rate counts as 0 and the time becomes 0. The aligned value
    // is stored back so that recreate() and the later ffmpeg calls use the same time.
    thumbTime_ = alignedTime(thumbTime(), file ? file->frameRate() : 0);

    auto giveUp = [&] {
        thumbnail->setPublishState(PublishStateGivenUp);
        context->save();
    };
    // A name read from the store is written to and removed only inside the application folder.
    if (auto refusal = ApplicationHelper::checkInsideApplicationFolder(fileName)) {
        KLOG_ERROR("{}", logVideoPipeline("ThumbnailGeneration", Dict{{"Error", refusal->description},
                                                                      {"File", source.empty() ? kNull : source},
                                                                      {"Args", std::string(kNull)}}));
        giveUp();
        return;
    }
    const fs::path output(fileName);
    // ffmpeg writes only here, so an aborted run cannot leave a half-written file under the name
    // the record points to.
    const fs::path partial = partialNameFor(output);
    auto args = arguments(thumbTime(), source, thumbnail->width(), thumbnail->height(), partial.string());
    if (isCancelled()) return;

    auto retryLater = [&](const Dict& details) {
        KLOG_ERROR("{}", logVideoPipeline("ThumbnailNotWritten", details));
        if (isCancelled()) return;
        retry(PublishQueues::sharedInstance()->thumbnailQueue());
    };
    std::optional<Error> folderError;
    // Failed is not handled in the switch: it goes on to the folderError test below, after the old
    // files have been dealt with.
    switch (preparePublishFolder(output.parent_path(), &folderError)) {
    case PublishFolderState::ProjectGone: cancel(); return;
    case PublishFolderState::Failed:
    case PublishFolderState::Ready: break;
    }
    // An earlier run's still never stands in for this run's.
    removeFileIfPresent(partial);
    // The folder's own error takes precedence, since a file that cannot be removed is then
    // probably just a consequence of it.
    if (!removeFileIfPresent(output) && !folderError)
        folderError = Error(PublishFileError::Domain, PublishFileError::StaleOutput,
                            "An earlier thumbnail could not be removed: " + fileName);
    // A folder that cannot be made or emptied now (a full disk) may be fine later.
    if (folderError) {
        retryLater(Dict{{"Output", fileName}, {"Error", folderError->description}});
        return;
    }
    // Removes the partial file on every way out from here on, early returns and exceptions
    // included. After a successful rename nothing is left under that name.
    struct PartialFile {
        fs::path path;
        ~PartialFile() { removeFileIfPresent(path); }
    } partialFile{partial};

    ChildGuard::Outcome outcome;
    // Runs whatever args holds at the time and overwrites outcome, so the code after it judges the
    // latest run. False means cancelled, not failed.
    auto runStill = [&] {
        ChildProcess child(Ffmpeg::ffmpegPath(), args);
        child.setWorkingDirectory(output.parent_path().string());
        outcome = ffmpeg_.run(child, ChildGuard::Limits{std::chrono::seconds(0), kRunLimit});
        return !(isCancelled() || outcome.cancelled);
    };
    if (!runStill()) return;
    // Only a clean exit without a JPEG earns the second seek; a run that failed or timed out goes
    // straight to the failure branch below.
    if (outcome.result.succeeded() && !outcome.timedOut && !isJpeg(partial)) {
        KLOG_INFO("{}", logVideoPipeline("ThumbnailAccurateSeek", Dict{{"File", source.empty() ? kNull : source},
                                                                       {"Time", decimalText(thumbTime())}}));
        removeFileIfPresent(partial);
        args = accurateArguments(thumbTime(), source, thumbnail->width(), thumbnail->height(), partial.string());
        if (!runStill()) return;
    }

    const bool exitedZero = outcome.result.succeeded() && !outcome.timedOut;
    // The source is given up only when ffmpeg cannot take the still from it; when it can (into
    // a pipe), the run failed on the way to the disk (full, or out of its quota): a retry,
    // as for an encode.
    auto failedOnWrite = [&] {
        // Built from the current args, so the check uses the same seek as the run that failed. A
        // check that is cancelled or times out counts as no proof of a write failure.
        ChildProcess check(Ffmpeg::ffmpegPath(), decodeCheckArguments(args));
        auto checked = ffmpeg_.run(check, ChildGuard::Limits{std::chrono::seconds(0), kRunLimit});
        if (isCancelled() || checked.cancelled || checked.timedOut || !checked.result.succeeded()) return false;
        const auto& bytes = checked.result.standardOutput;
        // A JPEG begins with FF D8 FF. The size is tested first so that short output is not read
        // past its end, and the casts matter because a signed char holding 0xFF would compare as
        // -1.
        return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
               static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
    };
    if (!exitedZero) {
        // A signal is logged as a negative number: a child killed by signal 9 gives -9, while a
        // plain exit with 1 gives 1.
        const long status = outcome.result.signal ? -long(outcome.result.signal) : long(outcome.result.exitStatus);
        KLOG_ERROR("{}", logVideoPipeline("ThumbnailGeneration", Dict{{"StatusCode", int64_t(status)},
                                                                      {"File", source.empty() ? kNull : source},
                                                                      {"Args", Ffmpeg::joinedArguments(args)}}));
        if (failedOnWrite()) {
            retryLater(Dict{{"Output", fileName},
                            {"Error", outcome.result.standardError.empty() ? std::string(kNull)
                                                                           : logTail(outcome.result.standardError)}});
            return;
        }
        if (isCancelled()) return;
        std::string diagnostic = joinedWithSpaces(args);
        // A child that never launched has no standard error, so the launch error's text takes its
        // place.
        diagnostic += outcome.result.launched
                          ? outcome.result.standardError
                          : (outcome.result.launchError ? outcome.result.launchError->description : "");
        diagnostic += outcome.result.standardOutput;
        writeDiagnostic(diagnostic);
        if (isCancelled()) return;
        giveUp();
        return;
    }

    std::error_code ec;
    bool made = isJpeg(partial);
    if (made && !isCancelled()) {
        // ec stays clear unless this rename fails, which is how the test below tells a disk
        // failure from a missing JPEG.
        fs::rename(partial, output, ec);
        made = !ec;
    }
    if (isCancelled()) return;
    // A still that was made but could not be renamed is a disk-side failure already: no
    // second decode is needed to tell it from a source that cannot be read.
    if (!made && (ec || failedOnWrite())) {
        retryLater(Dict{{"Output", fileName}, {"Error", ec ? ec.message() : std::string(kNull)}});
        return;
    }
    if (isCancelled()) return;
    if (!made) {
        KLOG_ERROR("{}", logVideoPipeline("ThumbnailGeneration", Dict{{"Error", std::string(kNull)},
                                                                      {"File", source.empty() ? kNull : source},
                                                                      {"Args", Ffmpeg::joinedArguments(args)}}));
        giveUp();
        return;
    }
    KLOG_INFO("{}", logVideoPipeline("ThumbnailGeneration", Dict{{"Input", source}, {"Output", fileName}}));
    // The record may have been deleted while ffmpeg ran, so it is checked again before it is
    // changed and saved.
    if (isCancelled() || thumbnail->isDeleted() || !thumbnail->managedObjectContext()) return;
    thumbnail->setPublishState(PublishStateMade);
    context->save();
}

}  // namespace korvel
