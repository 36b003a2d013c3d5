/*
 * Turns the clips found by earlier stages into project members with publish records. The stage
 * first adds all clips to the project, then creates the records clip by clip, saves once, and only
 * then announces them. The records hold the names of files in the project's "Publish" folder; no
 * file is written here.
 */
#include "Pipeline/PrepareToEncodeStage.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/ImportNotices.h"
#include "Utils/HexCompare.h"
#include "Utils/PreferenceController.h"

namespace korvel {

namespace fs = std::filesystem;

std::string PrepareToEncodeStage::baseName(long position, const std::string& random) {
    // Position 7 with "aB3x" gives "007-aB3x". Three digits are a minimum, so position 1000 prints
    // in full.
    return fmt::format("{:03d}-{}", position, random);
}

void PrepareToEncodeStage::prepareClip(const std::shared_ptr<VideoClip>& clip) {
    prepareClip(clip, PreferenceController::publishHD(), PreferenceController::publishAudio());
}

void PrepareToEncodeStage::prepareClip(const std::shared_ptr<VideoClip>& clip, bool publishInHD, bool publishAudio) {
    auto context = clip->managedObjectContext();
    auto project = clip->project();
    auto file = clip->file();
    long position = 0;
    std::string directory;
    if (project) {
        auto clips = project->clips();
        // The position counts from zero and is read from the project's list, so the clip must have
        // been added first. A clip not in the list gets the list's size.
        auto it = std::find(clips.begin(), clips.end(), clip);
        position = long(it - clips.begin());
        directory = project->directory().value_or("");
    }
    const fs::path folder = fs::path(directory) / "Publish";
    // One base name serves the video and both thumbnails, so "007-aB3x" yields "007-aB3x.mp4",
    // "007-aB3x.jpg" and "007-aB3x_L.jpg".
    const std::string base = baseName(position, HexCompare::randomAlphanumericStringOfLength(4));

    auto video = EncodedVideo::create(context);
    // High quality needs both the preference and a source taller than 480 lines: 480 stays
    // standard, 720 becomes high. A clip without a file is standard.
    video->setQuality(publishInHD && file && file->height() > 480 ? EncodedVideoQualityHigh
                                                                  : EncodedVideoQualityStandard);
    video->setFileName((folder / (base + ".mp4")).string());
    video->setContentType(std::string("video/mp4"));
    video->setHasAudio(publishAudio && file && file->hasAudio());
    clip->addEncodedVideosObject(video);

    struct ThumbnailSpec {
        int16_t width, height;
        const char* suffix;
    };
    for (const ThumbnailSpec& spec : {ThumbnailSpec{64, 48, ".jpg"}, ThumbnailSpec{320, 240, "_L.jpg"}}) {
        auto thumbnail = Thumbnail::create(context);
        thumbnail->setWidth(spec.width);
        thumbnail->setHeight(spec.height);
        thumbnail->setFileName((folder / (base + spec.suffix)).string());
        thumbnail->setContentType(std::string("image/jpeg"));
        clip->addThumbnailsObject(thumbnail);
    }
}

void PrepareToEncodeStage::performStageWithContext(const KorvelContextPtr& context) {
    const auto ids = stageContext().clips();
    if (!ids) return;
    std::vector<std::shared_ptr<VideoClip>> clips;
    // Ids that no longer exist in the store are skipped.
    for (ObjectId id : *ids)
        if (auto clip = VideoClip::existingObjectWithId(id, context)) clips.push_back(clip);
    auto projectId = stageContext().project();
    auto project = projectId ? Project::existingObjectWithId(*projectId, context) : nullptr;
    // Clips outside a project get no publish records: their files would have no folder.
    if (!project) return;
    project->addClips(clips);

    // Read once, so that all clips of this stage get the same settings even if the preferences
    // change meanwhile.
    const bool publishInHD = PreferenceController::publishHD();
    const bool publishAudio = PreferenceController::publishAudio();
    for (const auto& clip : clips) {
        // Stops without saving, so that none of this stage's records reach the store.
        if (checkCancelled()) return;
        prepareClip(clip, publishInHD, publishAudio);
    }
    if (!saveOrFail(context)) return;
    // Posted after the save, so that observers looking up the id find the stored records.
    for (const auto& clip : clips) ImportNotices::post(ImportNotices::ClipDidBecomeReady{clip->objectId()});
}

}  // namespace korvel
