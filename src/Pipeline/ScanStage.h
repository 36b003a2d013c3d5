#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Pipeline/PipelineStage.h"
#include "Pipeline/SceneScanner.h"

namespace korvel {

class VideoClip;

// Cuts one video (the first file key, else StageKey::video) into clips at its scene
// changes: a clip between every two changes and one from the last change to the end, or
// one whole-file clip when no change makes a clip; then splits long clips and hands the
// clips on under StageKey::clips. Its progress follows StageKey::progressShare,
// progressFile and progressSize.
class ScanStage : public PipelineStage {
public:
    using PipelineStage::PipelineStage;
    void performStageWithContext(const KorvelContextPtr& context) override;
    const char* stageName() const override { return "ScanStage"; }
    void cancel() override;

    // The scene boundaries (seconds) and the end of the video; no boundaries when cancelled or failed.
    SceneScanner::Outcome scanFile(const SceneScanner::Input& input);
    // The pieces of a split keep the stored default source type here.
    static void enforceMaximumLength(std::vector<std::shared_ptr<VideoClip>>& clips, const KorvelContextPtr& context);

private:
    SceneScanner scanner_;
};

}  // namespace korvel
