#include "Pipeline/CreateClipStage.h"

#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/ClipMaking.h"
#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"

void CreateClipStage::enforceMaximumLength(std::vector<std::shared_ptr<VideoClip>>& clips,
                                           const KorvelContextPtr& context) {
    ClipMaking::enforceMaximumLength(clips, context, VideoClipSourceWholeFile);
}

void CreateClipStage::performStageWithContext(const KorvelContextPtr& context) {
    auto id = objectIdForKey(userData(), "video");
    auto file = id ? VideoFile::existingObjectWithId(*id, context) : nullptr;
    if (!file) return;
    std::vector<std::shared_ptr<VideoClip>> clips{ClipMaking::makeWholeFile(context, file, VideoClipSourceWholeFile)};
    enforceMaximumLength(clips, context);
    if (!saveOrFail(context)) return;

    userData().remove("video");
    Array ids;
    for (auto& c : clips) ids.emplace_back(c->objectId());
    userData().set("clips", ids);
    KLOG_INFO("{}", logVideoPipeline("SplitClips", Dict{{"ClipCount", uint64_t(clips.size())}}));
}
