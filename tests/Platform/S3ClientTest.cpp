// The S3 client: its naming and addressing rules, and uploads against the fake S3 (digests,
// error values, redirects, faults, multipart) and against moto (signatures and tokens
// checked by a real S3 implementation).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>

#include <openssl/evp.h>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Platform/S3Client.h"
#include "Platform/SigV4.h"
#include "support/FakeS3.h"
#include "support/HostileTlsPeer.h"
#include "support/MotoServer.h"
#include "support/TestCertificates.h"
#include "support/XdgSandbox.h"

using namespace korvel;

namespace {

// The seed is fixed, so the same size and seed give the same bytes on each run and a failed
// comparison can be repeated. The conversion keeps the low 8 bits of each draw.
std::string randomBytes(size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// Keeps content on disk for as long as the object lives. The process id separates test programs
// running at once and the counter separates files within one, so two objects alive together get
// different paths. The counter is a plain int: create these from one thread.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::string& content) {
        path = std::filesystem::temp_directory_path() /
               ("korvel-s3-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".bin");
        // The stream is a temporary that closes at the end of this statement, so the content has
        // been written out before fileRequest() reads the file for its digests.
        std::ofstream(path, std::ios::binary) << content;
    }
    ~TempFile() { std::filesystem::remove(path); }
    static int& counter() {
        static int c = 0;
        return c;
    }
};

// The parsed endpoint is dereferenced unchecked, so the URL has to be one that S3Endpoint::parse()
// accepts: https, with no user part and no path beyond a slash. The authority is a parameter so
// that a case can name a foreign one and expect the connection to fail.
S3ClientConfig configFor(const std::string& endpointURL, const std::filesystem::path& ca) {
    S3ClientConfig c;
    c.endpoint = *S3Endpoint::parse(endpointURL);
    c.caFile = ca;
    return c;
}

// Takes the length and both digests from the file before the upload, so the file must not change
// until the upload has ended. Cases also read the expected header values back from the returned
// request.
S3PutObjectRequest fileRequest(const TempFile& file, const std::string& key,
                               const std::string& bucket = "korvel-test") {
    auto d = Digest::ofFile(file.path);
    S3PutObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    r.contentType = "video/mp4";
    r.cannedAcl = "public-read";
    r.file = file.path;
    r.contentLength = d.digests->length;
    r.contentMD5 = d.digests->md5Base64;
    r.sha256 = d.digests->sha256Hex;
    return r;
}

// Leaves the length and both digests unset, in contrast to fileRequest(); a case that needs a
// particular digest sets it afterwards. The bytes sit behind a shared pointer, so copies of the
// request share one body.
S3PutObjectRequest dataRequest(std::string bytes, const std::string& key, const std::string& bucket = "korvel-test") {
    S3PutObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    r.cannedAcl = "public-read";
    r.data = std::make_shared<const std::string>(std::move(bytes));
    return r;
}

// An MD5 has 16 bytes, which base64 writes as 24 characters ending in two pad signs.
// EVP_DecodeBlock turns each 4 characters into 3 bytes and counts the padding too, so it writes 18
// bytes: the buffer must hold them all, and only the first 16 are the digest.
std::string hexMd5(const std::string& bytes) {
    std::string b64 = Digest::md5Base64(bytes);
    unsigned char out[18];
    EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    return Digest::hex(out, 16);
}

// Gives each case its own authority, fake server and client. What clients learn about buckets is
// static and would outlive the case, so it is cleared on both sides. The members depend on
// declaration order: s3 is built from ca, and client needs the endpoint of s3 and the file of ca.
class FakeS3Test : public ::testing::Test {
protected:
    void SetUp() override { S3Client::resetBucketMemoryForTesting(); }
    void TearDown() override { S3Client::resetBucketMemoryForTesting(); }
    TestCertificateAuthority ca;
    FakeS3 s3{ca};
    S3Credentials creds{"ASIAEXAMPLE", "secret/key+x", "session-token-value"};
    S3Client client{creds, configFor(s3.endpointURL(), ca.caFile())};
};

}  // namespace

