// The S3 client: SigV4-signed requests on curl easy handles, one blocking call per
// operation, with the region, ACL and clock corrections of S3Client.h.
#include "Platform/S3Client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "Platform/CurlDeadline.h"
#include "Platform/CurlTrust.h"
#include "Platform/Dispatch.h"
#include "Platform/HeaderText.h"
#include "Platform/Mutex.h"
#include "Platform/SigV4.h"
#include "Platform/XmlText.h"

namespace korvel {

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// The function static runs curl's global setup once, even when several threads arrive together,
// and before the first handle is made.
void ensureCurl() { static CurlGlobal global; }

using HeaderText::lower;

bool hasControlCharacter(const std::string& s) {
    // Reading the bytes as unsigned lets UTF-8 text pass, since its bytes from 0x80 up would be
    // negative in a signed char. A line break would end a header early and start another.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// What the process has learnt about buckets and the clock.
struct BucketMemory {
    Mutex mutex;
    // Bucket name to the region a reply named for it; a bucket without an entry uses the
    // endpoint's default region.
    std::map<std::string, std::string> regions GUARDED_BY(mutex);
    // Buckets that answered AccessControlListNotSupported; send drops the canned ACL for them from
    // the start.
    std::set<std::string> withoutAcl GUARDED_BY(mutex);
    // Server time minus local time, added to the local clock before signing. A server at 12:20
    // while this machine says 12:00 gives 1200 seconds.
    std::chrono::seconds clockOffset GUARDED_BY(mutex){0};

    static BucketMemory& shared() {
        static BucketMemory memory;
        return memory;
    }
    // Returns a copy, so nothing points into the map once the lock is released.
    std::optional<std::string> region(const std::string& bucket) {
        MutexLock lock(mutex);
        auto it = regions.find(bucket);
        if (it == regions.end()) return std::nullopt;
        return it->second;
    }
    void setRegion(const std::string& bucket, const std::string& region) {
        MutexLock lock(mutex);
        regions[bucket] = region;
    }
    bool aclRefused(const std::string& bucket) {
        MutexLock lock(mutex);
        return withoutAcl.count(bucket) != 0;
    }
    void refuseAcl(const std::string& bucket) {
        MutexLock lock(mutex);
        withoutAcl.insert(bucket);
    }
    std::chrono::seconds offset() {
        MutexLock lock(mutex);
        return clockOffset;
    }
    void setOffset(std::chrono::seconds o) {
        MutexLock lock(mutex);
        clockOffset = o;
    }
};

Error invalidRequest(const std::string& why) {
    return Error(S3ClientError::Domain, S3ClientError::InvalidRequest, why);
}

std::string unquote(std::string s) {
    // An ETag header comes in quotes: "9b2c" with its quotes becomes 9b2c. The size test keeps a
    // lone quote character from counting as both ends.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// One body to send: nothing, bytes in memory, or a range of a file.
struct BodySource {
    // Shared rather than copied, so the parts of a multipart upload point at the same bytes with
    // different offsets.
    std::shared_ptr<const std::string> data;  // with offset and length
    std::optional<std::filesystem::path> file;
    int64_t offset = 0;
    int64_t length = 0;
    // Goes into both the signature and x-amz-content-sha256, so it must be set even when there is
    // no body.
    std::string sha256;
    std::optional<std::string> md5;
};

// One request before it is signed.
struct Spec {
    std::string method;
    std::string bucket;
    std::string key;
    // Held unencoded; perform encodes the pairs through SigV4 for both the signature and the URL.
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;  // besides host and x-amz-*
    // Kept apart from headers so that send can remove it and repeat the request when a bucket
    // takes no ACLs.
    std::optional<std::string> cannedAcl;
    BodySource body;
};

// One of the two is set. From perform, a reply may carry any HTTP status; send turns those outside
// 2xx into errors.
struct RawReply {
    std::optional<S3Reply> reply;
    std::optional<Error> error;
};

}  // namespace

// ---- endpoint ----

std::string S3Endpoint::authority() const {
    std::string h = host;
    // A colon in the host means an IPv6 address, which needs brackets before a port can follow:
    // host ::1 with port 9000 gives [::1]:9000.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    // curl leaves the default HTTPS port out of the Host header, and the signed host has to match
    // the one sent.
    if (port == 0 || port == 443) return h;
    return h + ":" + std::to_string(port);
}

bool S3Endpoint::hostIsIPAddress() const {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::optional<S3Endpoint> S3Endpoint::parse(const std::string& url) {
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // What is left must be a bare host with an optional port; a path, a query, a fragment or user
    // information makes the whole URL invalid.
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos || hasControlCharacter(rest))
        return std::nullopt;
    S3Endpoint e;
    std::string portText;
    if (rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        e.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return std::nullopt;
            portText = rest.substr(close + 2);
        }
    } else {
        auto colon = rest.find(':');
        // Without a colon, substr takes the whole text. An IPv6 address without brackets fails:
        // fe80::1 splits into host fe80 and port text ":1", which is no number.
        e.host = rest.substr(0, colon);
        if (colon != std::string::npos) portText = rest.substr(colon + 1);
    }
    if (e.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        char* end = nullptr;
        long p = std::strtol(portText.c_str(), &end, 10);
        // Requiring the number to reach the end of the text refuses a port such as 90x0.
        if (*end != '\0' || p <= 0 || p > 65535) return std::nullopt;
        e.port = int(p);
    }
    e.host = lower(e.host);
    return e;
}

S3Endpoint S3Endpoint::fromEnvironment() {
    // A value that does not parse is passed over, and the built-in host is used as if the variable
    // were unset.
    if (const char* env = std::getenv("KORVEL_S3_ENDPOINT"); env && *env) {
        if (auto e = parse(env)) return *e;
    }
    return S3Endpoint{KORVEL_STORAGE_HOST, 0};
}

namespace {
const std::string kAwsSuffix = ".amazonaws.com";
// Matches s3.<region>.amazonaws.com and also s3.amazonaws.com, where the prefix and the suffix
// share the same dot.
bool isAwsHost(const std::string& host) {
    return host.size() > kAwsSuffix.size() &&
           host.compare(host.size() - kAwsSuffix.size(), kAwsSuffix.size(), kAwsSuffix) == 0 &&
           host.compare(0, 3, "s3.") == 0;
}
}  // namespace

std::string S3Endpoint::defaultRegion() const {
    if (isAwsHost(host)) {
        // s3.eu-west-1.amazonaws.com gives eu-west-1. For s3.amazonaws.com the length is 16 - 3 -
        // 14, which wraps to npos, so the middle becomes amazonaws.com; its dot fails the next
        // test and the default applies.
        std::string middle = host.substr(3, host.size() - 3 - kAwsSuffix.size());
        if (!middle.empty() && middle.find('.') == std::string::npos) return middle;
    }
    return "us-east-1";
}

S3Endpoint S3Endpoint::forRegion(const std::string& region) const {
    // A host outside the AWS pattern has no regional siblings, so it is kept and only the region
    // in the signature changes.
    if (!isAwsHost(host) && host != "s3.amazonaws.com") return *this;
    S3Endpoint e = *this;
    // us-east-1 uses the name without a region; eu-west-1 becomes s3.eu-west-1.amazonaws.com.
    e.host = region == "us-east-1" ? "s3.amazonaws.com" : "s3." + region + kAwsSuffix;
    return e;
}

S3ClientConfig S3ClientConfig::fromEnvironment() {
    S3ClientConfig c;
    if (const char* ca = std::getenv("KORVEL_S3_CA_FILE"); ca && *ca) c.caFile = std::filesystem::path(ca);
    return c;
}

// ---- names ----

bool isValidBucketName(const std::string& b) {
    if (b.size() < 3 || b.size() > 63) return false;
    for (char c : b)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
              c == '-'))
            return false;
    // Stricter than the loop above: dots and hyphens may stand inside a name but not at either
    // end.
    auto alnum = [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
    };
    if (!alnum(b.front()) || !alnum(b.back())) return false;
    if (b.find("..") != std::string::npos || b.find(".-") != std::string::npos || b.find("-.") != std::string::npos)
        return false;
    unsigned char buf[4];
    if (inet_pton(AF_INET, b.c_str(), buf) == 1) return false;
    return true;
}

