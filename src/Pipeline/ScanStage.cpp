/*
 * Turns one stored video file into saved clips and passes their ids along the chain. The stage
 * picks the file from the context, fills the scanner's input from the file's facts and the
 * progress keys, and runs the scan. SceneCuts then makes spans of the boundaries, ClipMaking makes
 * clips of the spans, and long clips are split before the save. The clip ids are stored, and the
 * used file key removed, only after that save succeeds.
 */
#include "Pipeline/ScanStage.h"

#include <filesystem>

#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/ClipMaking.h"
#include "Pipeline/SceneCuts.h"

namespace korvel {

void ScanStage::cancel() {
    scanner_.cancel();
    PipelineStage::cancel();
}

void ScanStage::enforceMaximumLength(std::vector<std::shared_ptr<VideoClip>>& clips, const KorvelContextPtr& context) {
    ClipMaking::enforceMaximumLength(clips, context, std::nullopt);
}

SceneScanner::Outcome ScanStage::scanFile(const SceneScanner::Input& input) {
    auto outcome = scanner_.scan(input, [this] { return checkCancelled(); });
    // A cancelled scan does not fail the stage; the caller's own cancel check ends the run.
    if (outcome.status == SceneScanner::Status::Failed) failStage(outcome.reason);
    return outcome;
}

void ScanStage::performStageWithContext(const KorvelContextPtr& context) {
    StageContext keys = stageContext();
    const double progressShare = keys.progressShare().value_or(0);
    // The first video file read for this chain, else the one the builder named.
    const auto fileKeys = keys.fileKeys();
    const std::optional<std::string> fileKey =
        fileKeys.empty() ? std::nullopt : std::optional<std::string>(fileKeys.front());
    auto id = fileKey ? keys.fileEntry(*fileKey) : keys.video();
    auto file = id ? VideoFile::existingObjectWithId(*id, context) : nullptr;
    if (!file) return;

    SceneScanner::Input input;
    input.path = file->fullName().value_or("");
    input.fileSize = file->fileSize();
    // A size of zero or less is ignored, so the file's own size stays the measure.
    if (auto size = keys.progressSize(); size && *size > 0) input.fileSize = *size;
    input.duration = file->duration();
    input.frameRate = file->frameRate();
    input.progressShare = progressShare;
    input.progressKey = input.path;
    if (auto key = keys.progressFile()) input.progressKey = *key;
    const auto outcome = scanFile(input);
    if (checkCancelled()) return;
    // The decoding went on past the stored duration (a file whose facts undercount it): the
    // video is that long, and its tail is kept.
    if (outcome.status == SceneScanner::Status::Done && outcome.endTime > file->duration())
        file->setDuration(outcome.endTime);

    std::vector<std::shared_ptr<VideoClip>> clips;
    // The duration is read again here, so a longer one set just above is covered. Boundaries 0, 12
    // and 40 in a 60 second file give 0-12, 12-40 and 40-60.
    for (const auto& span : SceneCuts::spansBetweenBoundaries(outcome.boundaries, file->duration()))
        clips.push_back(ClipMaking::makeSpan(context, file, span.markIn, span.markOut, VideoClipSourceSceneScan));
    if (clips.empty()) clips.push_back(ClipMaking::makeWholeFile(context, file, std::nullopt));

    enforceMaximumLength(clips, context);
    if (!saveOrFail(context)) return;
    if (fileKey)
        keys.removeFileEntry(*fileKey);
    else
        keys.removeVideo();
    std::vector<ObjectId> ids;
    // Collected after the split, which works on this same list, so the ids match the final clips.
    for (auto& c : clips) ids.push_back(c->objectId());
    keys.setClips(ids);
}

}  // namespace korvel
