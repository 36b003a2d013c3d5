#pragma once
#include "Pipeline/PipelineStage.h"
#include "Pipeline/TitleSetRipper.h"

namespace korvel {

// The first stage of a DVD title set's chain: the title set (StageKey::titleNumber on the
// volume at StageKey::drivePath) ripped into "Title Set nn.m2v" in the project's "Video"
// folder, handed on under StageKey::videoPath, with the title set's size under
// StageKey::progressSize.
class RipStage : public PipelineStage {
public:
    using PipelineStage::PipelineStage;
    void performStageWithContext(const KorvelContextPtr& context) override;
    const char* stageName() const override { return "RipStage"; }
    void cancel() override;

private:
    TitleSetRipper ripper_;
};

}  // namespace korvel
