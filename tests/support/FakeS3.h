#pragma once
// A small S3 of our own for what moto does not check or cannot fault: it refuses a body
// whose Content-MD5 (or x-amz-content-sha256) does not match with BadDigest (or
// XAmzContentSHA256Mismatch), and answers with S3's XML errors, a 301 region redirect,
// a connection cut mid-body or a stall on demand.
//
// It listens over TLS on 127.0.0.1 (a port chosen by the system) with a certificate of
// the given test CA, addressed path-style (/bucket/key). It keeps objects and multipart
// uploads in memory, does not check signatures, and records every request. Faults apply
// to the next requests in the order they were added.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestCertificates.h"

namespace korvel {

class FakeS3 {
public:
    struct Request {
        std::string method;
        std::string target;                          // raw path and query as sent
        std::string path;                            // decoded
        std::map<std::string, std::string> headers;  // names lower-cased
        size_t bodySize = 0;
        int remotePort = 0;  // tells the client's connections apart
        std::optional<std::string> header(const std::string& lowerName) const;
        // The region of the Authorization header's credential scope.
        std::string signedRegion() const;
    };
    struct Object {
        std::string body, contentType, acl;
        size_t size = 0;
    };
    struct Fault {
        enum class Kind { Status, CutBody, Stall, None };
        Kind kind = Kind::Status;
        int status = 500;
        std::string code, message;
        std::map<std::string, std::string> headers;
        std::string region;  // an error body's <Region>
        std::chrono::milliseconds stall{0};

        static Fault error(int status, std::string code, std::string message = "Injected.") {
            Fault f;
            f.status = status;
            f.code = std::move(code);
            f.message = std::move(message);
            return f;
        }
        // 301 PermanentRedirect naming the bucket's region in x-amz-bucket-region.
        static Fault permanentRedirect(const std::string& region) {
            Fault f = error(301, "PermanentRedirect",
                            "The bucket you are attempting to access must be addressed "
                            "using the specified endpoint.");
            f.headers["x-amz-bucket-region"] = region;
            return f;
        }
        // Serves the request normally (to place a fault on a later request).
        static Fault none() {
            Fault f;
            f.kind = Kind::None;
            return f;
        }
        // Reads part of the body, then closes the connection without an answer.
        static Fault cutBody() {
            Fault f;
            f.kind = Kind::CutBody;
            return f;
        }
        // Reads the body, then answers nothing for this long (interrupted by the destructor).
        static Fault stallFor(std::chrono::milliseconds d) {
            Fault f;
            f.kind = Kind::Stall;
            f.stall = d;
            return f;
        }
    };

    explicit FakeS3(const TestCertificateAuthority& ca);
    ~FakeS3();
    FakeS3(const FakeS3&) = delete;
    FakeS3& operator=(const FakeS3&) = delete;

    int port() const;
    std::string endpointURL() const;  // "https://127.0.0.1:<port>"

    void addFault(Fault fault, int times = 1);
    // Answers every request of this bucket with that fault, before the queued ones.
    void setBucketFault(const std::string& bucket, std::optional<Fault> fault);
    // false: bodies are checked against their digests as they stream in and then dropped
    // (objects keep their size only), so a large upload costs the peer no memory.
    void setKeepBodies(bool keep);
    std::vector<Request> requests() const;
    std::optional<Object> object(const std::string& bucket, const std::string& key) const;
    size_t multipartUploadsInProgress() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel
