#pragma once
#include <cstdint>
#include <string>

#include "Pipeline/Ffmpeg.h"
#include "Pipeline/PipelineStage.h"

namespace korvel {

// Copies one source video (StageKey::video) into the project's "Video" folder with progress in
// bytes. After the copy the file's record holds the copy's path and is saved (the coach
// may take the card away once the import is done); the file's progress goes on under the
// source path, which the stage hands on under StageKey::progressFile. Two sources of
// the same name get distinct names; an existing file is never overwritten.
class CopyToStage : public PipelineStage {
public:
    using PipelineStage::PipelineStage;
    void performStageWithContext(const KorvelContextPtr& context) override;
    const char* stageName() const override { return "CopyToStage"; }

    void reportProgress(int64_t bytesCopied);
    void reportError();

    // name, then "stem 2.ext", "stem 3.ext", ... for the n-th attempt.
    static std::string destinationName(const std::string& fileName, int attempt);

private:
    double progressShare_ = 0;
    std::string fullName_;
    int64_t fileSize_ = 0;
    Ffmpeg::ProgressThrottle throttle_;
};

}  // namespace korvel
