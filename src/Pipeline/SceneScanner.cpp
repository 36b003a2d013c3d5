/*
 * Runs ffmpeg over one video and listens to two streams: progress data becomes throttled byte
 * counts for the import's bar, while the scene changes pile up as text. That text is parsed only
 * after ffmpeg has exited, because dropping short scenes needs the end time the decoding reached.
 */
#include "Pipeline/SceneScanner.h"

#include <algorithm>
#include <filesystem>

#include "Pipeline/ImportNotices.h"
#include "Pipeline/SceneCuts.h"
#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace fs = std::filesystem;

bool SceneScanner::progressAmount(const Input& input, double t, double& bytes) {
    double f = t / input.duration;
    // Written as a negation so that NaN is refused too, as when both time and duration are 0.
    if (!(f < 1)) return false;
    // The scan covers the last part of the file's bytes. With a share of 0.4, half the duration
    // and 1000 bytes, this gives (0.2 + 0.6) * 1000 = 800.
    bytes = (input.progressShare * f + (1 - input.progressShare)) * double(input.fileSize);
    return true;
}

SceneScanner::Outcome SceneScanner::scan(const Input& input, const std::function<bool()>& isCancelled) {
    Outcome outcome;
    const auto arguments = Ffmpeg::scanArguments(input.path);

    Ffmpeg::ProgressThrottle throttle;
    double reached = 0;
    Ffmpeg::ProgressReader progress([&](double t, double) {
        // Noted even for times past the stored duration, which post no progress but do move the
        // end time.
        reached = std::max(reached, t);
        double bytes = 0;
        if (progressAmount(input, t, bytes) && throttle.shouldPost())
            ImportNotices::post(ImportNotices::FileCopyProgress{input.progressKey, bytes});
    });
    std::string changes;
    const std::string folder = fs::path(input.path).is_absolute() ? fs::path(input.path).parent_path().string() : "";
    auto result = runner_.run(
        arguments, folder, [&](std::string_view data) { progress.feed(data); }, std::nullopt,
        [&](std::string_view data) { changes.append(data); });
    progress.finish();

    // Asked before the result is judged, since a terminated ffmpeg would otherwise be reported as
    // a failure.
    if (runner_.isCancelled() || (isCancelled && isCancelled())) {
        outcome.status = Status::Cancelled;
        return outcome;
    }
    if (!result.succeeded()) {
        std::string error = result.launched      ? result.standardError
                            : result.launchError ? result.launchError->description
                                                 : std::string();
        Dict details{{"Input", input.path}, {"Args", Ffmpeg::joinedArguments(arguments)}, {"Error", error}};
        KLOG_ERROR("{}", logVideoPipeline("Scene detection with FFmpeg failed", details));
        outcome.reason = Ffmpeg::reasonForCoach(result);
        return outcome;
    }

    outcome.endTime = std::max(input.duration, reached);
    outcome.boundaries =
        SceneCuts::withoutShortScenes(SceneCuts::boundariesFromScanOutput(changes), input.frameRate, outcome.endTime);
    outcome.status = Status::Done;
    // Brings the bar to the full size, which progressAmount never posts.
    ImportNotices::post(ImportNotices::FileCopyProgress{input.progressKey, double(input.fileSize)});
    return outcome;
}

}  // namespace korvel
