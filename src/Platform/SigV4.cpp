// AWS Signature Version 4 and the digests of S3 requests.
#include "Platform/SigV4.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Platform/HeaderText.h"

namespace korvel {
namespace Digest {

// Writes the high half of each byte first, so 0xA5 becomes "a5". The bytes must be unsigned, as a
// negative value would shift to an index outside the digits.
std::string hex(const unsigned char* bytes, size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

namespace {
// Lets a unique_ptr own an OpenSSL digest context, so that the early returns of ofFile free it
// too.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The result holds raw bytes, zero bytes possibly among them, so its size comes from len and not
// from a terminator.
std::string digestRaw(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}
}  // namespace

std::string sha256Hex(std::string_view data) {
    std::string raw = digestRaw(EVP_sha256(), data);
    return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// The result is raw because signature feeds it back in as the next key.
std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string base64(std::string_view raw) {
    // Every started group of three bytes gives four characters, and one more byte takes the NUL
    // that EVP_EncodeBlock writes. A 16-byte MD5 needs 4 * 6 + 1 = 25 bytes here.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
    // n leaves out the NUL, so the MD5 ends up as 24 characters.
    out.resize(size_t(n));
    return out;
}

std::string md5Base64(std::string_view data) { return base64(digestRaw(EVP_md5(), data)); }

// Feeds both digests from one pass over the file. The result carries either digests or an error,
// and a range that ends early counts as an error.
FileDigestsResult ofFile(const std::filesystem::path& path, int64_t offset, int64_t length, bool withSha256) {
    auto fail = [&](const std::string& why) {
        return FileDigestsResult{std::nullopt,
                                 Error("com.korvel.velmoor.Digest", 1, why, Dict{{"path", path.string()}})};
    };
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return fail("The file could not be opened.");
    if (offset > 0 && fseeko(f.get(), off_t(offset), SEEK_SET) != 0) return fail("The file could not be read.");
    MdCtx md5(EVP_MD_CTX_new()), sha(EVP_MD_CTX_new());
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(256 * 1024);
    int64_t total = 0;
    // A negative length reads until the end of the file. A length of 600 KiB is read as 256, 256
    // and 88 KiB, and a length of 0 skips the loop and gives the digests of empty input.
    while (length < 0 || total < length) {
        size_t want = buffer.size();
        if (length >= 0) want = size_t(std::min<int64_t>(int64_t(want), length - total));
        size_t got = std::fread(buffer.data(), 1, want, f.get());
        // fread returns 0 both at the end of the file and on an error, and only ferror tells them
        // apart.
        if (got == 0) {
            if (std::ferror(f.get())) return fail("The file could not be read.");
            break;
        }
        EVP_DigestUpdate(md5.get(), buffer.data(), got);
        if (withSha256) EVP_DigestUpdate(sha.get(), buffer.data(), got);
        total += int64_t(got);
    }
    if (length >= 0 && total != length) return fail("The file is shorter than expected.");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    FileDigests d;
    EVP_DigestFinal_ex(md5.get(), out, &len);
    // Encoded before the SHA-256 is finished, because both digests are written to the same out
    // buffer.
    d.md5Base64 = base64(std::string_view(reinterpret_cast<const char*>(out), len));
    if (withSha256) {
        EVP_DigestFinal_ex(sha.get(), out, &len);
        d.sha256Hex = hex(out, len);
    }
    d.length = total;
    return {d, std::nullopt};
}

}  // namespace Digest

namespace SigV4 {

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The unsigned char keeps the argument of
// isalnum and the digit index in range for bytes above 127.
std::string uriEncode(std::string_view text, bool keepSlash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [k, v] : query) encoded.emplace_back(uriEncode(k, false), uriEncode(v, false));
    // Sorted after encoding, since that can change the order: "a-b" comes before "a/b" as plain
    // text, but "a%2Fb" comes before "a-b".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [k, v] : encoded) {
        if (!out.empty()) out += '&';
        out += k + "=" + v;
    }
    return out;
}

namespace {
using HeaderText::lower;

// Leading and trailing blanks go, inner runs of blanks become one.
std::string trimValue(const std::string& v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered, and only once there is text before it. It is written
            // when the next character arrives, so blanks at either end never reach the output: "
            // a \t b " gives "a b".
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The map sorts the lower-case names and merges repeated ones in the order given: "X-A" with 1 and
// "x-a" with 2 become "x-a" with "1,2".
std::map<std::string, std::string> canonicalHeaderMap(const Request& request) {
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : request.headers) {
        auto& slot = headers[lower(name)];
        if (!slot.empty()) slot += ',';
        slot += trimValue(value);
    }
    return headers;
}
}  // namespace

// Takes its names from the same map as canonicalRequest, so the list matches the header lines in
// both content and order.
std::string signedHeaders(const Request& request) {
    std::string out;
    for (const auto& [name, value] : canonicalHeaderMap(request)) {
        if (!out.empty()) out += ';';
        out += name;
    }
    return out;
}

std::string canonicalRequest(const Request& request) {
    std::string out = request.method + "\n" + request.canonicalURI + "\n" + canonicalQuery(request.query) + "\n";
    for (const auto& [name, value] : canonicalHeaderMap(request)) out += name + ":" + value + "\n";
    // Each header line already ends in a newline, so the one added here makes the blank line that
    // closes the header block.
    out += "\n" + signedHeaders(request) + "\n" + request.payloadHash;
    return out;
}

// The first eight characters of amzDate are the day, "20130524" for "20130524T000000Z".
std::string credentialScope(const Signing& signing) {
    return signing.amzDate.substr(0, 8) + "/" + signing.region + "/" + signing.service + "/aws4_request";
}

std::string stringToSign(const Request& request, const Signing& signing) {
    return "AWS4-HMAC-SHA256\n" + signing.amzDate + "\n" + credentialScope(signing) + "\n" +
           Digest::sha256Hex(canonicalRequest(request));
}

// Derives the signing key in steps, each HMAC being the key of the next: day, region, service,
// then the fixed ending. These must be the values credentialScope names, in that order, or the
// signature won't verify. The keys stay raw bytes, and only the final result becomes hex.
std::string signature(const Request& request, const Signing& signing) {
    std::string key = Digest::hmacSha256("AWS4" + signing.secretAccessKey, signing.amzDate.substr(0, 8));
    key = Digest::hmacSha256(key, signing.region);
    key = Digest::hmacSha256(key, signing.service);
    key = Digest::hmacSha256(key, "aws4_request");
    std::string raw = Digest::hmacSha256(key, stringToSign(request, signing));
    return Digest::hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string authorization(const Request& request, const Signing& signing) {
    return "AWS4-HMAC-SHA256 Credential=" + signing.accessKeyId + "/" + credentialScope(signing) +
           ", SignedHeaders=" + signedHeaders(request) + ", Signature=" + signature(request, signing);
}

// Uses gmtime_r because the trailing Z promises UTC, whatever the local time zone. 0 gives
// "19700101T000000Z".
std::string amzDate(int64_t unixSeconds) {
    time_t t = time_t(unixSeconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace SigV4
}  // namespace korvel
