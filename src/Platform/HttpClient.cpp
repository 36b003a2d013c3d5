/*
 * Runs HTTP transfers on one worker thread that drives a curl multi handle. A request is turned
 * into an easy handle on the calling thread, queued under the mutex, and the worker is woken; it
 * moves the transfer to its own active list, lets curl work, and ends it in one place that builds
 * the result, stores cookies and hands on the completion. Cancelling only sets flags or raises a
 * counter and wakes the worker, which does the ending. Asynchronous callers get their completion
 * on a dispatch queue, while blocking callers wait on a promise that the worker fulfils.
 */
#include "Platform/HttpClient.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/CurlDeadline.h"
#include "Platform/CurlTrust.h"
#include "Platform/Dispatch.h"
#include "Platform/HeaderText.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"
#include "Platform/PrivateFiles.h"
#include "Platform/UniqueFd.h"

namespace korvel {

namespace {

using HeaderText::lower;
using HeaderText::trim;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes curl's global set-up run once, even when several threads arrive
// together; it has to precede other curl calls.
void ensureCurlGlobal() {
    static CurlGlobal global;
    (void)global;
}

// The flags outrank curl's code. A stall is ended by the progress callback returning 1, which curl
// reports as CURLE_ABORTED_BY_CALLBACK; without the stalled flag it would be mapped to
// CannotReadFile. The raw code stays in the error's dictionary.
Error transferError(CURLcode code, const std::string& detail, const std::string& url, bool stalled, bool cancelled) {
    using namespace HttpClientError;
    long mapped = Unknown;
    std::string description = detail.empty() ? curl_easy_strerror(code) : detail;
    if (cancelled) {
        mapped = Cancelled;
        description = "cancelled";
    } else if (stalled || code == CURLE_OPERATION_TIMEDOUT) {
        mapped = TimedOut;
        description = "The request timed out.";
    } else {
        switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: mapped = CannotConnect; break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE: mapped = ConnectionLost; break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CIPHER: mapped = SecureConnectionFailed; break;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: mapped = UnsupportedURL; break;
        case CURLE_READ_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:  // neither cancelled nor stalled: the body file failed
            mapped = CannotReadFile;
            break;
        default: break;
        }
    }
    return Error(Domain, mapped, description, Dict{{"URL", url}, {"curlCode", int(code)}});
}

}  // namespace

// ---- HttpResponse ----

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    // Names compare without case, and the first match in arrival order wins when a header is
    // repeated.
    std::string wanted = lower(name);
    for (const auto& [n, v] : headers)
        if (lower(n) == wanted) return v;
    return std::nullopt;
}

// "Text/HTML; charset=utf-8" gives "text/html"; a reply without the header gives an empty string.
std::string HttpResponse::mediaType() const {
    auto ct = header("Content-Type");
    if (!ct) return {};
    std::string t = *ct;
    if (auto semi = t.find(';'); semi != std::string::npos) t.resize(semi);
    return lower(trim(t));
}

// ---- HttpTask ----

std::optional<HttpResponse> HttpTask::response() const {
    MutexLock lock(mutex_);
    return response_;
}

// Gives 0 until a response has been set, and also after a transfer that ended in an error.
long HttpTask::statusCode() const {
    MutexLock lock(mutex_);
    return response_ ? response_->status : 0;
}

// Only the first call wakes the worker. The wake function is copied under the lock and called
// outside it, so the task's mutex is not held while curl is called. The transfer itself is ended
// by the worker, which then reports Cancelled.
void HttpTask::cancel() {
    if (cancelled_.exchange(true)) return;
    std::function<void()> wake;
    {
        MutexLock lock(mutex_);
        wake = wake_;
    }
    if (wake) wake();
}

// Must run only once curl has let go of the transfer, since the easy handle reads the body from
// this very memory. explicit_bzero is used because a plain memset before a clear may be optimised
// away.
void HttpTask::wipeBody() {
    if (!request_.wipeBodyWhenDone || !request_.body) return;
    explicit_bzero(request_.body->data(), request_.body->size());
    request_.body->clear();
}

void HttpTask::setResponse(std::optional<HttpResponse> response) {
    MutexLock lock(mutex_);
    response_ = std::move(response);
}

// ---- CookieStore ----

