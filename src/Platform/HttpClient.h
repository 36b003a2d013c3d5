#pragma once
// HTTP requests on libcurl.
//
// One client runs its transfers on a worker thread of its own. Asynchronous requests
// deliver their completion on the main queue; the blocking call waits for the transfer
// itself (never for the main thread), so it may be used from any thread, the main
// thread included. Every transfer verifies the peer's certificate and host name (an
// extra CA file may be named, verification cannot be switched off), speaks TLS 1.2 or
// later, follows no redirect, sends the path as given (no folding of "." or ".."
// segments), and ends with a time-out error when connecting, a stalled transfer or the
// whole transfer takes longer than the configured limits, or outlives the deadline that
// its size allows (HttpClientConfig). A request whose header names
// or values hold control characters fails without being sent.
//
// Parallel requests share a bounded set of connections: at most maxConnectionsPerHost to
// one host and maxConnections in all; further requests wait for a free connection.
// Connections are kept and reused, and TLS sessions are resumed through a share handle,
// so a burst of small requests costs a few handshakes (and CA loads), not one per request.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Mutex.h"

namespace korvel {

class DispatchQueue;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct MultipartFilePart {
    std::string name;      // the form field
    std::string fileName;  // the file name the server sees
    std::string contentType;
    std::filesystem::path path;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // absolute
    HttpHeaders headers;
    // None: no body and no content type (a POST then sends an empty body).
    std::optional<std::string> body;
    // Non-empty: a multipart/form-data body of these files (body is then ignored).
    std::vector<MultipartFilePart> files;
    // Set: the body is this file's content, read as it is sent (body is then ignored).
    std::optional<std::filesystem::path> bodyFile;
    // The body holds a secret: it is overwritten in memory once the transfer has ended.
    bool wipeBodyWhenDone = false;
    // Called on the transfer thread as the body goes out: bytes sent so far, bytes in all.
    std::function<void(int64_t sent, int64_t total)> uploadProgress;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // in the order received; names as sent
    std::string body;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
    // The media type of "Content-Type", lower-cased, without parameters ("" when absent).
    std::string mediaType() const;
};

// The errors of a transfer that got no complete reply.
namespace HttpClientError {
inline constexpr const char* Domain = "com.korvel.velmoor.HttpClient";
enum Code : long {
    Unknown = -1,
    Cancelled = -999,
    TimedOut = -1001,
    UnsupportedURL = -1002,
    CannotConnect = -1004,
    ConnectionLost = -1005,
    CannotReadFile = -1017,
    InvalidRequest = -1000,  // a header name or value with a control character; nothing was sent
    SecureConnectionFailed = -1200,
    ResponseTooLarge = -1103,
};
}  // namespace HttpClientError

// One request in flight: cancel it, and after it ended read its response.
class HttpTask {
public:
    explicit HttpTask(uint64_t identifier, HttpRequest request)
        : identifier_(identifier), request_(std::move(request)) {}
    uint64_t identifier() const { return identifier_; }
    const HttpRequest& request() const { return request_; }
    // The reply, once the transfer has ended with one (any status).
    std::optional<HttpResponse> response() const;
    // The HTTP status of the reply, 0 without one.
    long statusCode() const;
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

private:
    friend class HttpClient;
    void setResponse(std::optional<HttpResponse> response);
    void wipeBody();
    const uint64_t identifier_;
    HttpRequest request_;  // changed only by wipeBody, after the transfer
    std::atomic<bool> cancelled_{false};
    mutable Mutex mutex_;
    std::function<void()> wake_ GUARDED_BY(mutex_);
    std::optional<HttpResponse> response_ GUARDED_BY(mutex_);
};

// Cookies kept per host, never sent to another host. Expiry is honoured for Max-Age and
// for an Expires date in the past (a deleting cookie).
class CookieStore {
public:
    void storeFromResponse(const std::string& host, const HttpHeaders& headers);
    // The "Cookie" header value for a request to the host, empty when none.
    std::string cookieHeader(const std::string& host) const;
    std::map<std::string, std::string> cookies(const std::string& host) const;
    void deleteCookies(const std::string& host);

private:
    struct Cookie {
        std::string value;
        std::optional<std::chrono::steady_clock::time_point> expires;
    };
    mutable Mutex mutex_;
    std::map<std::string, std::map<std::string, Cookie>> byHost_ GUARDED_BY(mutex_);
};

struct HttpClientConfig {
    // The CA bundle to trust (PEM) in place of the system's bundle; never the certificate
    // folder. Verification of the peer and its host name is always on.
    std::optional<std::filesystem::path> caFile;
    std::chrono::milliseconds connectTimeout{30000};
    // A transfer that moves no byte for this long after its request went out ends with a
    // time-out. Making the connection and its TLS handshake is bounded by connectTimeout.
    std::chrono::milliseconds stallTimeout{60000};
    // The whole transfer, waiting for a free connection included, ends with a time-out
    // after this long, however steadily bytes trickle in.
    std::chrono::milliseconds totalTimeout{std::chrono::hours(1)};
    // A deadline that follows the request's size: once the request went out, it must end
    // within deadlineAllowance plus the time its bytes (the body it sends and the reply
    // received so far) take at minimumBytesPerSecond, or it ends with a time-out. A peer
    // that answers and then drips its reply a byte at a time is given up within minutes,
    // while a large body on a slow line keeps the time it needs.
    std::chrono::milliseconds deadlineAllowance{std::chrono::minutes(2)};
    int64_t minimumBytesPerSecond = 8 * 1024;
    // A reply body beyond this size ends the transfer with ResponseTooLarge.
    size_t maxResponseBytes = size_t(64) << 20;
    long maxConnectionsPerHost = 6;
    long maxConnections = 16;
    // The protocols a URL may use (curl's list form).
    std::string protocols = "https";
};

class HttpClient {
public:
    using Completion =
        std::function<void(const std::shared_ptr<HttpTask>& task, const std::optional<HttpResponse>& response,
                           const std::optional<Error>& error)>;
    struct Result {
        std::shared_ptr<HttpTask> task;
        std::optional<HttpResponse> response;  // any status
        std::optional<Error> error;            // no complete reply
    };

    explicit HttpClient(HttpClientConfig config = {});
    // Cancels every request in flight and waits for the worker.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts the request; the completion runs later on the given queue (the main queue when
    // none), exactly once.
    std::shared_ptr<HttpTask> start(HttpRequest request, Completion completion,
                                    std::shared_ptr<DispatchQueue> queue = nullptr);
    // Runs the request and waits for it on the calling thread.
    Result perform(HttpRequest request);
    // Every request in flight ends with a cancellation error.
    void cancelAll();
    // Requests whose completion has not yet been handed to its queue (or to perform's caller).
    size_t requestsInFlight() const;

    CookieStore& cookieStore() { return cookies_; }
    const HttpClientConfig& config() const { return config_; }

    // The host of an absolute URL, lower-cased ("" when it has none).
    static std::string hostOf(const std::string& url);
    // Whether text may go into a header: no control character (tab allowed), no DEL.
    static bool isValidHeaderText(const std::string& text);

private:
    struct Impl;
    HttpClientConfig config_;
    CookieStore cookies_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel
