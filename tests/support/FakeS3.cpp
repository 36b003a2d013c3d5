// The fake S3 on cpp-httplib.
#include "support/FakeS3.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "Platform/SigV4.h"

namespace korvel {

using Digest::md5Base64;
using Digest::sha256Hex;

// Names are stored in lower case by handle(), so a name with capitals finds nothing; a header sent
// twice keeps its last value.
std::optional<std::string> FakeS3::Request::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Takes the text from "Credential=" (11 characters) up to the next comma, or to the end if there
// is none, and returns the third of its slash-separated fields: KEY/DATE/us-east-1/s3/aws4_request
// gives us-east-1. Without the header or the credential the result is empty.
std::string FakeS3::Request::signedRegion() const {
    auto auth = header("authorization").value_or("");
    auto start = auth.find("Credential=");
    if (start == std::string::npos) return {};
    auto scope = auth.substr(start + 11, auth.find(',', start) - start - 11);
    // KEY/DATE/REGION/s3/aws4_request
    size_t a = scope.find('/'), b = scope.find('/', a + 1), c = scope.find('/', b + 1);
    if (c == std::string::npos) return {};
    return scope.substr(b + 1, c - b - 1);
}

// The server and what it remembers. Handlers run on the server's threads while the test calls the
// public methods from its own, so mutex guards the flags, lists and maps declared after it.
struct FakeS3::Impl {
    const TestCertificateAuthority& ca;
    httplib::SSLServer server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    std::vector<Request> requests;
    std::deque<Fault> faults;
    std::map<std::string, Fault> bucketFaults;
    std::map<std::string, Object> objects;  // "bucket/key"
    struct Upload {
        std::string bucket, key, contentType, acl;
        // Sorted by part number whatever the order of arrival, which completion relies on; sending
        // a number again replaces that part.
        std::map<int, std::string> parts;
    };
    std::map<std::string, Upload> uploads;
    int nextId = 1;
    bool keepBodies = true;

    explicit Impl(const TestCertificateAuthority& c)
        : ca(c), server(c.serverCertFile().c_str(), c.serverKeyFile().c_str()) {}

    // The texts go in unescaped, so they must already be fit for XML. An empty region drops the
    // whole Region element. The request id ends in the length of the code: FAKE9 for BadDigest.
    static std::string errorXml(const std::string& code, const std::string& message, const std::string& region) {
        return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
                           "{}<RequestId>FAKE{}</RequestId><HostId>host</HostId></Error>",
                           code, message, region.empty() ? "" : "<Region>" + region + "</Region>", code.size());
    }
    static void answerError(httplib::Response& res, int status, const std::string& code, const std::string& message,
                            const std::string& region = {}) {
        res.status = status;
        res.set_header("x-amz-request-id", "FAKEREQ");
        res.set_content(errorXml(code, message, region), "application/xml");
    }

    // Keeps a fixed order: pick a fault, read and hash the body, record the request, act on the
    // fault, check the digests, and only then touch objects or uploads. A faulted or refused
    // request therefore stores nothing. reader is null for the methods registered without body
    // streaming.
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        Request record;
        record.method = req.method;
        record.remotePort = req.remote_port;
        record.target = req.target;
        record.path = req.path;
        for (const auto& [k, v] : req.headers) {
            std::string name = k;
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            record.headers[name] = v;
        }
        // For /b/dir/file the bucket is b and the key dir/file; /b alone gives an empty key.
        std::string path = req.path.substr(1);
        std::string bucket = path.substr(0, path.find('/'));
        std::string key = path.find('/') == std::string::npos ? "" : path.substr(path.find('/') + 1);