bool usesPathStyle(const S3Endpoint& endpoint, const std::string& bucket) {
    // An IP address cannot take the bucket as a subdomain, and a wildcard certificate covers a
    // single label, so a bucket with a dot would fail the TLS name check as a host prefix.
    return endpoint.hostIsIPAddress() || !isValidBucketName(bucket) || bucket.find('.') != std::string::npos;
}

std::optional<std::string> xmlElement(const std::string& xml, const std::string& name) {
    std::string open = "<" + name + ">", close = "</" + name + ">";
    // A plain text search for the first such element: it ignores nesting and does not find a tag
    // that carries attributes.
    auto start = xml.find(open);
    if (start == std::string::npos) return std::nullopt;
    start += open.size();
    auto end = xml.find(close, start);
    if (end == std::string::npos) return std::nullopt;
    // Unescaping comes after the cut, so escaped markup inside the value cannot be taken for the
    // closing tag.
    return xmlUnescape(xml.substr(start, end - start));
}

std::optional<std::string> S3Reply::header(const std::string& name) const {
    // Header names ignore case, and HTTP/2 sends them in lower case, so both sides are lowered.
    // The first match wins when a name repeats.
    std::string n = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == n) return v;
    return std::nullopt;
}

// ---- transfers ----

namespace {

// The connections, TLS sessions and DNS answers that every storage request of the process
// shares (each upload has a client and a curl handle of its own), so that the files of a
// publish go over a few kept connections instead of a new handshake per request; and the
// cap on the requests that run at once against one host. Never destroyed: a transfer may
// still be running on its own thread while the process exits.
//
// Thread-safety: thread-safe. curl calls the lock callbacks from every transfer's thread;
// each kind of shared data has its own mutex. The host slots are guarded by slotMutex_.
class StoragePool {
public:
    static StoragePool& shared() {
        static auto* pool = new StoragePool();
        return *pool;
    }

