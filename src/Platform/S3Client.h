#pragma once
// An Amazon S3 client for uploads with temporary credentials: PUT Object and multipart
// upload, signed with Signature Version 4 (session token included), on libcurl.
//
// Guarantees:
// - Every request is signed over exactly the bytes of the path that is sent: keys are
//   percent-encoded per segment and curl is told to leave the path as it is.
// - The body is streamed from a file or from memory, never read whole from a file. The
//   caller gives a file's Content-MD5 (Digest::ofFile, on the caller's thread before the
//   transfer) and may give its SHA-256; without one the body is signed as UNSIGNED-PAYLOAD,
//   which is safe here because only HTTPS is spoken and S3 checks the body against
//   Content-MD5. A body in memory gets both digests here when they are not given.
// - Every reply outside 2xx is a failure, and so is a CompleteMultipartUpload answered
//   200 with an <Error> body. A failure is an Error in the S3Client domain whose user info
//   holds "Status", "Code", "Message" and "RequestId" (each present when known) and
//   nothing else of the reply: the error body echoes the canonical request and with it
//   the session token, so it never leaves this file.
// - A region redirect (301, 307, or 400 AuthorizationHeaderMalformed naming the bucket's
//   region) is signed again once for that region and the region is kept for the bucket
//   for the life of the process. AccessControlListNotSupported is sent once more without
//   x-amz-acl and remembered for the bucket. RequestTimeTooSkewed takes the offset of the
//   reply's Date, signs again once and keeps the offset for the process.
// - A multipart upload that fails after it was initiated is aborted, so no parts stay.
// - A transfer that moves no byte for stallTimeout fails with TimedOut, and so does one
//   that outlives the deadline of its size (see S3ClientConfig).
// - TLS 1.2 or later, peer and host name always verified; an extra CA may be named.
//
// Thread-safety: an S3Client is immutable after construction and may be used from any
// thread; the blocking calls block only their caller. The remembered regions, ACL
// refusals and clock offset are shared process-wide under a lock. startPutObject runs the
// transfer on a thread of its own and delivers its callbacks on the main queue; after
// S3Transfer::cancel (which never blocks) no callback is delivered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Error.h"

namespace korvel {

namespace S3ClientError {
inline constexpr const char* Domain = "com.korvel.velmoor.S3Client";
enum Code : long {
    ServiceError = 1,    // S3 answered outside 2xx, or with an <Error> body
    InvalidRequest = 2,  // refused before sending (bad bucket or key, size, header value)
    CannotReadFile = 3,  // the body's file could not be read
    Unknown = -1,
    Cancelled = -999,
    TimedOut = -1001,
    CannotConnect = -1004,
    ConnectionLost = -1005,
    SecureConnectionFailed = -1200,
};
}  // namespace S3ClientError

// The user-info keys of an S3 failure.
namespace S3ErrorKey {
inline constexpr const char* Status = "Status";
inline constexpr const char* Code = "Code";
inline constexpr const char* Message = "Message";
inline constexpr const char* RequestId = "RequestId";
}  // namespace S3ErrorKey

struct S3Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::optional<std::string> sessionToken;
};

struct S3Endpoint {
    std::string host;  // a name or an IP address
    int port = 0;      // 0: the default port of https

    // "host" or "host:port" as the Host header carries it.
    std::string authority() const;
    bool hostIsIPAddress() const;
    // "https://host[:port]"; none for anything else.
    static std::optional<S3Endpoint> parse(const std::string& url);
    // S3's global endpoint from the build, or KORVEL_S3_ENDPOINT when set and valid.
    static S3Endpoint fromEnvironment();
    // The signing region of this endpoint: "s3.<region>.amazonaws.com" names its region,
    // every other host (the global endpoint, a compatible store) us-east-1.
    std::string defaultRegion() const;
    // The endpoint to send a bucket of that region to: the regional host for S3's own
    // hosts; any other host stays as it is (only the signing region changes).
    S3Endpoint forRegion(const std::string& region) const;
};

