/*
 * Computes a clip's length, number and publish progress, and carries out trimming and removal.
 * Length and whole-file checks go through ClipSpan, so trimming has to keep markOut, isFullFile
 * and sourceType in step with each other. Trimming leaves saving to the caller, while deleteClip
 * saves.
 */
#include "Data/VideoClip.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Data/ClipSpan.h"
#include "Data/DataModelNotices.h"
#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/Thumbnail.h"
#include "Data/VideoFile.h"

namespace korvel {

KORVEL_TO_ONE_IMPL(VideoClip, VideoFile, file, File)
KORVEL_TO_MANY_IMPL(VideoClip, EncodedVideo, encodedVideos, EncodedVideos)
KORVEL_TO_MANY_IMPL(VideoClip, Thumbnail, thumbnails, Thumbnails)

std::shared_ptr<Project> VideoClip::project() const { return related<Project>("project"); }

double VideoClip::duration() const { return clipSpan(*this).length(); }

std::string VideoClip::durationString() const {
    double d = duration();
    // 125.9 seconds give 2 minutes and 5 seconds, "02:05"; there is no hours part, so 3725 seconds
    // read "62:05".
    long minutes = long(std::trunc(d / 60.0));
    long seconds = long(std::trunc(d - double(minutes) * 60.0));
    return fmt::format("{:02d}:{:02d}", minutes, seconds);
}

std::string VideoClip::clipNumber() const {
    auto p = project();
    if (!p) return "0";
    auto all = p->clips();
    // Matched by object id, not by pointer; index 2 gives "3".
    auto it = std::find_if(all.begin(), all.end(), [&](auto& c) { return c->objectId() == objectId(); });
    return it == all.end() ? "0" : fmt::format("{}", long(it - all.begin()) + 1);
}

bool VideoClip::isWidescreen() const {
    auto f = file();
    return f && f->aspectRatio() > 1.33;
}

unsigned VideoClip::minimumPublishState() const {
    auto lowest = [](const auto& files) {
        if (files.empty()) return 0;
        int low = files.front()->publishState();
        for (auto& f : files) low = std::min(low, int(f->publishState()));
        return low;
    };
    // Encoded videos at 2 and 1 with thumbnails at 2 give 1; without thumbnails the result is 0.
    return unsigned(std::max(0, std::min(lowest(encodedVideos()), lowest(thumbnails()))));
}

void VideoClip::trimEndToTime(double t) {
    if (markIn() > t) return;
    setMarkOut(t);
    if (t > 0 && isFullFile()) setIsFullFile(false);
    auto f = file();
    // A clip from 0 trimmed back to the file's end regains the flag cleared just above; without a
    // file it stays cleared.
    if (f && coversWholeFile(ClipSpan{markIn(), t}, f->duration())) {
        setSourceType(VideoClipSourceWholeFile);
        setIsFullFile(true);
    }
    // The encoded videos must be made again; thumbnails keep theirs.
    for (auto& video : encodedVideos()) video->setPublishState(PublishStateToBeMade);
}

void VideoClip::deleteClip() {
    DataModelNotices::post(DataModelNotices::ClipWasDeleted{objectId()});
    if (auto p = project()) p->removeClipsObject(self());
    save();
}

}  // namespace korvel