    CURLSH* share() const { return share_; }

    // Takes one of the cap slots of host, waiting while all of them are taken; false when
    // cancelled says so first (it is asked again every short while as the wait goes on).
    bool acquire(const std::string& host, long cap, const std::function<bool()>& cancelled) {
        UniqueMutexLock lock(slotMutex_);
        auto taken = [&]() REQUIRES(slotMutex_) {
            auto it = busy_.find(host);
            return it == busy_.end() ? 0L : it->second;
        };
        // A cap of zero or less counts as one; otherwise no request could ever get a slot.
        while (taken() >= std::max(1L, cap)) {
            if (cancelled()) return false;
            // Setting a cancel flag does not notify this condition, so the wait is cut into 50 ms
            // pieces to look at the flag again.
            slotFreed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        ++busy_[host];
        return true;
    }

    void release(const std::string& host) {
        {
            MutexLock lock(slotMutex_);
            // Erasing a count that reaches zero keeps the map down to hosts with running requests.
            if (--busy_[host] <= 0) busy_.erase(host);
        }
        // Waiters for different hosts share one condition; waking just one could pick a waiter
        // whose own host is still full.
        slotFreed_.notify_all();
    }

private:
    StoragePool() {
        ensureCurl();
        share_ = curl_share_init();
        // The lock callbacks are installed before any data is shared, and the user pointer is how
        // these static functions find the pool's mutexes.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &StoragePool::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &StoragePool::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }

    // curl pairs each lock with an unlock of the same data on the same thread, which the
    // analysis cannot follow across the two callbacks.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
        static_cast<StoragePool*>(user)->mutexFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
        static_cast<StoragePool*>(user)->mutexFor(data).unlock();
    }
    Mutex& mutexFor(curl_lock_data data) {
        auto i = size_t(data);
        // An index beyond the array falls back to the first mutex. Lock and unlock use the same
        // mapping, so they still pair up.
        return locks_[i < locks_.size() ? i : 0];
    }

    CURLSH* share_ = nullptr;
    std::array<Mutex, CURL_LOCK_DATA_LAST> locks_;
    Mutex slotMutex_;
    std::condition_variable_any slotFreed_;
    std::map<std::string, long> busy_ GUARDED_BY(slotMutex_);
};

}  // namespace

struct S3Client::Impl {
    // A reference, so the client must outlive this object.
    const S3Client& client;
    // Reused for the requests sent through this Impl, one at a time; perform resets its options
    // before each.
    CURL* curl = nullptr;
    S3CancelFlag cancelled;

    Impl(const S3Client& c, S3CancelFlag flag) : client(c), cancelled(std::move(flag)) {
        ensureCurl();
        curl = curl_easy_init();
    }
    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }
    // A null flag means the work cannot be cancelled, which the cleanup after a failed multipart
    // upload relies on.
    bool isCancelled() const { return cancelled && cancelled->load(); }

    struct Transfer {
        Impl* impl;
        const BodySource* body;
        FILE* file = nullptr;
        // Bytes handed to curl, counted from the start of this body rather than of the file;
        // onSeek sets it back when curl repeats the body.
        int64_t sent = 0;
        const S3Progress* progress;
        // The bytes before this body in the whole upload, so that progress over several parts
        // reads as one rising count.
        int64_t progressBase = 0;
        int64_t progressTotal = 0;
        S3Reply reply;
        // Tells a file that ran short from a cancel, since both abort through the same return
        // value.
        bool readFailed = false;
        CURL* easy = nullptr;
        CurlDeadline deadline;
    };

