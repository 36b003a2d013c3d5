/*
 * Manages a published file's upload credentials: replacing the record, judging whether it can
 * still be used, and renaming its file key when an encoded video changes quality.
 */
#include "Data/PublishedFile.h"

#include <fmt/format.h>

#include "Data/EncodedVideo.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"

namespace korvel {

KORVEL_TO_ONE_IMPL(PublishedFile, VideoClip, clip, Clip)

std::shared_ptr<S3SingleFileCredentials> PublishedFile::uploadInfo() const {
    return related<S3SingleFileCredentials>("uploadInfo");
}

void PublishedFile::setUploadInfo(const std::shared_ptr<S3SingleFileCredentials>& credentials) {
    // Read before the assignment, since afterwards the old record can no longer be reached from
    // here. Setting the same record again must not delete it.
    auto old = uploadInfo();
    setObjectForKey("uploadInfo", credentials);
    if (old && old != credentials)
        if (auto context = managedObjectContext()) context->deleteObject(old);
}

bool PublishedFile::credentialsUsable() const {
    auto c = uploadInfo();
    if (!c) return false;
    auto timeout = c->timeout();
    auto present = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    // The comparison is strict: a timeout equal to now counts as expired.
    return timeout && *timeout > S3SingleFileCredentials::now() && present(c->accessKey()) && present(c->secretKey()) &&
           present(c->sessionToken());
}

int EncodedVideo::bitrateFromQuality(int quality) { return quality == EncodedVideoQualityStandard ? 1100 : 3000; }

void EncodedVideo::changeQuality(int16_t quality) {
    if (auto c = uploadInfo()) {
        auto key = c->fileKey();
        if (key && !key->empty()) {
            // Only the part after the last underscore is replaced: at standard quality
            // "a_b_3000.mp4" becomes "a_b_1100.mp4".
            auto cut = key->rfind('_');
            // A key without the "_<bit rate>.mp4" ending is not ours to rename.
            if (cut != std::string::npos)
                c->setFileKey(fmt::format("{}_{}.mp4", key->substr(0, cut), bitrateFromQuality(quality)));
        }
    }
    setQuality(quality);
}

}  // namespace korvel
