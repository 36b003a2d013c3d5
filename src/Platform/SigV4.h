#pragma once
// AWS Signature Version 4 and the digests an S3 request needs (SHA-256, HMAC-SHA256,
// MD5), on OpenSSL libcrypto.
//
// The signer is pure: the caller gives the time, the already encoded path and query and
// every header to sign, and gets the canonical request, the string to sign and the
// Authorization value back. That keeps it checkable against the published examples and
// keeps what is signed identical to what is sent (the transfer sends the same encoded
// path, unchanged). All functions are thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Error.h"

namespace korvel {

namespace Digest {
std::string hex(const unsigned char* bytes, size_t length);
std::string sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA256.
std::string hmacSha256(std::string_view key, std::string_view data);
std::string md5Base64(std::string_view data);
std::string base64(std::string_view raw);

// The MD5 (Base64, as Content-MD5 carries it) and SHA-256 (hex, as x-amz-content-sha256
// carries it) of a byte range of a file, read in small chunks so that a large file never
// sits in memory. length -1 reads to the end. Without withSha256 the SHA-256 is left empty
// (a body sent as UNSIGNED-PAYLOAD needs only the MD5, and hashing twice costs a third more).
struct FileDigests {
    std::string md5Base64;
    std::string sha256Hex;
    int64_t length = 0;
};
struct FileDigestsResult {
    std::optional<FileDigests> digests;
    std::optional<Error> error;
};
FileDigestsResult ofFile(const std::filesystem::path& path, int64_t offset = 0, int64_t length = -1,
                         bool withSha256 = true);
}  // namespace Digest

namespace SigV4 {

inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encoding of SigV4: everything but A-Z a-z 0-9 - . _ ~ becomes %XX (upper case);
// with keepSlash a "/" stays as it is (an S3 key's segments).
std::string uriEncode(std::string_view text, bool keepSlash);

struct Request {
    std::string method;
    std::string canonicalURI;  // encoded as it is sent ("/bucket/a%20b.mp4")
    // Query parameters, not yet encoded; a parameter without value has an empty one.
    std::vector<std::pair<std::string, std::string>> query;
    // Every header to sign (host included); names in any case, values as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payloadHash;  // hex SHA-256 of the body, or kUnsignedPayload
};

struct Signing {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string region;
    std::string service;
    std::string amzDate;  // "20130524T000000Z"
};

// "k=v&k=v", names and values encoded, sorted by name then value.
std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
std::string canonicalRequest(const Request& request);
// "host;x-amz-date" and the like.
std::string signedHeaders(const Request& request);
std::string credentialScope(const Signing& signing);
std::string stringToSign(const Request& request, const Signing& signing);
std::string signature(const Request& request, const Signing& signing);
// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."
std::string authorization(const Request& request, const Signing& signing);

// "yyyyMMddTHHmmssZ" of a time in seconds since the epoch (UTC).
std::string amzDate(int64_t unixSeconds);

}  // namespace SigV4
}  // namespace korvel