        std::optional<Fault> fault;
        {
            std::lock_guard lock(mutex);
            // A bucket's standing fault wins and leaves the queue as it is; otherwise the request
            // uses up the front entry. Finding and popping under one lock keeps two parallel
            // requests from taking the same one.
            if (auto it = bucketFaults.find(bucket); it != bucketFaults.end())
                fault = it->second;
            else if (!faults.empty()) {
                fault = faults.front();
                faults.pop_front();
            }
        }
        std::string body;
        bool cut = fault && fault->kind == Fault::Kind::CutBody;
        bool keep;
        {
            // Read once per request, so a change during a long upload cannot leave half a body.
            std::lock_guard lock(mutex);
            keep = keepBodies;
        }
        EVP_MD_CTX* md5Ctx = EVP_MD_CTX_new();
        EVP_MD_CTX* shaCtx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md5Ctx, EVP_md5(), nullptr);
        EVP_DigestInit_ex(shaCtx, EVP_sha256(), nullptr);
        size_t received = 0;
        auto take = [&](const char* data, size_t len) {
            EVP_DigestUpdate(md5Ctx, data, len);
            EVP_DigestUpdate(shaCtx, data, len);
            received += len;
            if (keep) body.append(data, len);
        };
        if (reader) {
            (*reader)([&](const char* data, size_t len) {
                take(data, len);
                // False tells the server to stop reading, so a cut request ends at its first
                // chunk.
                return !cut;
            });
        } else {
            take(req.body.data(), req.body.size());
        }
        unsigned char raw[EVP_MAX_MD_SIZE];
        unsigned int rawLength = 0;
        // raw serves both digests in turn, so the MD5 must be encoded before the SHA-256
        // overwrites it. Each form follows its header: base64 for Content-MD5, hex for
        // x-amz-content-sha256.
        EVP_DigestFinal_ex(md5Ctx, raw, &rawLength);
        const std::string bodyMd5Hex = Digest::hex(raw, rawLength);
        const std::string bodyMd5 = Digest::base64(std::string(reinterpret_cast<char*>(raw), rawLength));
        EVP_DigestFinal_ex(shaCtx, raw, &rawLength);
        const std::string bodySha = Digest::hex(raw, rawLength);
        EVP_MD_CTX_free(md5Ctx);
        EVP_MD_CTX_free(shaCtx);
        record.bodySize = received;
        {
            // Recorded before the fault acts, so tests also see the requests that were cut,
            // stalled or refused.
            std::lock_guard lock(mutex);
            requests.push_back(record);
        }
        if (fault) {
            switch (fault->kind) {
            case Fault::Kind::CutBody:
                res.status = 200;
                // Announces 1000 bytes and supplies none: the failing provider ends the
                // connection, and the client sees a body cut short.
                res.set_content_provider(1000, "application/xml",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
                return;
            case Fault::Kind::Stall: {
                std::unique_lock lock(mutex);
                // The wait releases the mutex, so other requests go on meanwhile. It ends when the
                // time is up or the destructor sets stopped, and in both cases a 500 follows.
                stopping.wait_for(lock, fault->stall, [&] { return stopped; });
                answerError(res, 500, "InternalError", "Stalled.");
                return;
            }
            case Fault::Kind::None: break;
            case Fault::Kind::Status:
                answerError(res, fault->status, fault->code, fault->message, fault->region);
                for (const auto& [k, v] : fault->headers) res.set_header(k, v);
                return;
            }
            if (fault->kind != Fault::Kind::None) return;
        }

        auto sha = record.header("x-amz-content-sha256");
        // UNSIGNED-PAYLOAD is the SigV4 marker for a body left out of the signature, so there is
        // nothing to compare. When both digests are wrong, this error is the one reported.
        if (sha && *sha != "UNSIGNED-PAYLOAD" && *sha != bodySha)
            return answerError(res, 400, "XAmzContentSHA256Mismatch",
                               "The provided 'x-amz-content-sha256' header "
                               "does not match what was computed.");
        auto md5 = record.header("content-md5");
        if (md5 && *md5 != bodyMd5)
            return answerError(res, 400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
        if (key.empty()) return answerError(res, 400, "InvalidRequest", "Bucket requests are not served here.");
        auto etagOf = [](const std::string& b) {
            // The 24 base64 characters of an MD5 decode to 18 bytes, because EVP_DecodeBlock
            // writes the padding as zeros too. The first 16 are the digest; out has room for all
            // 18.
            std::string raw = md5Base64(b);  // hex below
            unsigned char out[24];
            EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
            return korvel::Digest::hex(out, 16);
        };

        // Held until the reply is built, so an upload cannot be completed and aborted at the same
        // time.
        std::lock_guard lock(mutex);
        // An uploadId in the query marks a part of a multipart upload; without one the body is a
        // whole object and replaces what the key held.
        if (req.method == "PUT" && !req.has_param("uploadId")) {
            objects[bucket + "/" + key] = {body, req.get_header_value("Content-Type"),
                                           req.get_header_value("x-amz-acl")};
            res.set_header("ETag", "\"" + etagOf(body) + "\"");
            res.status = 200;
            return;
        }
        if (req.method == "POST" && req.has_param("uploads")) {
            std::string id = "upload-" + std::to_string(nextId++);
            uploads[id] = {bucket, key, req.get_header_value("Content-Type"), req.get_header_value("x-amz-acl"), {}};
            res.set_content(fmt::format("<InitiateMultipartUploadResult><Bucket>{}</Bucket><Key>{}</Key>"
                                        "<UploadId>{}</UploadId></InitiateMultipartUploadResult>",
                                        bucket, key, id),
                            "application/xml");
            return;
        }
        // A request without an uploadId looks up an empty string, which matches no id because ids
        // start with "upload-". A plain GET or DELETE of an object therefore ends here with a 404.
        auto it = uploads.find(req.get_param_value("uploadId"));
        if (it == uploads.end()) return answerError(res, 404, "NoSuchUpload", "The upload does not exist.");
        if (req.method == "PUT") {
            it->second.parts[std::stoi(req.get_param_value("partNumber"))] = body;
            res.set_header("ETag", "\"" + etagOf(body) + "\"");
            return;
        }
        if (req.method == "DELETE") {
            uploads.erase(it);
            res.status = 204;
            return;
        }
        if (req.method == "POST") {
            std::string whole;
            // Joins by part number, so part 2 sent before part 1 still comes second. The part list
            // in the request's body is not consulted; type and ACL come from the request that
            // began the upload.
            for (const auto& [n, part] : it->second.parts) whole += part;
            objects[bucket + "/" + key] = {whole, it->second.contentType, it->second.acl, whole.size()};
            uploads.erase(it);
            res.set_content("<CompleteMultipartUploadResult><ETag>\"" + etagOf(whole) +
                                "-n\"</ETag>"
                                "</CompleteMultipartUploadResult>",
                            "application/xml");
            return;
        }
        answerError(res, 405, "MethodNotAllowed", "Not served.");
    }
};