// Valid names have 3 to 63 characters, with the edges at "ab" and at the rows marked 63 and 64. A
// valid name may still need path style: my.bucket would put two labels in front of the AWS host,
// and a wildcard certificate covers only one. An IP address cannot take a bucket label in front,
// so ip expects path style for every row.
TEST(S3Naming, BucketNamesAndAddressing) {
    struct Case {
        const char* bucket;
        bool valid;
        bool pathStyleOnAws;
    } cases[] = {
        {"korvel-uploads", true, false},
        {"abc", true, false},
        {"ab", false, true},
        {"my.bucket", true, true},
        {"UpperCase", false, true},
        {"-start", false, true},
        {"end-", false, true},
        {"a..b", false, true},
        {"192.168.1.1", false, true},
        {"under_score", false, true},
        {"evil.com/x", false, true},
        {"a-.b", false, true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, false},   // 63
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, true},  // 64
    };
    S3Endpoint aws{"s3.amazonaws.com", 0}, ip{"127.0.0.1", 9000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        EXPECT_EQ(isValidBucketName(c.bucket), c.valid);
        EXPECT_EQ(usesPathStyle(aws, c.bucket), c.pathStyleOnAws);
        EXPECT_TRUE(usesPathStyle(ip, c.bucket));
    }
}

// The host is lower-cased and the default port 443 dropped, while 9443 stays in the authority.
// forRegion() rewrites the Amazon hosts, so s3.us-west-2 becomes s3.eu-west-1, but leaves other
// hosts as they are. The last column is the bare host, without a port and without brackets around
// ::1.
TEST(S3Naming, EndpointsAndRegions) {
    struct Case {
        const char* url;
        bool valid;
        const char* authority;
        const char* region;
        const char* euHost;  // forRegion("eu-west-1")
    } cases[] = {
        {"https://s3.amazonaws.com", true, "s3.amazonaws.com", "us-east-1", "s3.eu-west-1.amazonaws.com"},
        {"https://s3.us-west-2.amazonaws.com/", true, "s3.us-west-2.amazonaws.com", "us-west-2",
         "s3.eu-west-1.amazonaws.com"},
        {"https://127.0.0.1:9443", true, "127.0.0.1:9443", "us-east-1", "127.0.0.1"},
        {"https://[::1]:9443", true, "[::1]:9443", "us-east-1", "::1"},
        {"https://Storage.Example:443", true, "storage.example", "us-east-1", "storage.example"},
        {"http://s3.amazonaws.com", false, "", "", ""},
        {"https://host/path", false, "", "", ""},
        {"https://user@host", false, "", "", ""},
        {"https://host:0", false, "", "", ""},
        {"https://host:99999", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto e = S3Endpoint::parse(c.url);
        ASSERT_EQ(e.has_value(), c.valid);
        if (!e) continue;
        EXPECT_EQ(e->authority(), c.authority);
        EXPECT_EQ(e->defaultRegion(), c.region);
        EXPECT_EQ(e->forRegion("eu-west-1").host, c.euHost);
    }
}

// Escaped characters come back decoded. An absent element gives nullopt and not an empty string,
// so a caller can tell a missing Region from an empty one.
TEST(S3Naming, ErrorBodyFields) {
    std::string xml = "<Error><Code>AccessDenied</Code><Message>a &amp; b &lt;c&gt;</Message>"
                      "<RequestId>R1</RequestId></Error>";
    EXPECT_EQ(xmlElement(xml, "Code"), "AccessDenied");
    EXPECT_EQ(xmlElement(xml, "Message"), "a & b <c>");
    EXPECT_EQ(xmlElement(xml, "Region"), std::nullopt);
}

// One PUT of a little over 3 MiB, checked from three sides: the outcome, the stored object and the
// raw request. The blank travels as %20 while the dot segment and the slashes stay, because the
// signature covers the path and a rewritten path would no longer match it.
TEST_F(FakeS3Test, FileUploadArrivesWithDigestsAclAndTheExactPath) {
    std::string bytes = randomBytes(3 * 1024 * 1024 + 17);
    TempFile file(bytes);
    // A key whose dot segment and blank must reach S3 as signed, not folded by curl.
    auto request = fileRequest(file, "clips/./game 1.mp4");
    // putObject() returns when the transfer is over, so the reports can be read right after it;
    // the last one must equal the full body size.
    std::vector<int64_t> sent;
    auto outcome = client.putObject(request, [&](int64_t s, int64_t) { sent.push_back(s); });
    ASSERT_TRUE(outcome.ok()) << outcome.error->text();
    EXPECT_EQ(outcome.etag, hexMd5(bytes));
    auto stored = s3.object("korvel-test", "clips/./game 1.mp4");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, bytes);
    EXPECT_EQ(stored->acl, "public-read");
    EXPECT_EQ(stored->contentType, "video/mp4");
    auto r = s3.requests().back();
    EXPECT_EQ(r.target, "/korvel-test/clips/./game%201.mp4");
    EXPECT_EQ(r.header("x-amz-security-token"), "session-token-value");
    EXPECT_EQ(r.header("x-amz-content-sha256"), request.sha256);
    EXPECT_EQ(r.header("content-md5"), request.contentMD5);
    EXPECT_EQ(r.signedRegion(), "us-east-1");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), int64_t(bytes.size()));
}

