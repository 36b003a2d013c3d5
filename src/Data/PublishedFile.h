#pragma once
// A file made for publishing (an encoded video or a thumbnail). Abstract: only its two
// kinds are ever made.
#include <cstdint>
#include <optional>
#include <string>

#include "Data/ManagedObjectHelper.h"

namespace korvel {

class S3SingleFileCredentials;
class VideoClip;

// PublishedFile.publishState
enum PublishState : int16_t {
    PublishStateToBeMade = 0,
    PublishStateMade = 1,
    PublishStateUploaded = 2,
    PublishStateAttached = 3,
    PublishStateGivenUp = 4,
};

class PublishedFile : public ManagedObject {
public:
    static constexpr const char* kEntityName = "PublishedFile";

    KORVEL_STRING_ATTRIBUTE(fileName, FileName)
    KORVEL_STRING_ATTRIBUTE(contentType, ContentType)
    KORVEL_INT_ATTRIBUTE(int16_t, publishState, PublishState)

    std::shared_ptr<S3SingleFileCredentials> uploadInfo() const;
    // A replaced credentials record is deleted, so retries do not pile records up.
    void setUploadInfo(const std::shared_ptr<S3SingleFileCredentials>& credentials);
    KORVEL_TO_ONE(VideoClip, clip, Clip)

    // The file has credentials that have not expired and hold the access key, the secret
    // key and the session token.
    virtual bool hasAmazonCredentials() const = 0;

protected:
    bool credentialsUsable() const;
};

}  // namespace korvel
