#pragma once
// A real S3 peer for tests: moto_server started on a free loopback port with TLS from a
// test CA, its IAM checks on (signatures, access keys and session tokens are verified),
// stopped when the object goes.
//
// prepare() makes a bucket and a role allowed to write to it and mints temporary
// credentials (ASIA...) with STS AssumeRole; it must be the first call against the
// server (the first four requests are the only unauthenticated ones). object() reads an
// object back through boto3 with those credentials.
//
// Thread-safety: one thread at a time (prepare() keeps the credentials the reads use).
//
// Typical use:
//   if (!MotoServer::installed()) GTEST_SKIP() << "moto_server is not installed";
//   TestCertificateAuthority ca;
//   MotoServer moto(ca);
//   auto creds = moto.prepare("korvel-test");
//   ... upload to moto.endpointURL() trusting ca.caFile() ...
//   auto stored = moto.object("korvel-test", "a/b.mp4");
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/TestCertificates.h"

namespace korvel {

class MotoServer {
public:
    struct Credentials {
        std::string accessKey, secretKey, sessionToken;
    };
    struct StoredObject {
        std::string etag;
        int64_t size = 0;
        std::string md5;  // hex, of the bytes read back
        bool publicRead = false;
    };

    static bool installed();
    // True when a log shows a storage refusal that no retry heals (a signature the peer
    // refused, a bucket it does not have): a test that waits for an upload has failed then,
    // and stops its child at once instead of waiting for its time-out.
    static bool showsHopelessStorageError(const std::string& log);

    // Starts the server and waits (bounded) until it accepts connections.
    explicit MotoServer(const TestCertificateAuthority& ca);
    // A moto_server started by someone else, at `endpointURL` with a certificate that
    // `caFile` vouches for; nothing is started or stopped.
    MotoServer(std::string endpointURL, std::filesystem::path caFile);
    ~MotoServer();
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    bool running() const { return !endpoint_.empty(); }
    // "https://127.0.0.1:<port>"
    const std::string& endpointURL() const { return endpoint_; }

    Credentials prepare(const std::string& bucket);
    std::optional<StoredObject> object(const std::string& bucket, const std::string& key) const;
    int multipartUploadsInProgress(const std::string& bucket) const;
    // The keys of every object in the bucket.
    std::vector<std::string> keys(const std::string& bucket) const;

private:
    std::string helper(const std::string& args) const;
    std::filesystem::path caFile_;
    pid_t pid_ = -1;
    std::string endpoint_;
    Credentials credentials_;
};

}  // namespace korvel