// The same source port on all three requests means the same TCP connection. Each client is
// destroyed at the end of its pass, so the connection has to be kept outside the client.
TEST_F(FakeS3Test, UploadsOfSeparateClientsReuseOneKeptConnection) {
    // Each upload of a publish makes a client of its own; they still share connections.
    for (int i = 0; i < 3; ++i) {
        S3Client perFile(creds, configFor(s3.endpointURL(), ca.caFile()));
        auto outcome = perFile.putObject(dataRequest("clip " + std::to_string(i), "k" + std::to_string(i)));
        ASSERT_TRUE(outcome.ok()) << outcome.error->text();
    }
    auto requests = s3.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.remotePort, requests.front().remotePort) << r.target;
}

// Each fault answers one upload. The 302 names no region, so it is reported like the other
// refusals and not followed.
TEST_F(FakeS3Test, RefusalsCarryStatusCodeMessageAndRequestIdOnly) {
    struct Case {
        FakeS3::Fault fault;
        long status;
        const char* code;
    } cases[] = {
        {FakeS3::Fault::error(403, "AccessDenied", "Access Denied"), 403, "AccessDenied"},
        {FakeS3::Fault::error(500, "InternalError", "We encountered an internal error."), 500, "InternalError"},
        {FakeS3::Fault::error(503, "SlowDown", "Please reduce your request rate."), 503, "SlowDown"},
        {FakeS3::Fault::error(302, "Found", "Moved."), 302, "Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        s3.addFault(c.fault);
        auto outcome = client.putObject(dataRequest("hello", "k.jpg"));
        ASSERT_FALSE(outcome.ok());
        const Error& e = *outcome.error;
        EXPECT_EQ(e.domain, S3ClientError::Domain);
        EXPECT_EQ(e.code, S3ClientError::ServiceError);
        EXPECT_EQ(e.userInfo[S3ErrorKey::Status].intOr(), c.status);
        EXPECT_EQ(e.userInfo[S3ErrorKey::Code].stringOr(), c.code);
        EXPECT_EQ(e.userInfo[S3ErrorKey::Message].stringOr(), c.fault.message);
        EXPECT_FALSE(e.userInfo[S3ErrorKey::RequestId].stringOr().empty());
        // Exactly the four entries read above: a field added to userInfo fails here until this
        // count is changed with it.
        EXPECT_EQ(e.userInfo.size(), 4u);
        EXPECT_EQ(e.text().find("session-token-value"), std::string::npos);
    }
}

// The caller's digest is sent as given and belongs to other bytes, so the MD5 of the received body
// disagrees with it. The refused body must not be stored.
TEST_F(FakeS3Test, AMismatchedContentMD5IsRefusedWithBadDigest) {
    auto request = dataRequest("the real bytes", "k.jpg");
    request.contentMD5 = Digest::md5Base64("other bytes");
    auto outcome = client.putObject(request);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->userInfo[S3ErrorKey::Code].stringOr(), "BadDigest");
    EXPECT_FALSE(s3.object("korvel-test", "k.jpg"));
}

