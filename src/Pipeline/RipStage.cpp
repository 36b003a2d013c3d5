#include "Pipeline/RipStage.h"

#include <filesystem>

#include "Data/Project.h"
#include "Platform/Log.h"
#include "Platform/PrivateFiles.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/QZLogFormatter.h"
#include "VideoInfo/Dvd.h"
#include "VideoInfo/DvdInfo.h"

namespace korvel {

void RipStage::cancel() {
    ripper_.cancel();
    PipelineStage::cancel();
}

void RipStage::performStageWithContext(const KorvelContextPtr& context) {
    TitleSetRipper::Input input;
    StageContext keys = stageContext();
    input.titleNumber = int(keys.titleNumber().value_or(0));
    input.drivePath = keys.drivePath().value_or("");
    keys.removeTitleNumber();
    keys.removeDrivePath();
    input.aspectRatio = keys.aspectRatio().value_or(1.33);
    // Title sets of one disc may differ: each keeps its own aspect, and its own playing time.
    if (auto own = DvdInfo(input.drivePath).titleSetWidescreen(uint16_t(input.titleNumber)))
        input.aspectRatio = *own ? 1.7778 : 1.33;
    Dvd dvd(input.drivePath);
    dvd.parse();
    for (const auto& sequence : dvd.sequences())
        if (Dvd::titleNumberOf(sequence) == input.titleNumber) input.discDuration += Dvd::durationOf(sequence);
    auto projectId = keys.project();
    auto project = projectId ? Project::existingObjectWithId(*projectId, context) : nullptr;
    const std::string projectFolder = project ? project->directory().value_or("") : "";
    if (projectFolder.empty()) {
        // Never a folder relative to wherever the application happens to run.
        KLOG_ERROR("{}", logVideoPipeline("No project folder for the DVD rip", Dict{{"Volume", input.drivePath}}));
        failStage();
        return;
    }
    input.videoFolder = (std::filesystem::path(projectFolder) / "Video").string();
    // Inside the application's folder and never through a link: one put in place of the
    // project's or its Video folder would send the rip elsewhere.
    if (auto error = PrivateFiles::makeFolders(ApplicationHelper::applicationFilesDirectory(), input.videoFolder)) {
        KLOG_ERROR("{}", logVideoPipeline("Cannot use the project's video folder", Dict{{"Error", error->text()}}));
        failStage();
        return;
    }

    auto outcome = ripper_.rip(input, [this] { return checkCancelled(); });
    switch (outcome.status) {
    case TitleSetRipper::Status::NoFiles:
    case TitleSetRipper::Status::Cancelled: return;
    case TitleSetRipper::Status::Failed: failStage(outcome.reason); return;
    case TitleSetRipper::Status::Done: break;
    }
    if (checkCancelled()) return;
    if (!saveOrFail(context)) return;
    keys.setVideoPath(outcome.outputFile);
    // The ripped file is smaller than the title set on the disc (no audio, no navigation),
    // so its scan counts in the title set's bytes, the measure of the import's bar.
    keys.setProgressSize(outcome.totalSize);
    keys.setVideoDuration(outcome.duration);
}

}  // namespace korvel
