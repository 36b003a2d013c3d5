/*
 * Turns the stage's video into clips and hands their ids to the next stage. One whole-file clip is
 * made first, then split by ClipMaking, and the context is saved before the keys change. Without a
 * video file the stage ends with nothing changed.
 */
#include "Pipeline/CreateClipStage.h"

#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/ClipMaking.h"
#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

void CreateClipStage::enforceMaximumLength(std::vector<std::shared_ptr<VideoClip>>& clips,
                                           const KorvelContextPtr& context) {
    ClipMaking::enforceMaximumLength(clips, context, VideoClipSourceWholeFile);
}

void CreateClipStage::performStageWithContext(const KorvelContextPtr& context) {
    auto id = stageContext().video();
    auto file = id ? VideoFile::existingObjectWithId(*id, context) : nullptr;
    if (!file) return;
    std::vector<std::shared_ptr<VideoClip>> clips{ClipMaking::makeWholeFile(context, file, VideoClipSourceWholeFile)};
    enforceMaximumLength(clips, context);
    if (!saveOrFail(context)) return;

    // Reached only after a successful save, so a failed one leaves the video key in place and sets
    // no clip ids.
    stageContext().removeVideo();
    std::vector<ObjectId> ids;
    for (auto& c : clips) ids.push_back(c->objectId());
    stageContext().setClips(ids);
    KLOG_INFO("{}", logVideoPipeline("SplitClips", Dict{{"ClipCount", uint64_t(clips.size())}}));
}

}  // namespace korvel