// The stall limit of 1 s lies far below the 20 s stall, so it is the client that ends the upload
// and not the peer. Code 0 in the table accepts any code of the domain.
TEST_F(FakeS3Test, BrokenTransfersFail) {
    S3ClientConfig config = configFor(s3.endpointURL(), ca.caFile());
    config.stallTimeout = std::chrono::seconds(1);
    S3Client quick(creds, config);
    struct Case {
        const char* name;
        FakeS3::Fault fault;
        long code;
    } cases[] = {
        {"cut mid-body", FakeS3::Fault::cutBody(), 0},
        {"stall", FakeS3::Fault::stallFor(std::chrono::seconds(20)), S3ClientError::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s3.addFault(c.fault);
        auto outcome = quick.putObject(dataRequest(randomBytes(2 * 1024 * 1024), "big.mp4"));
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error->domain, S3ClientError::Domain);
        if (c.code) { EXPECT_EQ(outcome.error->code, c.code); }
        EXPECT_FALSE(s3.object("korvel-test", "big.mp4"));
    }
    // This second authority did not issue the fake's certificate, so verification fails during the
    // TLS handshake, before a request can go out.
    TestCertificateAuthority stranger;
    S3Client untrusting(creds, configFor(s3.endpointURL(), stranger.caFile()));
    auto outcome = untrusting.putObject(dataRequest("x", "k"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->code, S3ClientError::SecureConnectionFailed);
}

TEST(S3Deadline, ADrippedReplyEndsAtTheDeadlineOfItsSize) {
    // 200, then one byte every 0.25 s: the stall limit never fires.
    TestCertificateAuthority ca;
    HostileTlsPeer::Behaviour b;
    b.head = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 200\r\n\r\n";
    b.body = std::string(200, ' ');
    // At four bytes a second the 200-byte body would take about 50 s. Each byte counts as
    // activity, so only a limit on the whole exchange can end it; the allowance of 1 s below keeps
    // that limit short for a three-byte upload.
    b.byteInterval = std::chrono::milliseconds(250);
    HostileTlsPeer peer(ca, b);
    S3ClientConfig config = configFor("https://" + peer.host(), ca.caFile());
    config.deadlineAllowance = std::chrono::seconds(1);
    S3Client client({"ASIAEXAMPLE", "secret", "token"}, config);
    auto outcome = client.putObject(dataRequest("abc", "drip.mp4"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->code, S3ClientError::TimedOut) << outcome.error->description;
    // The stall limit reports the same TimedOut code, so the text is what shows that the deadline
    // ended the upload.
    EXPECT_NE(outcome.error->description.find("did not finish within"), std::string::npos)
        << outcome.error->description;
}

// The first upload makes two requests: one signed for us-east-1, answered with the redirect, and
// one signed again for eu-west-1. The second upload goes straight to eu-west-1, which makes three
// in all.
TEST_F(FakeS3Test, RegionRedirectIsSignedAgainOnceAndRemembered) {
    s3.addFault(FakeS3::Fault::permanentRedirect("eu-west-1"));
    ASSERT_TRUE(client.putObject(dataRequest("a", "one.jpg")).ok());
    ASSERT_TRUE(client.putObject(dataRequest("b", "two.jpg")).ok());
    auto r = s3.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].signedRegion(), "us-east-1");
    EXPECT_EQ(r[1].signedRegion(), "eu-west-1");
    EXPECT_EQ(r[2].signedRegion(), "eu-west-1");

    // A redirect that keeps coming is not followed a second time.
    s3.setBucketFault("other-bucket", FakeS3::Fault::permanentRedirect("ap-south-1"));
    auto outcome = client.putObject(dataRequest("c", "k", "other-bucket"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error->userInfo[S3ErrorKey::Status].intOr(), 301);
    // Two more than the first three: the original request and one retry. A bucket fault stays in
    // force, unlike one from addFault(), which a single request uses up, so the retry is refused
    // as well and the 301 reaches the caller.
    EXPECT_EQ(s3.requests().size(), 5u);

    // AuthorizationHeaderMalformed names the region in its body.
    auto malformed = FakeS3::Fault::error(400, "AuthorizationHeaderMalformed", "wrong region");
    malformed.region = "us-west-2";
    s3.addFault(malformed);
    ASSERT_TRUE(client.putObject(dataRequest("d", "k", "third-bucket")).ok());
    EXPECT_EQ(s3.requests().back().signedRegion(), "us-west-2");
}

TEST_F(FakeS3Test, OnlyAPlainRegionNameFromARefusalIsFollowed) {
    // The region becomes part of the next signed request's host: anything but lower-case
    // letters, digits and hyphens could point that request, token and body, elsewhere.
    struct Case {
        std::string region;
        bool followed;
    } cases[] = {
        {"eu-west-1", true},  {"x.evil.example?", false}, {"EU-WEST-1", false}, {"", false},
        {"eu.west-1", false}, {"eu-west-1/x", false},     {"x@evil", false},    {"evil:443", false},
        {"eu west 1", false}, {"eu-west-1#", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (bool inBody : {false, true}) {
            SCOPED_TRACE(c.region + (inBody ? " (in the body)" : " (in the header)"));
            // Each pass gets a bucket of its own, since a region remembered for one bucket would
            // change how the next pass signs its first request.
            std::string bucket = "region-case-" + std::to_string(n++);
            FakeS3::Fault fault = FakeS3::Fault::permanentRedirect(c.region);
            if (inBody) {
                fault = FakeS3::Fault::error(400, "AuthorizationHeaderMalformed", "wrong region");
                fault.region = c.region;
            }
            s3.setBucketFault(bucket, fault);
            size_t before = s3.requests().size();
            auto outcome = client.putObject(dataRequest("x", "k", bucket));
            auto r = s3.requests();
            if (c.followed) {
                // The bucket fault answers the retry too, so the outcome is not checked here. What
                // counts is that a second request went out, signed for the region named in the
                // refusal.
                ASSERT_EQ(r.size(), before + 2);
                EXPECT_EQ(r.back().signedRegion(), c.region);
            } else {
                ASSERT_FALSE(outcome.ok());
                EXPECT_EQ(outcome.error->userInfo[S3ErrorKey::Status].intOr(), inBody ? 400 : 301);
                EXPECT_EQ(r.size(), before + 1) << "no request is signed for a refused region";
            }
        }
    }
}

// Both corrections happen within the same putObject() call. The first upload sends the ACL, is
// refused and repeats without it; the second leaves it out from the start, so there are three
// requests and not four.
TEST_F(FakeS3Test, AclRefusalAndClockSkewAreCorrectedOnce) {
    s3.addFault(FakeS3::Fault::error(400, "AccessControlListNotSupported", "The bucket does not allow ACLs"));
    ASSERT_TRUE(client.putObject(dataRequest("a", "one.jpg")).ok());
    ASSERT_TRUE(client.putObject(dataRequest("b", "two.jpg")).ok());
    auto r = s3.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].header("x-amz-acl"), "public-read");
    EXPECT_FALSE(r[1].header("x-amz-acl"));
    EXPECT_FALSE(r[2].header("x-amz-acl"));

    auto skewed = FakeS3::Fault::error(403, "RequestTimeTooSkewed", "The difference is too large.");
    // Two hours ahead is 7200 s, written below in the GMT form of an HTTP Date header. The client
    // takes its offset from that header and signs again; the tolerance of 5 s covers the time
    // between this call and the reply.
    time_t ahead = time(nullptr) + 7200;
    struct tm tm {};
    gmtime_r(&ahead, &tm);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    skewed.headers["Date"] = date;
    s3.addFault(skewed);
    ASSERT_TRUE(client.putObject(dataRequest("c", "three.jpg")).ok());
    EXPECT_NEAR(double(S3Client::clockOffsetForTesting().count()), 7200.0, 5.0);
    auto last = s3.requests().back();
    // The first 13 characters run to the minute: eight for the day, the T, two for the hour and
    // two for the minute. The seconds are left out because signing happens a little after ahead
    // was computed.
    EXPECT_EQ(last.header("x-amz-date")->substr(0, 13), SigV4::amzDate(ahead).substr(0, 13));
}

