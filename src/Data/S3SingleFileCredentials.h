#pragma once
// Temporary storage credentials of one published file. The secret key and the session
// token live in the running process only and never reach the store file.
#include <functional>
#include <optional>
#include <string>

#include "Data/ManagedObjectHelper.h"

namespace korvel {

class PublishedFile;

class S3SingleFileCredentials : public ManagedObjectHelper<S3SingleFileCredentials> {
public:
    static constexpr const char* kEntityName = "S3SingleFileCredentials";

    KORVEL_STRING_ATTRIBUTE(accessKey, AccessKey)
    KORVEL_STRING_ATTRIBUTE(secretKey, SecretKey)
    KORVEL_STRING_ATTRIBUTE(sessionToken, SessionToken)
    KORVEL_STRING_ATTRIBUTE(fileKey, FileKey)
    KORVEL_STRING_ATTRIBUTE(sessionIdentifier, SessionIdentifier)
    KORVEL_DATE_ATTRIBUTE(timeout, Timeout)

    // The file these credentials are for (the inverse of its uploadInfo).
    std::shared_ptr<PublishedFile> file() const;

    // The time expiry is judged against; tests pin it (none restores the system clock).
    static Date now();
    static void setClockForTesting(std::function<Date()> clock);
};

}  // namespace korvel
