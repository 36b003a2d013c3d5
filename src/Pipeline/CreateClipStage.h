#pragma once
#include <optional>

#include "Pipeline/PipelineStage.h"

namespace korvel {

class VideoClip;

// One clip of the whole file (StageKey::video), split where it is longer than the maximum
// clip length, handed on under StageKey::clips.
class CreateClipStage : public PipelineStage {
public:
    using PipelineStage::PipelineStage;
    void performStageWithContext(const KorvelContextPtr& context) override;
    const char* stageName() const override { return "CreateClipStage"; }
    // The pieces of a split get source type 1 here.
    static void enforceMaximumLength(std::vector<std::shared_ptr<VideoClip>>& clips, const KorvelContextPtr& context);
};

}  // namespace korvel