// The limit is inclusive: a body of exactly kPartSize still goes as one PUT. One byte more needs a
// second part holding that byte, so initiate, two parts and complete make 4 requests.
TEST_F(FakeS3Test, OnlyABodyLargerThanOnePartGoesAsMultipart) {
    struct Case {
        int64_t size;
        size_t requests;  // a single PUT, or initiate + parts + complete
    } cases[] = {
        {S3Client::kPartSize - 1, 1},
        {S3Client::kPartSize, 1},
        {S3Client::kPartSize + 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const size_t before = s3.requests().size();
        std::string bytes = randomBytes(size_t(c.size));
        const std::string key = "speed/" + std::to_string(c.size) + ".bin";
        auto outcome = client.upload(dataRequest(bytes, key));
        ASSERT_TRUE(outcome.ok()) << outcome.error->text();
        auto r = s3.requests();
        ASSERT_EQ(r.size() - before, c.requests);
        // The first new request shows the path taken: PUT for a single upload, POST for the
        // initiate of a multipart one.
        EXPECT_EQ(r[before].method, c.requests == 1 ? "PUT" : "POST");
        EXPECT_EQ(s3.object("korvel-test", key)->body, bytes);
    }
}

TEST_F(FakeS3Test, MultipartSendsPartsWithOwnDigestsAndAbortsOnFailure) {
    // These 11 MiB must make three parts, while the 10 MiB of the moto case must make two. Both
    // counts hold only while kPartSize is at least 5 MiB and below 5.5 MiB.
    std::string bytes = randomBytes(11 * 1024 * 1024);
    auto request = dataRequest(bytes, "speed/test.bin");
    auto outcome = client.upload(request);
    ASSERT_TRUE(outcome.ok()) << outcome.error->text();
    EXPECT_EQ(s3.object("korvel-test", "speed/test.bin")->body, bytes);
    auto r = s3.requests();
    ASSERT_EQ(r.size(), 5u);  // initiate, three parts, complete
    EXPECT_FALSE(r[0].header("content-md5"));
    EXPECT_EQ(r[0].header("x-amz-acl"), "public-read");
    for (int i = 1; i <= 3; ++i) {
        // Request 0 is the initiate, so request i carries part i, which starts at (i - 1) *
        // kPartSize. The last part is shorter; substr() stops at the end of the body, so it needs
        // no special case.
        size_t offset = size_t(i - 1) * size_t(S3Client::kPartSize);
        EXPECT_EQ(r[i].header("content-md5"),
                  Digest::md5Base64(std::string_view(bytes).substr(offset, S3Client::kPartSize)));
    }
    EXPECT_FALSE(r[4].header("content-md5"));

    // A failed part, and a complete answered 200 with an error body: aborted, nothing left.
    struct Case {
        const char* name;
        std::vector<FakeS3::Fault> faults;
    } cases[] = {
        {"part fails", {FakeS3::Fault::none(), FakeS3::Fault::none(), FakeS3::Fault::error(500, "InternalError")}},
        {"complete says error",
         {FakeS3::Fault::none(), FakeS3::Fault::none(), FakeS3::Fault::none(), FakeS3::Fault::none(),
          FakeS3::Fault::error(200, "InternalError")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are used up in request order, and none() lets one request through. In the first
        // case the initiate and part 1 pass and part 2 fails. In the second the initiate and all
        // three parts pass, so the fifth fault meets the complete.
        for (const auto& f : c.faults) s3.addFault(f);
        auto failed = client.upload(dataRequest(bytes, "speed/failed.bin"));
        ASSERT_FALSE(failed.ok());
        // The error handed back is the one that stopped the upload, although the abort, a DELETE,
        // was sent after it.
        EXPECT_EQ(failed.error->userInfo[S3ErrorKey::Code].stringOr(), "InternalError");
        EXPECT_EQ(s3.multipartUploadsInProgress(), 0u);
        EXPECT_EQ(s3.requests().back().method, "DELETE");
        EXPECT_FALSE(s3.object("korvel-test", "speed/failed.bin"));
    }
}

// The caller sees the failed part's error in every case; the abort only decides whether the upload
// stays open on the server. ExpiredToken earns one renewal and one more abort. A second
// ExpiredToken, a different refusal or a missing renewal callback ends the attempts.
TEST_F(FakeS3Test, AnAbortRefusedForAnExpiredTokenIsSentOnceMoreWithFreshCredentials) {
    struct Case {
        const char* name;
        bool renews;  // the caller can hand out fresh credentials
        std::vector<FakeS3::Fault> abortFaults;
        size_t aborts;
        size_t leftOpen;
    } cases[] = {
        {"renewed", true, {FakeS3::Fault::error(400, "ExpiredToken")}, 2, 0},
        {"renewed token expired again",
         true,
         {FakeS3::Fault::error(400, "ExpiredToken"), FakeS3::Fault::error(400, "ExpiredToken")},
         2,
         1},
        {"no renewal", false, {FakeS3::Fault::error(400, "ExpiredToken")}, 1, 1},
        {"other refusal", true, {FakeS3::Fault::error(403, "AccessDenied")}, 1, 1},
    };
    // 6 MiB is more than one part, so upload() takes the multipart path and has something to
    // abort.
    std::string bytes = randomBytes(6 * 1024 * 1024);
    size_t open = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the client, whose renewal callback holds a reference to it: the counter
        // has to outlive the client, and it starts at 0 for each case.
        int renewals = 0;
        S3ClientConfig config = configFor(s3.endpointURL(), ca.caFile());
        if (c.renews)
            config.renewCredentials = [&renewals]() -> std::optional<S3Credentials> {
                ++renewals;
                return S3Credentials{"ASIAFRESH", "fresh-secret", "fresh-token"};
            };
        S3Client expiring(creds, config);
        // The initiate goes through, the first part fails, then the abort meets the faults.
        s3.addFault(FakeS3::Fault::none());
        s3.addFault(FakeS3::Fault::error(500, "InternalError"));
        for (const auto& f : c.abortFaults) s3.addFault(f);
        const size_t before = s3.requests().size();
        auto failed = expiring.upload(dataRequest(bytes, "speed/expired.bin"));
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error->userInfo[S3ErrorKey::Code].stringOr(), "InternalError");
        auto r = s3.requests();
        std::vector<FakeS3::Request> aborts;
        // The server keeps the requests of earlier cases, so the search starts at the count taken
        // before this upload.
        for (size_t i = before; i < r.size(); ++i)
            if (r[i].method == "DELETE") aborts.push_back(r[i]);
        ASSERT_EQ(aborts.size(), c.aborts);
        if (c.aborts == 2) {
            EXPECT_EQ(renewals, 1);
            EXPECT_NE(aborts[1].header("authorization").value_or("").find("Credential=ASIAFRESH/"), std::string::npos);
            EXPECT_EQ(aborts[1].header("x-amz-security-token"), "fresh-token");
        } else {
            EXPECT_EQ(renewals, 0);
        }
        // One server lives through all four cases, so the uploads left open add up: 0, 1, 2 and
        // then 3.
        open += c.leftOpen;
        EXPECT_EQ(s3.multipartUploadsInProgress(), open);
    }
}

TEST_F(FakeS3Test, RequestsThatCannotBeRightAreRefusedBeforeSending) {
    TempFile file("x");
    // The file holds one byte and only the stated length is raised, to one above the limit. The
    // check therefore has to rest on contentLength, and no file of 5 GiB is needed.
    auto huge = fileRequest(file, "huge.mp4");
    huge.contentLength = S3Client::kMaxSinglePut + 1;
    auto control = dataRequest("x", "k");
    // A line break inside a header value would end that header and begin another, here a second
    // x-amz-acl, so the request has to be refused and not sent.
    control.contentType = "video/mp4\r\nx-amz-acl: private";
    struct Case {
        const char* name;
        S3PutObjectRequest request;
    } cases[] = {
        {"empty key", dataRequest("x", "")},
        {"bad bucket", dataRequest("x", "k", "evil.example/../")},
        {"bucket with capitals", dataRequest("x", "k", "Korvel")},
        {"above 5 GiB", huge},
        {"control character", control},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = client.putObject(c.request);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error->code, S3ClientError::InvalidRequest);
    }
    EXPECT_TRUE(s3.requests().empty());
}

