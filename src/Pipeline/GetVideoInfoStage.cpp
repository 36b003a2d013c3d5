#include "Pipeline/GetVideoInfoStage.h"

#include "Data/Project.h"
#include "Data/VideoFile.h"
#include "VideoInfo/VideoFileInfoFactory.h"

void GetVideoInfoStage::performStageWithContext(const KorvelContextPtr& context) {
    const std::string path = userData()["videoPath"].stringOr();
    const int64_t fileNum = userData()["fileNum"].intOr(0);
    userData().remove("videoPath");
    userData().remove("fileNum");
    if (path.empty()) return;

    auto info = makeVideoFileInfo(path);
    info->readFile(path);
    if (!info->hasVideo() || !(info->duration() > 0)) return;

    auto projectId = objectIdForKey(userData(), "project");
    auto project = projectId ? Project::existingObjectWithId(*projectId, context) : nullptr;
    auto file = VideoFile::create(context);
    file->setProject(project);
    file->loadFrom(*info);
    if (!saveOrFail(context)) return;
    userData().set(fileKey(fileNum), file->objectId());
}
