// The upload speed test.
#include "Services/SpeedTestService.h"

#include <openssl/rand.h>

#include <algorithm>

#include <fmt/format.h>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"
#include "Utils/KorvelClient.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {

// What tests put in place of the transfer and the storage's address.
struct Seams {
    Mutex mutex;
    SpeedTestService::Transfer transfer GUARDED_BY(mutex);
    std::optional<S3ClientConfig> config GUARDED_BY(mutex);
};
// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
Seams& seams() {
    static Seams s;
    return s;
}

std::string sizeText(int megabytes) { return fmt::format("{}MB", megabytes); }

// A missing key gives none instead of an empty string, so callers can tell an absent field from a
// blank one.
std::optional<std::string> textOf(const Dict& d, const char* key) {
    const Value* v = d.find(key);
    if (!v) return std::nullopt;
    return v->asString();
}

// The temporary storage credentials of a credentials reply that says it succeeded.
std::optional<S3Credentials> credentialsIn(const Dict& reply) {
    const Value* success = reply.find("success");
    // A reply without the flag is treated like one that says false; the keys are not looked at in
    // either case.
    if (!success || success->asBool() != true) return std::nullopt;
    auto accessKey = textOf(reply, "accessKey"), secretKey = textOf(reply, "secretKey");
    auto sessionToken = textOf(reply, "sessionToken");
    if (!accessKey || !secretKey || !sessionToken) return std::nullopt;
    return S3Credentials{*accessKey, *secretKey, *sessionToken};
}

}  // namespace

SpeedTestRequiredInfo SpeedTestRequiredInfo::initWithSchoolId(std::optional<std::string> schoolId,
                                                              std::optional<std::string> teamId,
                                                              std::optional<std::string> sessionIndentifier) {
    return {std::move(schoolId), std::move(teamId), std::move(sessionIndentifier)};
}

void SpeedTestService::setTransferForTesting(Transfer transfer) {
    auto& s = seams();
    MutexLock lock(s.mutex);
    s.transfer = std::move(transfer);
}

void SpeedTestService::setClientConfigForTesting(std::optional<S3ClientConfig> config) {
    auto& s = seams();
    MutexLock lock(s.mutex);
    s.config = std::move(config);
}

std::string SpeedTestService::createRandomDataOfSizeInMegabytes(int n) {
    // A negative n is clamped to 0 and gives an empty string. The factor is widened to size_t
    // before the multiplication; n = 10 gives 10485760 bytes.
    std::string data(size_t(std::max(n, 0)) * 1048576, '\0');
    if (!data.empty()) RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
    return data;
}

std::string SpeedTestService::newUUIDString() {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    // The top four bits become the version digit 4: 0xAB turns into 0x4B.
    b[6] = (b[6] & 0x0f) | 0x40;
    // The top two bits become binary 10, the RFC variant, so this byte's first digit is 8, 9, A or
    // B: 0xFF turns into 0xBF.
    b[8] = (b[8] & 0x3f) | 0x80;
    return fmt::format(
        "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

double SpeedTestService::uploadData(const std::shared_ptr<const std::string>& data, const SpeedTestRequiredInfo& info) {
    // One fresh name per call; the same name is sent again when credentials are renewed, so both
    // requests concern the same object.
    const std::string destination = newUUIDString();
    Dict reply = KorvelClient::sharedInstance()->requestStorageCredentials(info.schoolId, info.teamId,
                                                                           info.sessionIdentifier, destination);
    auto credentials = credentialsIn(reply);
    auto key = textOf(reply, "destinationKey"), bucket = textOf(reply, "destinationBucket");
    if (!credentials || !key || !bucket) return kFailed;

    Transfer transfer;
    std::optional<S3ClientConfig> config;
    {
        auto& s = seams();
        // The seams are copied out so that the lock is not held during the transfer, which can
        // take long.
        MutexLock lock(s.mutex);
        transfer = s.transfer;
        config = s.config;
    }
    S3ClientConfig clientConfig = config.value_or(S3ClientConfig::fromEnvironment());
    // The same object's credentials once more, for the abort of a multipart upload that
    // outlived the first ones.
    clientConfig.renewCredentials = [info, destination]() -> std::optional<S3Credentials> {
        // Captures its values by copy, so it does not depend on this call's locals. A renewal
        // reply that lacks a field gives none.
        return credentialsIn(KorvelClient::sharedInstance()->requestStorageCredentials(
            info.schoolId, info.teamId, info.sessionIdentifier, destination));
    };
    S3Client client(std::move(*credentials), std::move(clientConfig));
    S3PutObjectRequest request;
    request.bucket = *bucket;
    request.key = *key;
    request.contentType = "application/octet-stream";
    request.cannedAcl = "public-read";
    request.data = data;

    auto scheduler = Scheduler::shared();
    // The clock starts after the payload and credentials are ready, so the duration covers the
    // transfer alone.
    auto start = scheduler->now();
    S3Outcome outcome = transfer ? transfer(client, request) : client.upload(request);
    auto end = scheduler->now();
    if (!outcome.ok()) return kFailed;
    double seconds = std::chrono::duration<double>(end - start).count();
    // The floor keeps the caller's division finite: 1 MiB in 0.001 s comes out as 8192000 kbps.
    return std::max(seconds, 0.001);
}

// Runs the sizes in ascending order on a global queue and averages the speeds. A failure at any
// size ends the test through failure and drops the speeds measured before it. Either handler may
// be empty.
void SpeedTestService::performS3UploadSpeedTest(const SpeedTestRequiredInfo& info, Completion completion,
                                                Failure failure) {
    KLOG_INFO("{}", logWorkflow("Running SpeedTest", nullptr));
    DispatchQueue::global()->async([info, completion = std::move(completion), failure = std::move(failure)] {
        const int sizes[] = {1, 5, 10};
        double sum = 0;
        int done = 0;
        for (int i = 0; i < 3; ++i) {
            const int s = sizes[i];
            auto data = std::make_shared<const std::string>(createRandomDataOfSizeInMegabytes(s));
            double t = uploadData(data, info);
            // Exact comparison works here: uploadData returns this very constant or a value of at
            // least 0.001.
            if (t == kFailed) {
                KLOG_ERROR("{}", logNetwork("Failed SpeedTest", Dict{{"FileSize", sizeText(s)}}));
                DispatchQueue::main()->async([failure] {
                    if (failure) failure(nullptr);
                });
                return;
            }
            done = i + 1;
            // MiB per second to kilobits per second, with 1024 KiB to the MiB and 8 bits to the
            // byte: 1 MiB in 2 s is 1 / 2 * 1024 * 8 = 4096.
            double speed = double(s) / t * 1024 * 8;
            KLOG_INFO("{}", logNetwork("Finished SpeedTest", Dict{{"FileSize", sizeText(s)},
                                                                  {"UploadDuration", t},
                                                                  {"AverageSpeed", fmt::format("{:.2f}kbps", speed)}}));
            sum += speed;
            // Goes on to the next size while the mean so far is at least 1000 kbps after the first
            // upload and 2000 after the second. For example, 1 MiB in 10 s is 819.2 kbps, so the
            // test stops there; 1 MiB in 4 s is 2048 kbps, so the 5 MiB payload follows.
            if (double(i + 1) * 1000 > sum / done) break;
        }
        // done is at least 1 here, since a failed first upload has already returned. Each speed
        // has equal weight, whatever its payload size.
        double mean = sum / done;
        DispatchQueue::main()->async([completion, mean] {
            if (completion) completion(SpeedTestResults::withAveragesSpeedKbps(mean));
        });
    });
}

}  // namespace korvel
