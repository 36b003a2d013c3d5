#pragma once
// The upload speed test: up to three payloads of random bytes (1, 5 and 10 MiB), each with
// its own temporary storage credentials from the video service, uploaded to S3 and timed;
// the test stops early on a slow connection and reports the mean speed in kilobits per
// second.
//
// Thread-safety: class operations only, no state of its own besides the test seams.
// performS3UploadSpeedTest returns at once and runs the test on a global queue; exactly
// one handler is called, on the main queue. uploadData blocks its thread (never call it
// on the main thread: the credentials request's reply is delivered there).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Error.h"
#include "Platform/S3Client.h"

namespace korvel {

struct SpeedTestRequiredInfo {
    std::optional<std::string> schoolId;
    std::optional<std::string> teamId;
    std::optional<std::string> sessionIdentifier;

    static SpeedTestRequiredInfo initWithSchoolId(std::optional<std::string> schoolId,
                                                  std::optional<std::string> teamId,
                                                  std::optional<std::string> sessionIndentifier);
};

struct SpeedTestResults {
    double averageSpeedKbps = 0;
    static SpeedTestResults withAveragesSpeedKbps(double speed) { return {speed}; }
};

class SpeedTestService {
public:
    using Completion = std::function<void(const SpeedTestResults& results)>;
    // Receives no error object (none), as the callers expect.
    using Failure = std::function<void(const Error* error)>;
    // The transfer of one payload; the default is S3Client::upload (multipart above 5 MiB).
    using Transfer = std::function<S3Outcome(const S3Client& client, const S3PutObjectRequest& request)>;

    static constexpr double kFailed = -1.0;

    static void performS3UploadSpeedTest(const SpeedTestRequiredInfo& info, Completion completion, Failure failure);
    // The upload's duration in seconds, or -1.0 when no upload could be timed: no
    // credentials, or a transfer that failed (a failed transfer is never a fast one).
    // A measured time of zero counts as one millisecond, so no speed is infinite.
    static double uploadData(const std::shared_ptr<const std::string>& data, const SpeedTestRequiredInfo& info);
    // n MiB from the system's cryptographic random source.
    static std::string createRandomDataOfSizeInMegabytes(int n);
    // Upper-case 8-4-4-4-12 hexadecimal, version 4.
    static std::string newUUIDString();

    // The transfer and the S3 client settings used by uploadData (nullptr/none: the defaults).
    // Durations are read from Scheduler::shared(), so a test's VirtualScheduler times them.
    static void setTransferForTesting(Transfer transfer);
    static void setClientConfigForTesting(std::optional<S3ClientConfig> config);
};

}  // namespace korvel
