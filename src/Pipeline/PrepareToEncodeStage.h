#pragma once
#include <memory>
#include <string>

#include "Pipeline/PipelineStage.h"

namespace korvel {

class VideoClip;

// The last stage of every import chain: appends the chain's clips (StageKey::clips) to the
// project, gives each its publish records (one encoded video, two thumbnails), saves, and
// announces every clip with QZClipDidBecomeReady (posted on the stage's thread; its object is
// the clip's ObjectId in the std::any, its sender none).
class PrepareToEncodeStage : public PipelineStage {
public:
    using PipelineStage::PipelineStage;
    void performStageWithContext(const KorvelContextPtr& context) override;
    const char* stageName() const override { return "PrepareToEncodeStage"; }

    // Creates the clip's encoded video and its two thumbnails in the clip's context and
    // attaches them; does not save.
    static void prepareClip(const std::shared_ptr<VideoClip>& clip, bool publishInHD, bool publishAudio);
    // The same with the stored preferences.
    static void prepareClip(const std::shared_ptr<VideoClip>& clip);
    // "%03ld-%@": the clip's position in the project, a hyphen and four random characters.
    static std::string baseName(long position, const std::string& random);
};

}  // namespace korvel
