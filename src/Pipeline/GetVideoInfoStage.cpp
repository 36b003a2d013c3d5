/*
 * Reads a video's facts and stores them as a new VideoFile linked to its project. The record is
 * saved before its id is entered under the file number, so a failed save adds no entry.
 */
#include "Pipeline/GetVideoInfoStage.h"

#include <algorithm>

#include "Data/Project.h"
#include "Data/VideoFile.h"
#include "VideoInfo/VideoFileInfoFactory.h"

namespace korvel {

void GetVideoInfoStage::performStageWithContext(const KorvelContextPtr& context) {
    StageContext keys = stageContext();
    const std::string path = keys.videoPath().value_or("");
    const int64_t fileNum = keys.fileNum().value_or(0);
    // Both values are read beforehand, as the keys go even when the stage ends early.
    keys.removeVideoPath();
    keys.removeFileNum();
    if (path.empty()) return;

    auto info = makeVideoFileInfo(path);
    info->readFile(path);
    // A ripped title set of several titles is longer than its file's facts say.
    const double duration = std::max(double(info->duration()), keys.videoDuration().value_or(0));
    // Written as a negation so that a NaN duration is refused too.
    if (!info->hasVideo() || !(duration > 0)) return;

    auto projectId = keys.project();
    auto project = projectId ? Project::existingObjectWithId(*projectId, context) : nullptr;
    auto file = VideoFile::create(context);
    file->setProject(project);
    file->loadFrom(*info);
    // Must follow loadFrom, which writes the reader's own duration.
    file->setDuration(duration);
    if (!saveOrFail(context)) return;
    keys.setFileEntry(fileNum, file->objectId());
}

}  // namespace korvel