void CookieStore::storeFromResponse(const std::string& host, const HttpHeaders& headers) {
    const std::string key = lower(host);
    MutexLock lock(mutex_);
    for (const auto& [name, value] : headers) {
        if (lower(name) != "set-cookie") continue;
        auto parsed = parseSetCookie(value, time(nullptr));
        if (!parsed) continue;
        Cookie cookie{std::move(parsed->value), std::nullopt};
        // A lifetime is counted on the steady clock, so setting the system time later neither
        // prolongs nor shortens it.
        if (parsed->lifetime) cookie.expires = std::chrono::steady_clock::now() + *parsed->lifetime;
        auto& jar = byHost_[key];
        // An expired cookie is the server's request to delete: "sid=x; Max-Age=0" removes "sid"
        // from this host's jar.
        if (parsed->expired)
            jar.erase(parsed->name);
        else
            jar[parsed->name] = std::move(cookie);
    }
}

// Cookies past their time are left out of the copy but stay in the store until they are replaced
// or deleted.
std::map<std::string, std::string> CookieStore::cookies(const std::string& host) const {
    std::map<std::string, std::string> out;
    MutexLock lock(mutex_);
    auto it = byHost_.find(lower(host));
    if (it == byHost_.end()) return out;
    auto now = std::chrono::steady_clock::now();
    for (const auto& [name, cookie] : it->second)
        if (!cookie.expires || *cookie.expires > now) out[name] = cookie.value;
    return out;
}

// Takes no lock itself, since cookies() does and returns a copy. The map gives name order, for
// example "a=1; b=2"; no cookies give an empty string.
std::string CookieStore::cookieHeader(const std::string& host) const {
    std::string header;
    for (const auto& [name, value] : cookies(host)) {
        if (!header.empty()) header += "; ";
        header += name + "=" + value;
    }
    return header;
}

void CookieStore::deleteCookies(const std::string& host) {
    MutexLock lock(mutex_);
    byHost_.erase(lower(host));
}

// ---- HttpClient ----

std::string HttpClient::hostOf(const std::string& url) {
    ensureCurlGlobal();
    std::string host;
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = lower(h);
        curl_free(h);
    }
    curl_url_cleanup(u);
    return host;
}

