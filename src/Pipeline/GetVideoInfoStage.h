#pragma once
#include "Pipeline/PipelineStage.h"

namespace korvel {

// Reads one file's facts (StageKey::videoPath) and, when it has video and a duration,
// creates its VideoFile under the file key of its StageKey::fileNum. A file without video is left out without a message.
class GetVideoInfoStage : public PipelineStage {
public:
    using PipelineStage::PipelineStage;
    void performStageWithContext(const KorvelContextPtr& context) override;
    const char* stageName() const override { return "GetVideoInfoStage"; }
};

}  // namespace korvel
