// The signer against AWS's published Signature Version 4 examples: the test-suite
// requests ("get-vanilla" and its family, service "service") and the S3 examples of the
// S3 API reference (bucket "examplebucket", 24 May 2013).
#include <gtest/gtest.h>

#include "Platform/SigV4.h"

using namespace korvel;

namespace {

struct Example {
    const char* name;
    SigV4::Request request;
    SigV4::Signing signing;
    const char* signature;
};

const char* kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const char* kS3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SigV4::Signing suite() { return {"AKIDEXAMPLE", kSuiteSecret, "us-east-1", "service", "20150830T123600Z"}; }
SigV4::Signing s3() { return {"AKIAIOSFODNN7EXAMPLE", kS3Secret, "us-east-1", "s3", "20130524T000000Z"}; }

SigV4::Request suiteRequest(const char* method, std::vector<std::pair<std::string, std::string>> query = {}) {
    return {method,
            "/",
            std::move(query),
            {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
            kEmptyHash};
}

}  // namespace

TEST(SigV4, PublishedExamples) {
    const Example examples[] = {
        {"get-vanilla", suiteRequest("GET"), suite(),
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"post-vanilla", suiteRequest("POST"), suite(),
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"get-vanilla-query-order-key-case", suiteRequest("GET", {{"Param2", "value2"}, {"Param1", "value1"}}), suite(),
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-empty-query-key", suiteRequest("GET", {{"Param1", "value1"}}), suite(),
         "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        {"s3-get-object",
         {"GET",
          "/test.txt",
          {},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"Range", "bytes=0-9"},
           {"x-amz-content-sha256", kEmptyHash},
           {"x-amz-date", "20130524T000000Z"}},
          kEmptyHash},
         s3(),
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"s3-put-object",
         {"PUT",
          "/" + SigV4::uriEncode("test$file.text", true),
          {},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"x-amz-date", "20130524T000000Z"},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
           {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
          "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
         s3(),
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"s3-get-bucket-lifecycle",
         {"GET",
          "/",
          {{"lifecycle", ""}},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"x-amz-date", "20130524T000000Z"},
           {"x-amz-content-sha256", kEmptyHash}},
          kEmptyHash},
         s3(),
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"s3-list-objects",
         {"GET",
          "/",
          {{"max-keys", "2"}, {"prefix", "J"}},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"x-amz-date", "20130524T000000Z"},
           {"x-amz-content-sha256", kEmptyHash}},
          kEmptyHash},
         s3(),
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(SigV4::signature(e.request, e.signing), e.signature);
    }
}

TEST(SigV4, AuthorizationNamesScopeAndSortedLowerCaseHeaders) {
    auto request = suiteRequest("GET");
    EXPECT_EQ(
        SigV4::authorization(request, suite()),
        "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
        "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, CanonicalFormsOfPathQueryAndHeaderValues) {
    struct Case {
        const char* text;
        bool keepSlash;
        const char* encoded;
    } cases[] = {
        {"clips/2024 game/a+b.mp4", true, "clips/2024%20game/a%2Bb.mp4"},
        {"a/../b", true, "a/../b"},  // sent as it is, never folded
        {"x/y", false, "x%2Fy"},
        {"~-._AZaz09", true, "~-._AZaz09"},
        {"\xc3\xa9t\xc3\xa9", true, "%C3%A9t%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(SigV4::uriEncode(c.text, c.keepSlash), c.encoded) << c.text;

    EXPECT_EQ(SigV4::canonicalQuery({{"uploadId", "a b"}, {"partNumber", "2"}}), "partNumber=2&uploadId=a%20b");
    SigV4::Request r{"PUT", "/k", {}, {{"X-Amz-Meta", "  a   b  "}, {"Host", "h"}, {"x-amz-meta", "c"}}, kEmptyHash};
    EXPECT_EQ(SigV4::canonicalRequest(r), "PUT\n/k\n\nhost:h\nx-amz-meta:a b,c\n\nhost;x-amz-meta\n" + kEmptyHash);
}

TEST(SigV4, DigestsOfKnownInputs) {
    EXPECT_EQ(Digest::sha256Hex(""), kEmptyHash);
    EXPECT_EQ(Digest::md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(Digest::md5Base64("abc"), "kAFQmDzST7DWlj99KOF/cg==");  // RFC 1321's 900150983cd24fb0...
    EXPECT_EQ(Digest::sha256Hex("Welcome to Amazon S3."),
              "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    EXPECT_EQ(SigV4::amzDate(1369353600), "20130524T000000Z");
}