// Two dots are refused only as a whole segment: a..b and ... pass, and so does a single dot. The
// length limit counts the bytes of the entire key: k/ with 1,022 letters makes 1,024 and is sent,
// one letter more is refused.
TEST_F(FakeS3Test, KeysWithParentSegmentsOrTooLongAreRefusedBeforeSigning) {
    struct Case {
        std::string key;
        bool sent;
    } cases[] = {
        {"..", false},
        {"../x.mp4", false},
        {"clips/../x.mp4", false},
        {"clips/..", false},
        {"clips//../x.mp4", false},
        {"k/" + std::string(1023, 'a'), false},  // 1,025 bytes
        {"k/" + std::string(1022, 'a'), true},   // 1,024 bytes
        {"clips/a..b/x.mp4", true},
        {"clips/.../x.mp4", true},
        {"clips/./game 1.mp4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 40));
        for (bool multipart : {false, true}) {
            size_t before = s3.requests().size();
            auto request = dataRequest("x", c.key);
            // multipartUpload() is called directly because upload() would send this one-byte body
            // as a single PUT, and the key check would then be seen on one path only.
            auto outcome = multipart ? client.multipartUpload(request) : client.putObject(request);
            if (c.sent) {
                EXPECT_TRUE(outcome.ok()) << outcome.error->text();
                EXPECT_TRUE(s3.object("korvel-test", c.key));
            } else {
                ASSERT_FALSE(outcome.ok());
                EXPECT_EQ(outcome.error->code, S3ClientError::InvalidRequest);
                EXPECT_NE(outcome.error->text().find("storage key"), std::string::npos) << outcome.error->text();
                EXPECT_EQ(s3.requests().size(), before);
            }
        }
    }
}

TEST_F(FakeS3Test, StartedTransferReportsOnTheMainQueueAndCancelSilencesIt) {
    // Callbacks arrive on the main queue, which the RunLoop calls below serve from this thread, so
    // this thread has to count as the main one before a transfer starts.
    setMainThreadToCurrent();
    std::vector<std::pair<int64_t, bool>> progress;
    std::optional<S3Outcome> completed;
    std::optional<Error> failed;
    // The callbacks write to the locals above by reference and serve both transfers, so neither
    // transfer may still deliver anything once the test returns.
    S3Client::Callbacks cb;
    cb.progress = [&](int64_t sent, int64_t) { progress.emplace_back(sent, isMainThread()); };
    cb.completed = [&](const S3Outcome& o) { completed = o; };
    cb.failed = [&](const Error& e) { failed = e; };
    auto transfer = client.startPutObject(dataRequest(randomBytes(4 * 1024 * 1024), "async.mp4"), cb);
    // Waits for either result, so a failed upload shows at the next check instead of prolonging
    // the wait.
    ASSERT_TRUE(RunLoop::runUntil([&] { return completed || failed; }));
    ASSERT_TRUE(completed);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, 4 * 1024 * 1024);
    for (const auto& p : progress) EXPECT_TRUE(p.second);

    // Cancelled while the peer stalls: the transfer thread ends, nothing is delivered.
    s3.addFault(FakeS3::Fault::stallFor(std::chrono::seconds(20)));
    completed.reset();
    progress.clear();
    auto stalled = client.startPutObject(dataRequest("abc", "stalled.mp4"), cb);
    // Once the fake has recorded the second request, the transfer is under way, so the cancel does
    // not merely stop one that has yet to start.
    ASSERT_TRUE(RunLoop::runUntil([&] { return s3.requests().size() == 2; }));
    stalled->cancel();
    ASSERT_TRUE(RunLoop::runUntil([&] { return !stalled->isRunning(); }));
    // A callback posted before the thread ended could still be waiting in the queue. Only after
    // the queue is drained do the empty results show that nothing is delivered.
    RunLoop::runUntilIdle();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(failed);
}