    static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        // Capped at what this body still owes; without that, a part read from the middle of a file
        // would run on into the next part's bytes.
        size_t want = size_t(std::min<int64_t>(int64_t(size * count), t->body->length - t->sent));
        // Zero tells curl that the body is complete.
        if (want == 0) return 0;
        if (t->impl->isCancelled()) return CURL_READFUNC_ABORT;
        size_t got = 0;
        if (t->body->data) {
            std::memcpy(buffer, t->body->data->data() + t->body->offset + t->sent, want);
            got = want;
        } else {
            got = std::fread(buffer, 1, want, t->file);
            // Bytes are still due here, so nothing read means an error or a file shorter than
            // announced. A short but non-empty read is fine, as curl asks again.
            if (got == 0) {
                t->readFailed = true;
                return CURL_READFUNC_ABORT;
            }
        }
        t->sent += int64_t(got);
        return got;
    }
    // curl starts the body again when a kept connection turns out closed by the peer as
    // the request went out, and sends it again on a fresh one.
    static int onSeek(void* user, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0 || offset > t->body->length) return CURL_SEEKFUNC_CANTSEEK;
        // curl's offset counts from the body's start, so the body's own offset is added: a part at
        // file offset 1000 rewound to 0 goes back to 1000. For bytes in memory, resetting sent is
        // enough.
        if (t->file && fseeko(t->file, off_t(t->body->offset + offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
        t->sent = int64_t(offset);
        return CURL_SEEKFUNC_OK;
    }
    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        // Returning fewer bytes than were given makes curl stop with a write error, so a reply
        // above 1 MiB fails the transfer.
        if (t->reply.body.size() + n > (size_t(1) << 20)) return 0;  // S3's replies here are small
        t->reply.body.append(data, n);
        return n;
    }
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.compare(0, 5, "HTTP/") == 0) {
            t->reply.headers.clear();  // a 100 Continue came first
            return n;
        }
        // Splitting at the first colon keeps a value with colons of its own, such as a date,
        // whole. The blank line that ends the headers has none and is skipped.
        auto colon = line.find(':');
        if (colon == std::string::npos) return n;
        std::string value = line.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        value = b == std::string::npos ? "" : value.substr(b);
        t->reply.headers.emplace_back(line.substr(0, colon), value);
        return n;
    }
    static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(user);
        // curl also calls this while no data moves, so a cancel is noticed during a stall. A
        // nonzero return aborts the transfer, and transferError works out the reason afterwards.
        if (t->impl->isCancelled()) return 1;
        if (t->deadline.passed(t->easy, std::chrono::steady_clock::now(), t->body->length, int64_t(dlnow))) return 1;
        // With 100 bytes in earlier parts and 20 of this one handed over, the callback gets 120. A
        // body without length reports nothing.
        if (t->progress && *t->progress && t->body->length > 0)
            (*t->progress)(t->progressBase + t->sent, t->progressTotal);
        return 0;
    }

    Error transferError(CURLcode code, const char* detail, const Transfer& t) const {
        long c = S3ClientError::Unknown;
        std::string text = "The upload to the storage service failed.";
        // Our own reasons come before curl's code, because a cancel and a passed deadline both
        // reach here as an aborted callback. A cancel also wins over another failure that happened
        // alongside it.
        if (isCancelled()) {
            c = S3ClientError::Cancelled;
            text = "The upload was cancelled.";
        } else if (t.deadline.hasPassed()) {
            c = S3ClientError::TimedOut;
            text = "The upload to the storage service did not finish within the time its size allows.";
        } else if (t.readFailed || code == CURLE_READ_ERROR) {
            c = S3ClientError::CannotReadFile;
            text = "The file to upload could not be read.";
        } else {
            switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                c = S3ClientError::TimedOut;
                text = "The upload to the storage service timed out.";
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
                c = S3ClientError::CannotConnect;
                text = "Could not connect to the storage service.";
                break;
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
                c = S3ClientError::ConnectionLost;
                text = "The connection to the storage service was lost.";
                break;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CERTPROBLEM:
                c = S3ClientError::SecureConnectionFailed;
                text = "A secure connection to the storage service could not be made.";
                break;
            default: break;
            }
        }
        Dict info;
        if (detail && *detail) info.set("Message", std::string(detail));
        return Error(S3ClientError::Domain, c, text, info);
    }

    // One signed request to one endpoint.
    RawReply perform(const Spec& spec, const S3Endpoint& endpoint, const std::string& region,
                     const S3Progress* progress, int64_t progressBase, int64_t progressTotal) {
        const auto& creds = client.credentials_;
        bool pathStyle = usesPathStyle(endpoint, spec.bucket);
        // Bucket photos on host s3.example gives photos.s3.example and a path with just the key;
        // in path style the host stays s3.example and the path starts with /photos/.
        std::string host = pathStyle ? endpoint.authority() : spec.bucket + "." + endpoint.authority();
        std::string encodedKey = SigV4::uriEncode(spec.key, true);
        // Encoded once here and used for both the signature and the URL. Encoding it differently
        // in either place would make the service reject the signature.
        std::string path = pathStyle ? "/" + SigV4::uriEncode(spec.bucket, false) + "/" + encodedKey : "/" + encodedKey;

        // The service refuses a request whose time is too far from its own, so the offset learnt
        // from an earlier refusal is applied before the date is formed.
        auto now = std::chrono::system_clock::now() + BucketMemory::shared().offset();
        std::string amzDate =
            SigV4::amzDate(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());

        SigV4::Request sr;
        sr.method = spec.method;
        sr.canonicalURI = path;
        sr.query = spec.query;
        sr.payloadHash = spec.body.sha256;
        sr.headers = spec.headers;
        // These headers are what gets signed; one sent but not listed here would be outside the
        // signature.
        sr.headers.emplace_back("host", host);
        sr.headers.emplace_back("x-amz-date", amzDate);
        sr.headers.emplace_back("x-amz-content-sha256", spec.body.sha256);
        if (creds.sessionToken) sr.headers.emplace_back("x-amz-security-token", *creds.sessionToken);
        if (spec.cannedAcl) sr.headers.emplace_back("x-amz-acl", *spec.cannedAcl);
        if (spec.body.md5) sr.headers.emplace_back("Content-MD5", *spec.body.md5);
        // Checked before the header list and the file exist, so this return has nothing to
        // release.
        for (const auto& [k, v] : sr.headers)
            if (hasControlCharacter(k) || hasControlCharacter(v))
                return {std::nullopt, invalidRequest("A header of the upload holds a control character.")};
        SigV4::Signing signing{creds.accessKeyId, creds.secretAccessKey, region, "s3", amzDate};
        std::string auth = SigV4::authorization(sr, signing);

        curl_slist* list = nullptr;
        for (const auto& [k, v] : sr.headers) {
            // curl writes the Host header itself from the URL, which is built from the same host
            // string.
            if (k == "host") continue;
            // curl copies the text, so the temporary string may go right away.
            list = curl_slist_append(list, (k + ": " + v).c_str());
        }
        list = curl_slist_append(list, ("Authorization: " + auth).c_str());
        // A name with nothing after the colon removes curl's own header. Without Expect, the body
        // goes out at once instead of waiting for a 100 Continue.
        list = curl_slist_append(list, "Expect:");
        list = curl_slist_append(list, "Accept:");

        // Building the URL's query with the function that defines the signed form keeps the order
        // and encoding of the two alike.
        std::string query = SigV4::canonicalQuery(spec.query);
        std::string url = "https://" + host + path + (query.empty() ? "" : "?" + query);

        Transfer t{this, &spec.body, nullptr, 0, progress, progressBase, progressTotal, {}, false};
        if (spec.body.file) {
            t.file = std::fopen(spec.body.file->c_str(), "rb");
            // A part starts in the middle of the file; a file that cannot be positioned there is
            // treated like one that cannot be opened.
            if (!t.file || (spec.body.offset > 0 && fseeko(t.file, off_t(spec.body.offset), SEEK_SET) != 0)) {
                if (t.file) std::fclose(t.file);
                curl_slist_free_all(list);
                return {std::nullopt, Error(S3ClientError::Domain, S3ClientError::CannotReadFile,
                                            "The file to upload could not be read.")};
            }
        }

        char errorBuffer[CURL_ERROR_SIZE] = {0};
        CURL* e = curl;
        t.easy = e;
        t.deadline = CurlDeadline(client.config_.deadlineAllowance, client.config_.minimumBytesPerSecond);
        // Clears the options of the previous request, whose pointers led to that call's locals,
        // while live connections are kept.
        curl_easy_reset(e);
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        // A redirect to another region needs a new signature for the new host, so send handles it
        // rather than curl.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        setCurlTrust(e, client.config_.caFile);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(client.config_.connectTimeout.count()));
        // Below one byte per second for the whole stall timeout counts as stalled; a slow transfer
        // that keeps moving is left to the deadline.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long(client.config_.stallTimeout.count()));
        // Keeps curl from using signals for its timeouts, which would not work with transfers on
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        // curl calls the progress function only with this switched off, and cancelling and the
        // deadline depend on that call.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
        if (spec.method == "PUT" || spec.method == "POST") {
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::onRead);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Impl::onSeek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
            // A known length makes curl send Content-Length instead of a chunked body.
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(spec.body.length));
            // CURLOPT_UPLOAD implies PUT; this changes just the method word, so a POST still takes
            // its body from onRead.
            if (spec.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
        // Set after the reset above, which would leave the handle on a pool of its own.
        auto& pool = StoragePool::shared();
        curl_easy_setopt(e, CURLOPT_SHARE, pool.share());
        // Stands when the wait for a slot was cancelled and nothing was sent; transferError then
        // finds the flag set and reports a cancel.
        CURLcode code = CURLE_ABORTED_BY_CALLBACK;
        if (pool.acquire(host, client.config_.maxConnectionsPerHost, [this] { return isCancelled(); })) {
            code = curl_easy_perform(e);
            pool.release(host);
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        // curl does not copy the header list, so it has to live until the transfer is over.
        curl_slist_free_all(list);
        if (t.file) std::fclose(t.file);
        if (code != CURLE_OK) return {std::nullopt, transferError(code, errorBuffer, t)};
        t.reply.status = status;
        return {std::move(t.reply), std::nullopt};
    }

    static Error serviceError(const S3Reply& reply) {
        Dict info;
        info.set(S3ErrorKey::Status, Value(long(reply.status)));
        auto code = xmlElement(reply.body, "Code");
        if (code) info.set(S3ErrorKey::Code, *code);
        if (auto m = xmlElement(reply.body, "Message")) info.set(S3ErrorKey::Message, *m);
        auto requestId = xmlElement(reply.body, "RequestId");
        // A reply without an XML body, or without this element in it, may still carry the id as a
        // header.
        if (!requestId) requestId = reply.header("x-amz-request-id");
        if (requestId) info.set(S3ErrorKey::RequestId, *requestId);
        std::string text = fmt::format("The storage service refused the upload (status {}{}).", reply.status,
                                       code ? ", " + *code : std::string());
        return Error(S3ClientError::Domain, S3ClientError::ServiceError, text, info);
    }

    // Sends the request with the corrections S3.h promises; a reply outside 2xx is an error.
    RawReply send(Spec spec, const S3Progress* progress = nullptr, int64_t progressBase = 0,
                  int64_t progressTotal = 0) {
        auto& memory = BucketMemory::shared();
        // Each correction is made at most once, so the loop sends at most four requests: the first
        // and one after each of the three.
        bool redirected = false, aclDropped = false, skewFixed = false;
        if (spec.cannedAcl && memory.aclRefused(spec.bucket)) spec.cannedAcl.reset();
        for (;;) {
            if (isCancelled())
                return {std::nullopt,
                        Error(S3ClientError::Domain, S3ClientError::Cancelled, "The upload was cancelled.")};
            std::string region = memory.region(spec.bucket).value_or(client.config_.endpoint.defaultRegion());
            S3Endpoint endpoint = client.config_.endpoint;
            // The endpoint follows the learnt region, so later requests for the bucket go straight
            // there without another redirect.
            if (region != endpoint.defaultRegion()) endpoint = endpoint.forRegion(region);
            RawReply raw = perform(spec, endpoint, region, progress, progressBase, progressTotal);
            // No reply means the transfer itself failed; that is not repeated here.
            if (!raw.reply) return raw;
            const S3Reply& reply = *raw.reply;
            if (reply.status >= 200 && reply.status < 300) return raw;
            auto code = xmlElement(reply.body, "Code").value_or("");
            if (!redirected && (reply.status == 301 || reply.status == 307 ||
                                (reply.status == 400 && code == "AuthorizationHeaderMalformed"))) {
                auto named = namedRegion(reply.header("x-amz-bucket-region"), reply.body);
                // Repeating with the same region would get the same answer, so an unchanged or
                // missing region falls through to the error.
                if (named && *named != region) {
                    memory.setRegion(spec.bucket, *named);
                    redirected = true;
                    continue;
                }
            }
            if (!aclDropped && spec.cannedAcl && code == "AccessControlListNotSupported") {
                // Remembered for the whole process, so later uploads to this bucket skip the
                // refused attempt.
                memory.refuseAcl(spec.bucket);
                spec.cannedAcl.reset();
                aclDropped = true;
                continue;
            }
            if (!skewFixed && code == "RequestTimeTooSkewed") {
                if (auto date = reply.header("Date")) {
                    // Without a readable Date there is nothing to correct the clock by, and the
                    // refusal is returned as it is.
                    if (auto server = parseHttpDate(*date)) {
                        auto local = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
                        // Measured from the uncorrected local clock, so the new offset replaces
                        // the old one rather than adding to it.
                        memory.setOffset(std::chrono::seconds(*server - local));
                        skewFixed = true;
                        continue;
                    }
                }
            }
            return {std::nullopt, serviceError(reply)};
        }
    }
};