// Holds the curl handles, the worker and the queues. Callers touch only what the mutex guards and
// curl_multi_wakeup, which curl allows from any thread; the other calls on the multi handle belong
// to the worker while it runs.
struct HttpClient::Impl {
    // The file of a streamed body (owned by its transfer) or of one multipart part (owned by
    // curl's part once handed over).
    struct PartFile : UniqueFd {
        // A return of 0 tells curl the file has ended. An interrupted read is tried again; any
        // other failure aborts the transfer, which then maps to CannotReadFile.
        static size_t read(char* buffer, size_t size, size_t n, void* user) {
            auto* p = static_cast<PartFile*>(user);
            for (;;) {
                ssize_t got = ::read(p->fd, buffer, size * n);
                if (got >= 0) return size_t(got);
                if (errno != EINTR) return CURL_READFUNC_ABORT;
            }
        }
        // Lets curl rewind a part when it has to send the form again.
        static int seek(void* user, curl_off_t offset, int origin) {
            auto* p = static_cast<PartFile*>(user);
            return ::lseek(p->fd, off_t(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
        }
        static void free(void* user) { delete static_cast<PartFile*>(user); }
    };

    // One request on its way through curl. The callbacks and the error buffer hold its raw
    // address, so it is kept behind a unique_ptr and only the pointer moves between the queues.
    struct Transfer {
        std::shared_ptr<HttpTask> task;
        std::function<void(Result)> done;  // runs on the worker thread
        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        curl_mime* mime = nullptr;
        HttpResponse response;
        char errorBuffer[CURL_ERROR_SIZE] = {};
        std::chrono::steady_clock::time_point lastProgress;
        // Starts at -1, which no real count equals, so the first count seen is taken as progress
        // even when it is 0.
        curl_off_t lastBytes = -1;
        std::chrono::milliseconds stallTimeout{0};
        bool stalled = false;
        CurlDeadline deadline;
        bool tooLarge = false;
        size_t maxResponseBytes = 0;
        std::string host;
        PartFile bodyFile;
        bool bodyFileMissing = false;  // ends at once, nothing sent
        std::optional<Error> invalid;  // a request that must not be sent; ends at once
        curl_off_t lastUploaded = -1;
        uint64_t generation = 0;  // cancelAll calls before this transfer was submitted

        ~Transfer() {
            // The easy handle goes first because it still refers to the header list and the form.
            if (easy) curl_easy_cleanup(easy);
            if (headerList) curl_slist_free_all(headerList);
            if (mime) curl_mime_free(mime);
        }
    };

    HttpClient& owner;
    CURLM* multi = nullptr;
    // TLS sessions and DNS answers shared by every transfer of this client (the multi
    // handle already shares its connection cache among them). Used on the worker thread only.
    CURLSH* share = nullptr;
    std::thread worker;
    mutable Mutex mutex;
    std::deque<std::unique_ptr<Transfer>> pending GUARDED_BY(mutex);
    std::vector<std::unique_ptr<Transfer>> active;  // worker thread only
    // Rises in submit and falls at the end of finish, so it covers queued and active transfers
    // alike.
    size_t inFlight GUARDED_BY(mutex) = 0;
    bool stopping GUARDED_BY(mutex) = false;
    uint64_t cancelGeneration GUARDED_BY(mutex) = 0;
    std::atomic<uint64_t> nextId{1};

    explicit Impl(HttpClient& o) : owner(o) {
        ensureCurlGlobal();
        multi = curl_multi_init();
        // curl reads 0 as "no limit" here, so a configured 0 or a negative number becomes 1.
        // Transfers beyond the limits wait inside curl.
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, std::max(1L, owner.config_.maxConnectionsPerHost));
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, std::max(1L, owner.config_.maxConnections));
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::max(1L, owner.config_.maxConnections));
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        // Started last: run() uses the multi handle and the share at once, and also members
        // declared after the thread.
        worker = std::thread([this] { run(); });
    }

    ~Impl() {
        {
            MutexLock lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        worker.join();
        // The transfers still under way go first: a share that an easy handle still uses is
        // not freed by curl_share_cleanup (it answers "in use"), and its TLS sessions and DNS
        // answers would leak with it.
        for (const auto& t : active)
            if (t->easy) curl_multi_remove_handle(multi, t->easy);
        active.clear();
        pending.clear();
        curl_multi_cleanup(multi);
        if (curl_share_cleanup(share) == CURLSHE_IN_USE) {
            // curl still counts an easy handle on the share, which would be a fault of this
            // client; the share is kept, reachable, rather than freed under curl.
            KLOG_ERROR("the connection share is still in use at the client's end; it is kept");
            static Mutex keptMutex;
            static auto* kept PT_GUARDED_BY(keptMutex) = new std::vector<CURLSH*>();
            MutexLock lock(keptMutex);
            kept->push_back(share);
        }
    }

    static size_t onBody(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        // Checked before appending, so the body never grows past the limit: with a limit of 10 and
        // 8 bytes held, a chunk of 3 is refused.
        if (t->response.body.size() + size * n > t->maxResponseBytes) {
            t->tooLarge = true;
            return 0;  // curl ends the transfer with a write error
        }
        t->response.body.append(data, size * n);
        return size * n;
    }

    // curl passes one whole header line per call. The split is at the first colon, so a value such
    // as a URL keeps its own; the blank line that ends the headers has no colon and is ignored.
    static size_t onHeader(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::string line(data, size * n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line (after an interim 100 reply): start over.
            t->response.headers.clear();
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return size * n;
    }

    // curl calls this on the worker thread during a transfer; any return other than 0 ends it.
    // Before returning 1 for a stall it sets the flag by which finish tells that case from a
    // failed body file.
    static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
        auto* t = static_cast<Transfer*>(user);
        if (t->task->isCancelled()) return 1;
        const auto& progress = t->task->request().uploadProgress;
        // Reported only when the count has changed. The callback runs on the worker thread, so a
        // slow one holds up every other transfer of this client.
        if (progress && ultotal > 0 && ulnow != t->lastUploaded) {
            t->lastUploaded = ulnow;
            progress(int64_t(ulnow), int64_t(ultotal));
        }
        auto now = std::chrono::steady_clock::now();
        // The connection and its TLS handshake are bounded by the connect time-out: the
        // stall clock starts once the request goes out, so a slow handshake on a loaded
        // peer is not taken for a server that stopped answering.
        if (t->deadline.passed(t->easy, now, int64_t(ultotal), int64_t(dlnow))) return 1;
        // Bytes in both directions count together, so a long upload with no reply yet is not a
        // stall as long as it moves.
        curl_off_t bytes = dlnow + ulnow;
        if (!t->deadline.requestSent()) {
            t->lastProgress = now;
        } else if (bytes != t->lastBytes) {
            t->lastBytes = bytes;
            t->lastProgress = now;
        } else if (now - t->lastProgress > t->stallTimeout) {
            t->stalled = true;
            return 1;
        }
        return 0;
    }

    // Runs on the submitting thread and sends nothing. Problems found here are only recorded in
    // the transfer, so that they reach the caller through the normal completion rather than from
    // this call.
    std::unique_ptr<Transfer> prepare(HttpRequest request, std::function<void(Result)> done) {
        auto t = std::make_unique<Transfer>();
        t->task = std::make_shared<HttpTask>(nextId++, std::move(request));
        t->done = std::move(done);
        t->host = hostOf(t->task->request().url);
        t->stallTimeout = owner.config_.stallTimeout;
        t->deadline = CurlDeadline(owner.config_.deadlineAllowance, owner.config_.minimumBytesPerSecond);
        t->maxResponseBytes = owner.config_.maxResponseBytes;
        // A reference into the task, not a copy: curl keeps a bare pointer to the body bytes,
        // which must stay in place until the transfer ends.
        const HttpRequest& r = t->task->request();
        CURL* e = t->easy = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, owner.config_.protocols.c_str());
        // A redirect comes back to the caller as an ordinary 3xx response, so the request's
        // headers are not resent to another host.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Without this curl would shorten a path such as "/a/../b" to "/b" before sending it.
        curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(owner.config_.totalTimeout.count()));
        setCurlTrust(e, owner.config_.caFile);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(owner.config_.connectTimeout.count()));
        // Keeps curl from using signals for its time-outs, which would not suit a process with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        // Progress calls are off by default in curl; without this line neither stalls nor the
        // deadline would be noticed.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());

        bool hasContentType = false;
        for (const auto& [name, value] : r.headers) {
            // A colon or space in the name would shift where the name ends. The first bad header
            // stops the loop, and the worker then ends the request unsent.
            if (name.empty() || name.find_first_of(": ") != std::string::npos || !isValidHeaderText(name) ||
                !isValidHeaderText(value)) {
                // A line break in a value would end the header and start another one.
                t->invalid = Error(HttpClientError::Domain, HttpClientError::InvalidRequest,
                                   "A request header holds a character that headers cannot carry.",
                                   Dict{{"URL", r.url}, {"header", name}});
                break;
            }
            if (lower(name) == "content-type") hasContentType = true;
            t->headerList = curl_slist_append(t->headerList, (name + ": " + value).c_str());
        }
        std::string cookie = owner.cookies_.cookieHeader(t->host);
        // Stored cookies come from servers, so one with a control character drops the Cookie
        // header instead of failing the request.
        if (!isValidHeaderText(cookie)) cookie.clear();
        if (!cookie.empty()) t->headerList = curl_slist_append(t->headerList, ("Cookie: " + cookie).c_str());
        // A name with nothing after the colon removes curl's own header. Otherwise curl may send
        // "Expect: 100-continue" with a larger body and wait for the interim reply.
        t->headerList = curl_slist_append(t->headerList, "Expect:");

        if (r.bodyFile) {
            // Streamed from the file; a file that cannot be opened, or a link in its place,
            // fails the transfer.
            // Its length is the opened file's: a name swapped since says nothing of it.
            t->bodyFile.fd = PrivateFiles::openForReading(*r.bodyFile);
            struct stat st {};
            t->bodyFileMissing = t->bodyFile.fd < 0 || ::fstat(t->bodyFile.fd, &st) != 0;
            // Upload mode sends PUT by itself, so only other methods need to be named.
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &PartFile::read);
            curl_easy_setopt(e, CURLOPT_READDATA, &t->bodyFile);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(t->bodyFileMissing ? 0 : st.st_size));
            if (r.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            if (!hasContentType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
        } else if (!r.files.empty()) {
            t->mime = curl_mime_init(e);
            for (const auto& f : r.files) {
                curl_mimepart* part = curl_mime_addpart(t->mime);
                curl_mime_name(part, f.name.c_str());
                // Opened here, never through a link: what is sent is the file named, not
                // whatever a link put in its place points to.
                auto source = std::make_unique<PartFile>();
                source->fd = PrivateFiles::openForReading(f.path);
                struct stat st {};
                if (source->fd < 0 || ::fstat(source->fd, &st) != 0) {
                    // One unreadable file fails the whole request: the form stays incomplete, but
                    // the worker never starts a transfer with this flag set.
                    t->bodyFileMissing = true;
                    continue;
                }
                // Ownership passes to curl here, which calls PartFile::free when the form is
                // freed; hence the release().
                curl_mime_data_cb(part, curl_off_t(st.st_size), &PartFile::read, &PartFile::seek, &PartFile::free,
                                  source.release());
                curl_mime_filename(part, f.fileName.c_str());
                if (!f.contentType.empty()) curl_mime_type(part, f.contentType.c_str());
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (r.method == "GET") {
            // In this branch and the HEAD one a body in the request is not sent.
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            // POST, PUT, DELETE, ...: the body as given, or an empty one without a content type.
            const std::string* body = r.body ? &*r.body : nullptr;
            // The length is given explicitly because the body may hold zero bytes, at which curl
            // would otherwise stop counting.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
            // Removes the form content type that curl adds to a POST by default.
            if (!hasContentType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        // Set only after the last append, because the first append is what creates the list's
        // head.
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        return t;
    }

    // Gives the task back at once. It is copied out first because the transfer is moved into the
    // queue, where the worker may finish it before this call returns.
    std::shared_ptr<HttpTask> submit(HttpRequest request, std::function<void(Result)> done) {
        auto t = prepare(std::move(request), std::move(done));
        std::shared_ptr<HttpTask> task = t->task;
        {
            MutexLock lock(task->mutex_);
            task->wake_ = [m = multi] { curl_multi_wakeup(m); };
        }
        {
            MutexLock lock(mutex);
            // A request that arrives during shutdown is still queued, but as cancelled, so its
            // completion is called all the same.
            if (stopping) task->cancelled_ = true;
            // Stamped under the mutex that cancelAll also takes, so each request falls clearly
            // before or after such a call.
            t->generation = cancelGeneration;
            pending.push_back(std::move(t));
            ++inFlight;
        }
        curl_multi_wakeup(multi);
        return task;
    }

    // Runs on the worker thread, after the handle has left the multi handle or without its ever
    // having joined it. The order of the cases matters: a cancelled request reports Cancelled even
    // if curl had completed it, and the deadline and size cases come before the general mapping,
    // which would misname them.
    void finish(Transfer* t, CURLcode code) {
        Result result;
        result.task = t->task;
        const std::string& url = t->task->request().url;
        if (t->invalid) {
            result.error = t->invalid;
        } else if (t->task->isCancelled()) {
            result.error = transferError(code, {}, url, false, true);
        } else if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->response.status = status;
            result.response = std::move(t->response);
            // Stored before the completion is handed on, so a request made from that completion
            // already carries the new cookies.
            owner.cookies_.storeFromResponse(t->host, result.response->headers);
        } else if (t->deadline.hasPassed()) {
            result.error = Error(HttpClientError::Domain, HttpClientError::TimedOut,
                                 "The request did not finish within the time its size allows.", Dict{{"URL", url}});
        } else if (t->tooLarge) {
            result.error = Error(HttpClientError::Domain, HttpClientError::ResponseTooLarge, "The reply is too large.",
                                 Dict{{"URL", url}});
        } else {
            result.error = transferError(code, t->errorBuffer, url, t->stalled, false);
        }
        t->task->setResponse(result.response);
        t->task->wipeBody();
        {
            // The task may outlive the client: a later cancel must not touch the multi handle.
            MutexLock lock(t->task->mutex_);
            t->task->wake_ = nullptr;
        }
        auto done = std::move(t->done);
        // Counted until its completion is handed on (queued for its callback), so that a
        // caller who sees no request in flight and an idle queue knows nothing more comes.
        done(std::move(result));
        MutexLock lock(mutex);
        --inFlight;
    }

    // Each pass takes in new requests, ends cancelled ones, lets curl work, collects finished
    // transfers and then sleeps. The mutex is held only while the queue and flags are read, never
    // around finish, which locks it itself.
    void run() {
        for (;;) {
            bool stop;
            uint64_t generation;
            std::vector<std::unique_ptr<Transfer>> unstartable;
            {
                MutexLock lock(mutex);
                stop = stopping;
                generation = cancelGeneration;
                while (!pending.empty()) {
                    auto t = std::move(pending.front());
                    pending.pop_front();
                    if (t->bodyFileMissing || t->invalid) {
                        unstartable.push_back(std::move(t));
                        continue;
                    }
                    // Reset here so that time spent waiting in the queue does not count towards a
                    // stall.
                    t->lastProgress = std::chrono::steady_clock::now();
                    // Joined to the share here, not where the request is prepared: curl
                    // counts the handles on a share without a lock, and they leave it on
                    // this thread.
                    curl_easy_setopt(t->easy, CURLOPT_SHARE, share);
                    curl_multi_add_handle(multi, t->easy);
                    active.push_back(std::move(t));
                }
            }
            for (auto& t : unstartable) finish(t.get(), CURLE_READ_ERROR);
            for (auto& t : active)
                if (stop || t->generation < generation) t->task->cancelled_ = true;
            // Cancelled transfers end now, without waiting for curl to call back.
            for (size_t i = 0; i < active.size();) {
                if (active[i]->task->isCancelled()) {
                    auto t = std::move(active[i]);
                    active.erase(active.begin() + long(i));
                    // The handle must leave the multi handle before the transfer is destroyed at
                    // the end of this block, which cleans it up.
                    curl_multi_remove_handle(multi, t->easy);
                    finish(t.get(), CURLE_ABORTED_BY_CALLBACK);
                } else {
                    ++i;
                }
            }
            if (stop && active.empty()) {
                // A request may have been queued since the first look at the top of the loop;
                // another pass then takes it in and cancels it, so that no completion is lost.
                MutexLock lock(mutex);
                if (pending.empty()) return;
                continue;
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                // Copied out now, because curl's message is no longer valid once the handle has
                // been removed.
                CURLcode code = msg->data.result;
                auto it = std::find_if(active.begin(), active.end(), [&](const auto& t) { return t->easy == easy; });
                if (it == active.end()) continue;
                auto t = std::move(*it);
                active.erase(it);
                curl_multi_remove_handle(multi, easy);
                finish(t.get(), code);
            }
            // With transfers under way, wake at least every 50 ms so that stalls are noticed on
            // time; an idle client sleeps until a submit, a cancel or the shutdown wakes it.
            curl_multi_poll(multi, nullptr, 0, active.empty() ? 60000 : 50, nullptr);
        }
    }
};

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>(*this)) {}

// Waits for the worker, so outstanding requests end as cancelled and their completions are handed
// on first. The reset is explicit because the worker still uses the configuration and cookies,
// which are alive until this body ends.
HttpClient::~HttpClient() {
    cancelAll();
    impl_.reset();
}

// The cast matters: where char is signed, UTF-8 bytes would be negative and count as control
// characters. Tabs and bytes from 0x80 up are allowed.
bool HttpClient::isValidHeaderText(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

std::shared_ptr<HttpTask> HttpClient::start(HttpRequest request, Completion completion,
                                            std::shared_ptr<DispatchQueue> queue) {
    if (!queue) queue = DispatchQueue::main();
    // The worker only queues the completion, so the caller's code runs on the given queue and may
    // itself call perform().
    return impl_->submit(std::move(request), [completion = std::move(completion), queue](Result r) mutable {
        if (!completion) return;
        queue->async(
            [completion = std::move(completion), r = std::move(r)] { completion(r.task, r.response, r.error); });
    });
}

// Blocks until the worker has finished the request. It must not be called from an upload progress
// callback, which runs on that same worker and would wait for itself. The promise is shared
// because std::function needs a copyable callable.
HttpClient::Result HttpClient::perform(HttpRequest request) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    impl_->submit(std::move(request), [promise](Result r) { promise->set_value(std::move(r)); });
    return future.get();
}

// Returns without waiting; the completions of the cancelled requests follow later.
void HttpClient::cancelAll() {
    // The worker cancels every transfer submitted before this call.
    {
        MutexLock lock(impl_->mutex);
        impl_->cancelGeneration++;
    }
    curl_multi_wakeup(impl_->multi);
}

size_t HttpClient::requestsInFlight() const {
    MutexLock lock(impl_->mutex);
    return impl_->inFlight;
}

}  // namespace korvel
