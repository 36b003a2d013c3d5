/*
 * Adds a width and height to the published file and answers the credentials question with the base
 * class's shared check.
 */
#pragma once
#include "Data/PublishedFile.h"

namespace korvel {

class Thumbnail : public ManagedObjectHelper<Thumbnail, PublishedFile> {
public:
    static constexpr const char* kEntityName = "Thumbnail";

    KORVEL_INT_ATTRIBUTE(int16_t, width, Width)
    KORVEL_INT_ATTRIBUTE(int16_t, height, Height)

    bool hasAmazonCredentials() const override { return credentialsUsable(); }
};

}  // namespace korvel