FakeS3::FakeS3(const TestCertificateAuthority& ca) : impl_(std::make_unique<Impl>(ca)) {
    auto& s = impl_->server;
    if (!s.is_valid()) throw std::runtime_error("fake S3: TLS server setup failed");
    // PUT and POST take the streaming form of handler, so a large body reaches handle() in chunks
    // instead of being gathered first.
    auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        impl_->handle(req, res, &reader);
    };
    auto without = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res, nullptr); };
    s.Put(".*", withBody);
    s.Post(".*", withBody);
    s.Delete(".*", without);
    s.Get(".*", without);
    s.set_payload_max_length(size_t(1) << 31);
    // Binding before the thread starts makes the port known to port() and endpointURL() as soon as
    // the constructor returns.
    impl_->port = s.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // Waits at most 200 times 5 ms, one second, for the server loop.
    for (int i = 0; i < 200 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakeS3::~FakeS3() {
    {
        // stopped is set under the mutex and announced before the server stops; otherwise a
        // stalled handler would hold up the join for its whole stall.
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->stopping.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeS3::port() const { return impl_->port; }
std::string FakeS3::endpointURL() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void FakeS3::addFault(Fault fault, int times) {
    std::lock_guard lock(impl_->mutex);
    // Queues one copy per request to be hit; zero times adds nothing.
    for (int i = 0; i < times; ++i) impl_->faults.push_back(fault);
}

void FakeS3::setBucketFault(const std::string& bucket, std::optional<Fault> fault) {
    std::lock_guard lock(impl_->mutex);
    // No fault given means the bucket is served normally again.
    if (fault)
        impl_->bucketFaults[bucket] = *fault;
    else
        impl_->bucketFaults.erase(bucket);
}

std::vector<FakeS3::Request> FakeS3::requests() const {
    // Returns a copy, so the caller can walk it while further requests arrive.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::optional<FakeS3::Object> FakeS3::object(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->objects.find(bucket + "/" + key);
    if (it == impl_->objects.end()) return std::nullopt;
    return it->second;
}

void FakeS3::setKeepBodies(bool keep) {
    std::lock_guard lock(impl_->mutex);
    impl_->keepBodies = keep;
}

size_t FakeS3::multipartUploadsInProgress() const {
    std::lock_guard lock(impl_->mutex);
    // Counts uploads begun but neither completed nor aborted, so zero after a cancelled transfer
    // shows that the client cleaned up.
    return impl_->uploads.size();
}

}  // namespace korvel