S3Client::S3Client(S3Credentials credentials, S3ClientConfig config)
    : credentials_(std::move(credentials)), config_(std::move(config)) {}

namespace {
// The key is sent verbatim (curl is told not to fold dot segments, so that what is signed is
// what is sent); a ".." segment would name another object than the one meant on any peer
// that does fold them, and S3 itself takes no key above 1,024 bytes.
constexpr size_t kMaxKeyBytes = 1024;
bool hasParentSegment(const std::string& key) {
    for (size_t start = 0;;) {
        size_t end = key.find('/', start);
        // Compares whole segments: a/../b matches at its second segment, while a..b/c does not,
        // since a..b is longer than the two dots.
        if (key.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

std::optional<Error> checkRequest(const S3PutObjectRequest& r, const S3Credentials& c) {
    if (!isValidBucketName(r.bucket)) return invalidRequest("The storage bucket's name is not valid.");
    if (r.key.empty()) return invalidRequest("The storage key is empty.");
    if (r.key.size() > kMaxKeyBytes)
        return invalidRequest(fmt::format("The storage key is longer than {} bytes.", kMaxKeyBytes));
    if (hasParentSegment(r.key)) return invalidRequest("The storage key holds a \"..\" segment.");
    if (!r.file && !r.data) return invalidRequest("The upload has no body.");
    if (hasControlCharacter(r.contentType) || (r.cannedAcl && hasControlCharacter(*r.cannedAcl)) ||
        hasControlCharacter(c.accessKeyId) || (c.sessionToken && hasControlCharacter(*c.sessionToken)))
        return invalidRequest("A header of the upload holds a control character.");
    return std::nullopt;
}

// Bytes in memory decide the length themselves; contentLength counts only for a file.
int64_t lengthOf(const S3PutObjectRequest& r) { return r.data ? int64_t(r.data->size()) : r.contentLength; }
}  // namespace

S3Outcome S3Client::putObject(const S3PutObjectRequest& request, const S3Progress& progress,
                              const S3CancelFlag& cancelled) const {
    if (auto e = checkRequest(request, credentials_)) return {e, {}};
    int64_t length = lengthOf(request);
    if (length > kMaxSinglePut) return {invalidRequest("The file is too large for a single upload."), {}};
    Spec spec;
    spec.method = "PUT";
    spec.bucket = request.bucket;
    spec.key = request.key;
    spec.headers.emplace_back("Content-Type", request.contentType);
    spec.cannedAcl = request.cannedAcl;
    spec.body.data = request.data;
    spec.body.file = request.file;
    spec.body.length = length;
    spec.body.md5 = request.contentMD5;
    // A digest the caller already has is used as given; for bytes in memory the missing ones are
    // computed below.
    spec.body.sha256 = request.sha256.value_or("");
    if (request.data) {
        if (!spec.body.md5) spec.body.md5 = Digest::md5Base64(*request.data);
        if (spec.body.sha256.empty()) spec.body.sha256 = Digest::sha256Hex(*request.data);
    }
    // Reached for a file without a given hash: the payload is then left out of the signature,
    // which spares reading the file once more just to hash it.
    if (spec.body.sha256.empty()) spec.body.sha256 = SigV4::kUnsignedPayload;
    Impl impl(*this, cancelled);
    RawReply raw = impl.send(std::move(spec), &progress, 0, length);
    if (raw.error) return {raw.error, {}};
    // A reply without an ETag still counts as success and gives an empty string.
    return {std::nullopt, unquote(raw.reply->header("ETag").value_or(""))};
}

// Starts the upload, sends the parts one after another, then completes it with the list of ETags.
// From the moment an upload id exists, every failure goes through abort, so that the service can
// discard the stored parts.
S3Outcome S3Client::multipartUpload(const S3PutObjectRequest& request, const S3Progress& progress,
                                    const S3CancelFlag& cancelled) const {
    if (auto e = checkRequest(request, credentials_)) return {e, {}};
    const int64_t length = lengthOf(request);
    Impl impl(*this, cancelled);
    const std::string emptyHash = Digest::sha256Hex("");

    Spec initiate;
    initiate.method = "POST";
    initiate.bucket = request.bucket;
    initiate.key = request.key;
    initiate.query = {{"uploads", ""}};
    initiate.headers.emplace_back("Content-Type", request.contentType);
    // The ACL belongs to the object and is given at the start; the part and completion requests
    // carry none.
    initiate.cannedAcl = request.cannedAcl;
    initiate.body.sha256 = emptyHash;
    RawReply raw = impl.send(initiate);
    if (raw.error) return {raw.error, {}};
    auto uploadId = xmlElement(raw.reply->body, "UploadId");
    // Without an id there is nothing to abort, so this returns directly.
    if (!uploadId || uploadId->empty())
        return {Error(S3ClientError::Domain, S3ClientError::ServiceError,
                      "The storage service did not start the multipart upload.",
                      Dict{{S3ErrorKey::Status, Value(long(raw.reply->status))}}),
                {}};

    // Hands back the error it was given whatever becomes of the DELETE, so the caller learns why
    // the upload failed and not how the cleanup went.
    auto abort = [&](Error error) -> S3Outcome {
        Spec del;
        del.method = "DELETE";
        del.bucket = request.bucket;
        del.key = request.key;
        del.query = {{"uploadId", *uploadId}};
        del.body.sha256 = emptyHash;
        Impl cleanup(*this, nullptr);  // the abort runs even after a cancel
        RawReply aborted = cleanup.send(del);
        // Credentials that ran out during a long upload would leave its parts stored: the
        // abort goes once more with fresh ones.
        if (aborted.error && aborted.error->userInfo[S3ErrorKey::Code].stringOr() == "ExpiredToken" &&
            config_.renewCredentials) {
            if (auto fresh = config_.renewCredentials()) {
                S3ClientConfig config = config_;
                config.renewCredentials = nullptr;
                S3Client renewed(std::move(*fresh), std::move(config));
                Impl again(renewed, nullptr);
                again.send(del);
            }
        }
        return {std::move(error), {}};
    };

    std::vector<std::string> etags;
    // With a part size P and a length of 2.5 P, the offsets are 0, P and 2 P and the last part
    // holds 0.5 P. The test on number lets an empty body through once, as one empty part.
    for (int64_t offset = 0, number = 1; offset < length || number == 1; offset += kPartSize, ++number) {
        int64_t partLength = std::min(kPartSize, length - offset);
        Spec part;
        part.method = "PUT";
        part.bucket = request.bucket;
        part.key = request.key;
        part.query = {{"partNumber", std::to_string(number)}, {"uploadId", *uploadId}};
        part.body.offset = offset;
        part.body.length = partLength;
        if (request.data) {
            part.body.data = request.data;
            std::string_view bytes(request.data->data() + offset, size_t(partLength));
            part.body.md5 = Digest::md5Base64(bytes);
            part.body.sha256 = Digest::sha256Hex(bytes);
        } else {
            part.body.file = request.file;
            // The range is read once here for its digests and again while sending. If the file
            // changes in between, the digests no longer match the bytes and the service refuses
            // the part.
            auto d = Digest::ofFile(*request.file, offset, partLength);
            if (!d.digests)
                return abort(Error(S3ClientError::Domain, S3ClientError::CannotReadFile,
                                   "The file to upload could not be read."));
            part.body.md5 = d.digests->md5Base64;
            part.body.sha256 = d.digests->sha256Hex;
        }
        // The offset doubles as the progress base, since the parts before this one are complete.
        RawReply partReply = impl.send(part, &progress, offset, length);
        if (partReply.error) return abort(*partReply.error);
        auto etag = partReply.reply->header("ETag");
        if (!etag || etag->empty())
            return abort(Error(S3ClientError::Domain, S3ClientError::ServiceError,
                               "The storage service did not confirm a part of the upload."));
        // Kept in sending order, because the completion list takes the part number from the index:
        // etags[0] is part 1.
        etags.push_back(*etag);
        if (length == 0) break;
    }

    std::string xml = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i)
        xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, xmlEscape(etags[i]));
    xml += "</CompleteMultipartUpload>";
    // The body source holds its bytes by shared pointer, so the XML moves into one.
    auto body = std::make_shared<const std::string>(xml);
    Spec complete;
    complete.method = "POST";
    complete.bucket = request.bucket;
    complete.key = request.key;
    complete.query = {{"uploadId", *uploadId}};
    complete.headers.emplace_back("Content-Type", "application/xml");
    complete.body.data = body;
    complete.body.length = int64_t(body->size());
    complete.body.sha256 = Digest::sha256Hex(*body);
    RawReply done = impl.send(complete);
    if (done.error) return abort(*done.error);
    // S3 can begin a 200 reply before it has joined the parts and then report a failure in the
    // body, so the status alone does not prove success.
    if (done.reply->body.find("<Error>") != std::string::npos) return abort(Impl::serviceError(*done.reply));
    return {std::nullopt, unquote(xmlElement(done.reply->body, "ETag").value_or(""))};
}

S3Outcome S3Client::upload(const S3PutObjectRequest& request, const S3Progress& progress,
                           const S3CancelFlag& cancelled) const {
    // A body of exactly kPartSize still goes as a single request.
    if (lengthOf(request) > kPartSize) return multipartUpload(request, progress, cancelled);
    return putObject(request, progress, cancelled);
}

// Runs putObject on a detached thread that owns copies of the client and the request, so the
// caller may drop both. The callbacks are shared with blocks on the main queue, which can outlive
// the thread.
std::shared_ptr<S3Transfer> S3Client::startPutObject(S3PutObjectRequest request, Callbacks callbacks) const {
    auto transfer = std::shared_ptr<S3Transfer>(new S3Transfer());
    S3CancelFlag cancelled = transfer->cancelled_;
    auto running = transfer->running_;
    S3Client client = *this;
    auto cb = std::make_shared<Callbacks>(std::move(callbacks));
    std::thread([client = std::move(client), request = std::move(request), cb, cancelled, running]() mutable {
        int64_t lastPosted = -1;
        S3Progress progress = [&](int64_t sent, int64_t total) {
            if (!cb->progress || sent == lastPosted) return;
            // A step of half a percent, at most 256 KiB and at least one byte: a total of
            // 10,000,000 gives 50,000, and a total of 100 gives 1. It keeps the main queue from
            // filling with reports.
            int64_t step = std::max<int64_t>(std::min<int64_t>(total / 200, 256 * 1024), 1);
            // The first report and the final one pass whatever the step. When curl rewinds the
            // body, sent falls below lastPosted and stays quiet until it has caught up.
            if (lastPosted >= 0 && sent - lastPosted < step && sent != total) return;
            lastPosted = sent;
            DispatchQueue::main()->async([cb, cancelled, sent, total] {
                // The flag is read when the block runs, so a report queued before the cancel is
                // dropped too.
                if (!cancelled->load()) cb->progress(sent, total);
            });
        };
        S3Outcome outcome = client.putObject(request, progress, cancelled);
        DispatchQueue::main()->async([cb, cancelled, outcome] {
            // A cancelled transfer calls neither completed nor failed.
            if (cancelled->load()) return;
            if (outcome.error) {
                if (cb->failed) cb->failed(*outcome.error);
            } else if (cb->completed) {
                cb->completed(outcome);
            }
        });
        // Cleared once the outcome is queued, so the callback itself may still be waiting at that
        // moment.
        running->store(false);
    }).detach();
    return transfer;
}

// Just sets the flag; the thread notices it between requests, while waiting for a slot or in
// curl's callbacks, and ends a little later.
void S3Transfer::cancel() { cancelled_->store(true); }

void S3Client::resetBucketMemoryForTesting() {
    auto& m = BucketMemory::shared();
    // One lock over the three resets, so no other thread sees some of them cleared and others not.
    MutexLock lock(m.mutex);
    m.regions.clear();
    m.withoutAcl.clear();
    m.clockOffset = std::chrono::seconds(0);
}

std::chrono::seconds S3Client::clockOffsetForTesting() { return BucketMemory::shared().offset(); }

}  // namespace korvel