struct S3ClientConfig {
    S3Endpoint endpoint = S3Endpoint::fromEnvironment();
    // The CA bundle to trust (PEM) in place of the system's bundle; defaults to
    // KORVEL_S3_CA_FILE when that is set.
    std::optional<std::filesystem::path> caFile;
    std::chrono::milliseconds connectTimeout{30000};
    // Requests of the whole process to one host at a time; the others wait for a turn.
    // Every client shares one pool of kept connections and TLS sessions.
    long maxConnectionsPerHost = 6;
    // No byte sent or received for this long ends the transfer with TimedOut.
    std::chrono::seconds stallTimeout{60};
    // Each request, once sent, must end within deadlineAllowance plus the time its bytes
    // (its body and the reply received so far) take at minimumBytesPerSecond, or it ends
    // with TimedOut: a peer that drips its reply never holds an upload for good, while a
    // large part on a slow line keeps the time it needs.
    std::chrono::milliseconds deadlineAllowance{std::chrono::minutes(2)};
    int64_t minimumBytesPerSecond = 8 * 1024;
    // Fresh credentials for the same object, asked (on the uploading thread) when S3 refuses
    // the abort of a failed multipart upload with ExpiredToken; the abort is then sent once
    // more with them. None, or no credentials: the upload stays open for the bucket's
    // lifecycle rules to end.
    std::function<std::optional<S3Credentials>()> renewCredentials;

    static S3ClientConfig fromEnvironment();
};

// What an upload sends. Exactly one of file and data is set.
struct S3PutObjectRequest {
    std::string bucket;
    std::string key;
    std::string contentType = "application/octet-stream";
    std::optional<std::string> cannedAcl;  // "public-read"
    std::optional<std::filesystem::path> file;
    std::shared_ptr<const std::string> data;
    int64_t contentLength = 0;              // of the file; a data body gives its own
    std::optional<std::string> contentMD5;  // Base64; computed for a data body
    std::optional<std::string> sha256;      // hex; computed for a data body
};

struct S3Reply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
};

struct S3Outcome {
    std::optional<Error> error;
    std::string etag;  // of the object, quotes removed
    bool ok() const { return !error; }
};

// Called on the transfer's thread: bytes of the body sent so far and in all.
using S3Progress = std::function<void(int64_t sent, int64_t total)>;
using S3CancelFlag = std::shared_ptr<std::atomic<bool>>;

// S3's naming rules: 3 to 63 of a-z 0-9 . -, a letter or digit at both ends, no "..", not
// an IP address.
bool isValidBucketName(const std::string& bucket);
// Whether the bucket goes in the path rather than the host name.
bool usesPathStyle(const S3Endpoint& endpoint, const std::string& bucket);
// The S3 error fields of an XML error body ("Code", "Message", "RequestId", "Region").
std::optional<std::string> xmlElement(const std::string& xml, const std::string& name);

class S3Transfer;

class S3Client {
public:
    // A single PUT larger than this is refused; the multipart parts are this big.
    static constexpr int64_t kMaxSinglePut = int64_t(5) << 30;
    static constexpr int64_t kPartSize = int64_t(5) << 20;

    S3Client(S3Credentials credentials, S3ClientConfig config = S3ClientConfig::fromEnvironment());

    // One PUT Object; blocks until it ended. cancelled may be null.
    S3Outcome putObject(const S3PutObjectRequest& request, const S3Progress& progress = {},
                        const S3CancelFlag& cancelled = {}) const;
    // Initiate, parts of kPartSize each with its own Content-MD5, complete; aborted on any
    // failure after the initiate.
    S3Outcome multipartUpload(const S3PutObjectRequest& request, const S3Progress& progress = {},
                              const S3CancelFlag& cancelled = {}) const;
    // A body above kPartSize as a multipart upload, anything else as one PUT.
    S3Outcome upload(const S3PutObjectRequest& request, const S3Progress& progress = {},
                     const S3CancelFlag& cancelled = {}) const;

    struct Callbacks {
        // Main queue. Throttled: called when at least 1/200 of the body or 256 KiB went out
        // since the last call, and for the last byte.
        std::function<void(int64_t sent, int64_t total)> progress;
        // Main queue, exactly one of them, unless the transfer was cancelled first.
        std::function<void(const S3Outcome& outcome)> completed;
        std::function<void(const Error& error)> failed;
    };
    // putObject on a thread of its own; returns at once.
    std::shared_ptr<S3Transfer> startPutObject(S3PutObjectRequest request, Callbacks callbacks) const;

    const S3ClientConfig& config() const { return config_; }

    // Process-wide memory, for tests.
    static void resetBucketMemoryForTesting();
    static std::chrono::seconds clockOffsetForTesting();

private:
    struct Impl;
    S3Credentials credentials_;
    S3ClientConfig config_;
};

// A transfer started by startPutObject.
class S3Transfer {
public:
    // Stops the transfer (within a moment, on its own thread) and drops every callback not
    // yet delivered. Never blocks.
    void cancel();
    bool isCancelled() const { return cancelled_->load(); }
    // Whether the transfer's thread is still running (tests wait for it).
    bool isRunning() const { return running_->load(); }

private:
    friend class S3Client;
    S3CancelFlag cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace korvel
