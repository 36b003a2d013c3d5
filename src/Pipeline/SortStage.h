#pragma once
#include "Pipeline/PipelineStage.h"

namespace korvel {

// Orders the video files of a multi-file import by recording date, then by name, and hands
// them on under StageKey::sortedFiles. When every date came only from the file system and
// the date order differs from the name order, the dates are dropped and the name order wins.
class SortStage : public PipelineStage {
public:
    using PipelineStage::PipelineStage;
    void performStageWithContext(const KorvelContextPtr& context) override;
    const char* stageName() const override { return "SortStage"; }
};

}  // namespace korvel