// ---- moto ----

class MotoS3Test : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp() and keeps the test body from running, so the cases can use
    // moto without a null check. The bucket prepared here is the default one of fileRequest() and
    // dataRequest(), and the credentials that come back are those good() hands out.
    void SetUp() override {
        if (!MotoServer::installed()) GTEST_SKIP() << "moto_server is not installed (scripts/setup says how)";
        S3Client::resetBucketMemoryForTesting();
        moto = std::make_unique<MotoServer>(ca);
        temporary = moto->prepare("korvel-test");
    }
    S3Client clientWith(S3Credentials c) { return S3Client(std::move(c), configFor(moto->endpointURL(), ca.caFile())); }
    S3Credentials good() const { return {temporary.accessKey, temporary.secretKey, temporary.sessionToken}; }
    // Declared ahead of moto, which is built from it and is destroyed before it.
    TestCertificateAuthority ca;
    std::unique_ptr<MotoServer> moto;
    MotoServer::Credentials temporary;
};

TEST_F(MotoS3Test, UploadsReadBackWithSameBytesMd5AndPublicAcl) {
    // AWS gives temporary access keys the prefix ASIA; such a key has to be sent together with its
    // session token.
    EXPECT_EQ(temporary.accessKey.substr(0, 4), "ASIA");
    std::string bytes = randomBytes(600 * 1024, 3);
    TempFile file(bytes);
    auto outcome = clientWith(good()).putObject(fileRequest(file, "team 1/clip 1.mp4"));
    ASSERT_TRUE(outcome.ok()) << outcome.error->text();
    auto stored = moto->object("korvel-test", "team 1/clip 1.mp4");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, int64_t(bytes.size()));
    EXPECT_EQ(stored->md5, hexMd5(bytes));
    EXPECT_EQ(stored->etag, hexMd5(bytes));
    EXPECT_TRUE(stored->publicRead);

    std::string big = randomBytes(10 * 1024 * 1024, 4);
    auto multipart = clientWith(good()).upload(dataRequest(big, "speed/10.bin"));
    ASSERT_TRUE(multipart.ok()) << multipart.error->text();
    auto readBack = moto->object("korvel-test", "speed/10.bin");
    ASSERT_TRUE(readBack);
    // The ETag of a multipart object is a digest over the part digests, followed by the number of
    // parts, and not the MD5 of the body. So the content is compared through md5, and the ETag is
    // searched only for its suffix.
    EXPECT_EQ(readBack->md5, hexMd5(big));
    EXPECT_NE(readBack->etag.find("-2"), std::string::npos);  // two parts
    EXPECT_TRUE(readBack->publicRead);
}

// Each case spoils one credential value and leaves the other two valid, so the code shows which
// check refused the request. The nullopt row has no token at all, which is answered differently
// from a wrong one. The codes are compared exactly, while the status only has to be 400 or higher.
TEST_F(MotoS3Test, WrongSecretOrTokenIsRefused) {
    struct Case {
        const char* name;
        S3Credentials creds;
        const char* code;
    } cases[] = {
        {"wrong secret", {temporary.accessKey, "not-the-secret", temporary.sessionToken}, "SignatureDoesNotMatch"},
        {"wrong token", {temporary.accessKey, temporary.secretKey, std::string("FQoGZXIvYXdzEBogus")}, "InvalidToken"},
        {"no token", {temporary.accessKey, temporary.secretKey, std::nullopt}, "InvalidAccessKeyId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = clientWith(c.creds).putObject(dataRequest("x", "refused.jpg"));
        ASSERT_FALSE(outcome.ok());
        EXPECT_GE(outcome.error->userInfo[S3ErrorKey::Status].intOr(), 400);
        EXPECT_EQ(outcome.error->userInfo[S3ErrorKey::Code].stringOr(), c.code);
    }
    EXPECT_FALSE(moto->object("korvel-test", "refused.jpg"));
}
