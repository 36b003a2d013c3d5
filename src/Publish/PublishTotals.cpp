#include "Publish/PublishTotals.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"

namespace korvel {

namespace {
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }
}  // namespace

double PublishTotals::encodingFraction(double partialSeconds) const {
    if (!(maxEncode > 0)) return 0;
    return std::clamp(finiteOrZero((encodedSeconds + partialSeconds) / maxEncode), 0.0, 1.0);
}

double PublishTotals::uploadFraction(double inProgress) const {
    if (!(uploadDenominator > 0)) return 0;
    return std::clamp(finiteOrZero((uploadNumerator + inProgress) / uploadDenominator), 0.0, 1.0);
}

PublishTotals computePublishTotals(const PublishTotalsInput& input) {
    PublishTotals t;
    double c3 = 0, a2 = 0, d = 0;
    for (const auto& v : input.videos) {
        const double s = finiteOrZero(v.clipSeconds);
        if (v.publishState >= PublishStateMade) t.encodedSeconds += s;
        if (v.publishState >= PublishStateUploaded) a2 += s;
        if (v.publishState >= PublishStateAttached) c3 += 1;
        d += s;
    }
    double t2 = 0;
    for (int state : input.thumbnailStates)
        if (state >= PublishStateUploaded) t2 += 1;
    t.maxEncode = finiteOrZero(input.allClipSeconds);
    t.uploadNumerator = c3 + a2 + t2;
    t.uploadDenominator = double(input.videos.size()) + d + double(input.thumbnailStates.size());
    return t;
}

PublishTotalsInput publishTotalsInput(const Project& project) {
    PublishTotalsInput in;
    std::set<ObjectId> seenVideos, seenThumbnails;
    for (const auto& clip : project.clips()) {
        const double seconds = clip->duration();
        in.allClipSeconds += finiteOrZero(seconds);
        for (const auto& v : clip->encodedVideos())
            if (seenVideos.insert(v->objectId()).second) in.videos.push_back({seconds, v->publishState()});
        for (const auto& th : clip->thumbnails())
            if (seenThumbnails.insert(th->objectId()).second) in.thumbnailStates.push_back(th->publishState());
    }
    return in;
}

int badgePercentage(double encodeFraction, double uploadFraction) {
    double n = (finiteOrZero(encodeFraction) + finiteOrZero(uploadFraction)) * 100.0 * 0.5;
    if (n >= 101) return 100;
    int whole = int(std::trunc(std::clamp(n, -1.0, 101.0)));
    return std::clamp(whole, 0, 100);
}

}  // namespace korvel
