#include "Pipeline/ScanStage.h"

#include <filesystem>

#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/ClipMaking.h"
#include "Pipeline/SceneCuts.h"

void ScanStage::cancel() {
    scanner_.cancel();
    PipelineStage::cancel();
}

void ScanStage::enforceMaximumLength(std::vector<std::shared_ptr<VideoClip>>& clips, const KorvelContextPtr& context) {
    ClipMaking::enforceMaximumLength(clips, context, std::nullopt);
}

std::vector<int64_t> ScanStage::scanFile(const SceneScanner::Input& input) {
    auto outcome = scanner_.scan(input, [this] { return checkCancelled(); });
    if (outcome.status == SceneScanner::Status::Failed) failStage();
    return outcome.boundaries;
}

void ScanStage::performStageWithContext(const KorvelContextPtr& context) {
    const double progressShare = userData()["progressShare"].doubleOr(0);
    std::string key = "video";
    for (const auto& entry : userData()) {
        if (isFileEntry(userData(), entry.first)) {
            key = entry.first;
            break;
        }
    }
    auto id = objectIdForKey(userData(), key);
    auto file = id ? VideoFile::existingObjectWithId(*id, context) : nullptr;
    if (!file) return;

    SceneScanner::Input input;
    input.path = file->fullName().value_or("");
    input.fileSize = file->fileSize();
    if (const Value* size = userData().find(kProgressSizeKey); size && size->asInt() && *size->asInt() > 0)
        input.fileSize = *size->asInt();
    input.duration = file->duration();
    input.frameRate = file->frameRate();
    input.progressShare = progressShare;
    input.progressKey = input.path;
    if (const Value* key = userData().find(kProgressFileKey); key && key->asString()) input.progressKey = *key->asString();
    auto project = file->project();
    input.scanParent = project && project->directory() ? *project->directory()
                                                       : std::filesystem::temp_directory_path().string();
    const auto boundaries = scanFile(input);
    if (checkCancelled()) return;

    std::vector<std::shared_ptr<VideoClip>> clips;
    for (const auto& span : SceneCuts::spansBetweenBoundaries(boundaries, input.frameRate, input.duration))
        clips.push_back(ClipMaking::makeSpan(context, file, span.markIn, span.markOut, VideoClipSourceSceneScan));
    if (clips.empty()) clips.push_back(ClipMaking::makeWholeFile(context, file, std::nullopt));

    enforceMaximumLength(clips, context);
    if (!saveOrFail(context)) return;
    userData().remove(key);
    Array ids;
    for (auto& c : clips) ids.emplace_back(c->objectId());
    userData().set("clips", ids);
}
