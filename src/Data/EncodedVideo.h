#pragma once
#include "Data/PublishedFile.h"

namespace korvel {

// EncodedVideo.quality
enum EncodedVideoQuality : int16_t {
    EncodedVideoQualityStandard = 25,  // 1100 kbit/s
    EncodedVideoQualityHigh = 50,      // 3000 kbit/s
};

class EncodedVideo : public ManagedObjectHelper<EncodedVideo, PublishedFile> {
public:
    static constexpr const char* kEntityName = "EncodedVideo";

    KORVEL_INT_ATTRIBUTE(int16_t, quality, Quality)
    KORVEL_INT_ATTRIBUTE(int64_t, fileSize, FileSize)
    KORVEL_BOOL_ATTRIBUTE(hasAudio, HasAudio)

    // 1100 for 25, 3000 for any other quality.
    static int bitrateFromQuality(int quality);
    // Sets quality; a file key already handed out gets the new bit rate in its name.
    void changeQuality(int16_t quality);
    bool hasAmazonCredentials() const override { return credentialsUsable(); }
};

}  // namespace korvel
