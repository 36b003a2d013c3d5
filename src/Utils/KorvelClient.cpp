/*
 * Talks to the service over HTTPS: builds requests, sends them, judges the replies and hands the
 * results to callbacks. A typical endpoint forms its path, pairs its callbacks with a shape reader
 * through typed, and goes through send to startRequest; the reply is judged by interpret on a
 * background queue and delivered on the main queue. postSyncToPath shares the building and judging
 * but blocks and returns a dictionary. mutex_ guards the token and the log source, sharedMutex the
 * shared client and the session renewer. Log upload ensures a session first, then rolls the log
 * and sends the closed files.
 */
#include "Utils/KorvelClient.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BuildConfig.h"
#include "Platform/Dispatch.h"
#include "Platform/FileLogger.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"
#include "Platform/PrivateFiles.h"
#include "ServiceRecords/JsonRead.h"
#include "Utils/DeviceUtil.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {

// Puts the request path into the error's info under "URL", so a handler can tell which request
// failed; extra adds further entries such as the status code.
Error clientError(long code, std::string description, const std::string& path, Dict extra = {}) {
    Dict info{{"URL", path}};
    info.merge(extra);
    return Error(KorvelClientError::Domain, code, std::move(description), std::move(info));
}

// For a reply that passed interpret but has the wrong shape. The expected text completes the
// sentence, as in "a list of teams".
Error unexpectedReply(const std::string& path, const char* expected) {
    return clientError(KorvelClientError::UnexpectedReply, fmt::format("The service's reply is not {}.", expected),
                       path);
}

// The comparison is exact, so the argument has to be the bare lower-case type without parameters
// such as a charset.
bool acceptableJsonType(const std::string& mediaType) {
    return mediaType == "application/json" || mediaType == "text/json" || mediaType == "text/javascript";
}

// The reply rules: 2xx; a non-empty body must be JSON by its content type; an empty body
// or a single blank is no object; JSON null stays a null value.
struct Outcome {
    // At most one of the two is set. Both empty means the request succeeded but brought no object.
    std::optional<Value> reply;
    std::optional<Error> error;
};

// The order of the checks decides the result: response, status, empty body, content type, single
// blank, JSON. A 500 with a perfectly good JSON body is therefore BadStatus, and a 204 without a
// content type is a success.
Outcome interpret(const std::optional<HttpResponse>& response, const std::optional<Error>& transportError,
                  const std::string& path) {
    Outcome out;
    if (!response) {
        // A missing response without a transport error still needs a reason, so a generic error is
        // made up for it.
        Error e =
            transportError ? *transportError : Error(HttpClientError::Domain, HttpClientError::Unknown, "no reply");
        e.userInfo.set("URL", path);
        out.error = std::move(e);
        return out;
    }
    const long status = response->status;
    if (status < 200 || status > 299) {
        out.error =
            clientError(KorvelClientError::BadStatus, fmt::format("Request failed: the service answered {}.", status),
                        path, Dict{{"statusCode", status}});
        return out;
    }
    // Has to come before the content type test, since a reply without a body may well name no type
    // and would be refused there.
    if (response->body.empty()) return out;
    if (!acceptableJsonType(response->mediaType())) {
        out.error = clientError(KorvelClientError::UnacceptableContentType,
                                fmt::format("Request failed: unacceptable content type \"{}\".", response->mediaType()),
                                path, Dict{{"statusCode", status}});
        return out;
    }
    // Comes after the content type test, so a lone blank passes only with an accepted type. Given
    // to the parser, it would be refused as bad JSON.
    if (response->body == " ") return out;
    // Parsed straight into a value, with the nesting limited: a hostile reply cannot run the
    // parser out of stack, and text that is not UTF-8 is refused like any other bad JSON.
    auto v = Value::parseJson(response->body);
    if (!v) {
        out.error = clientError(KorvelClientError::CannotParseResponse, "The service's reply is not valid JSON.", path,
                                Dict{{"statusCode", status}});
        return out;
    }
    out.reply = std::move(*v);
    return out;
}

// Replaced by tests while replies may be in flight: each call runs its own copy.
Mutex replyParsedHookMutex;
// Held by shared pointer so that a reply copies just the reference under the lock and calls the
// function after releasing it, even if the hook is replaced in the meantime.
std::shared_ptr<const std::function<void()>> replyParsedHookInstance GUARDED_BY(replyParsedHookMutex);

std::shared_ptr<const std::function<void()>> replyParsedHook() {
    MutexLock lock(replyParsedHookMutex);
    return replyParsedHookInstance;
}

Mutex sharedMutex;
// Never destroyed: at exit the client's worker must not outlive the main queue it posts to.
std::shared_ptr<KorvelClient>& sharedClient() REQUIRES(sharedMutex) {
    static auto* client = new std::shared_ptr<KorvelClient>();
    return *client;
}
std::shared_ptr<SessionRenewer> installedRenewer GUARDED_BY(sharedMutex);

// The host (and port) of the server-address preference.
std::string serverAddress() {
    // The stored preference wins; the host set at build time serves when there is none.
    if (auto address = PreferenceController::serverAddress()) return *address;
    return KORVEL_SERVICE_HOST;
}

// An extra CA certificate to trust for the service, from KORVEL_SERVICE_CA_FILE (for a
// staging or test service); verification stays on either way.
std::optional<std::filesystem::path> extraCaFile() {
    const char* file = std::getenv("KORVEL_SERVICE_CA_FILE");
    // A variable that is set but empty counts as unset.
    if (!file || !*file) return std::nullopt;
    return std::filesystem::path(file);
}

// Goes by the last extension in lower case: "App.LOG" is text/plain, and "app.log.gz" is
// application/gzip because its extension is just ".gz". Other names are sent as plain bytes.
const char* contentTypeForFile(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == ".log" || ext == ".txt") return "text/plain";
    if (ext == ".json") return "application/json";
    if (ext == ".gz") return "application/gzip";
    return "application/octet-stream";
}

// Reads a list of objects with the record reader; a non-array or a non-object element is a wrong shape.
template <class T, class Reader>
std::optional<std::vector<T>> readList(const std::optional<Value>& reply, Reader read) {
    if (!reply) return std::nullopt;
    const Array* a = reply->asArray();
    if (!a) return std::nullopt;
    std::vector<T> out;
    for (const Value& v : *a) {
        const Dict* d = v.asDict();
        // Gives up the records read so far, so the caller gets the full list or an error and not a
        // part of it.
        if (!d) return std::nullopt;
        out.push_back(read(*d));
    }
    return out;
}

// The result points into reply and must not be used after that value is gone.
const Dict* replyObject(const std::optional<Value>& reply) { return reply ? reply->asDict() : nullptr; }

// Fits the file logger to the LogFileSource interface that uploadClosedLogFiles works with. It
// shares ownership, so the logger stays alive while an upload still uses it.
class FileLoggerFiles : public LogFileSource {
public:
    explicit FileLoggerFiles(std::shared_ptr<FileLogger> logger) : logger_(std::move(logger)) {}
    void rollLogFile() override { logger_->rollLogFile(); }
    std::vector<std::filesystem::path> closedLogFiles() override { return logger_->closedLogFiles(); }

private:
    std::shared_ptr<FileLogger> logger_;
};

}  // namespace

std::shared_ptr<LogFileSource> logFilesOf(std::shared_ptr<FileLogger> logger) {
    return std::make_shared<FileLoggerFiles>(std::move(logger));
}

namespace {
// Takes the smaller value of each pair, so a caller's configuration can tighten these two limits
// but not raise them.
HttpClientConfig apiLimits(HttpClientConfig config) {
    config.totalTimeout = std::min(config.totalTimeout, KorvelClient::kRequestDeadline);
    config.maxResponseBytes = std::min(config.maxResponseBytes, KorvelClient::kMaxReplyBytes);
    return config;
}
}  // namespace

KorvelClient::KorvelClient(const std::string& host, HttpClientConfig config)
    : baseURL_("https://" + host), host_(HttpClient::hostOf("https://" + host)), http_(apiLimits(std::move(config))) {
    // Read once for the life of the client: a later change of the language variables or of the
    // system version does not reach these headers. The token is not among them, since it changes;
    // requestHeaders adds it.
    headers_ = {
        {"Accept", "application/json"},
        {"korvel-os-version", ProcessInfoHelper::operatingSystemVersionStringNumber()},
        {"User-Agent", fmt::format("{}/{}.{}", KORVEL_BUNDLE_IDENTIFIER, KORVEL_SHORT_VERSION, KORVEL_BUILD_NUMBER)},
        {"Accept-Language", acceptLanguage()},
    };
}

KorvelClient::~KorvelClient() = default;

// The first call creates the client, under the lock so that two simultaneous first callers get the
// same one. The server address and the CA file are read at that moment, so a later change of the
// preference leaves an existing client as it is.
std::shared_ptr<KorvelClient> KorvelClient::sharedInstance() {
    MutexLock lock(sharedMutex);
    if (!sharedClient()) {
        HttpClientConfig config;
        config.caFile = extraCaFile();
        sharedClient() = std::make_shared<KorvelClient>(serverAddress(), std::move(config));
    }
    return sharedClient();
}

// Changes just the slot: code that already holds the previous client goes on using it. Setting
// null makes the next sharedInstance call create a new one.
void KorvelClient::setSharedInstanceForTesting(std::shared_ptr<KorvelClient> client) {
    MutexLock lock(sharedMutex);
    sharedClient() = std::move(client);
}

void KorvelClient::setSessionRenewer(std::shared_ptr<SessionRenewer> renewer) {
    MutexLock lock(sharedMutex);
    installedRenewer = std::move(renewer);
}

// Hands out a copy, so the renewer is called after sharedMutex is released and may itself use the
// shared client.
std::shared_ptr<SessionRenewer> KorvelClient::sessionRenewer() {
    MutexLock lock(sharedMutex);
    return installedRenewer;
}

// With a renewer installed, the whole task is its own. Without one, the refused token is dropped,
// because nothing here could replace it, and the promise is rejected with NoSession.
Promise<Nothing> KorvelClient::renewSessionAfterUnauthorized() {
    if (auto renewer = sessionRenewer()) return renewer->renewAfterUnauthorized();
    sharedInstance()->setAccessToken(std::nullopt);
    KLOG_ERROR("{}", logNetwork("No session is installed; a refused session cannot be renewed", nullptr));
    return Promise<Nothing>::rejected(
        Error(KorvelClientError::Domain, KorvelClientError::NoSession, "No session is installed."));
}

// Keeps the unreserved URL characters and writes other bytes as "%" and two hexadecimal digits. It
// works byte by byte on UTF-8, so "é" becomes "%C3%A9", and a space becomes "%20" rather than "+".
std::string KorvelClient::percentEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += char(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string KorvelClient::queryString(const Dict& parameters) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [k, v] : parameters) pairs.emplace_back(k, v.description());
    // Sorting by key makes the same parameters give the same URL whatever order the dictionary
    // yields them in: "b" and "a" come out as "a=...&b=...".
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += percentEscape(k) + "=" + percentEscape(v);
    }
    return out;
}

// Builds the header value from the colon-separated LANGUAGE list or, when that yields no entry,
// from the first non-empty variable of LC_ALL, LC_MESSAGES and LANG. "de_DE:fr" gives "de-DE;q=1,
// fr;q=0.9".
std::string KorvelClient::acceptLanguage() {
    std::vector<std::string> languages;
    auto add = [&](std::string tag) {
        // The encoding and the modifier are cut before the test for "C", so "C.UTF-8" becomes "en"
        // as well, and "de_DE.UTF-8" ends as "de-DE".
        if (auto dot = tag.find_first_of(".@"); dot != std::string::npos) tag.resize(dot);
        if (tag.empty() || tag == "C" || tag == "POSIX") tag = "en";
        std::replace(tag.begin(), tag.end(), '_', '-');
        // Two entries may come down to the same tag once cut, such as "en_US.UTF-8" and "en_US";
        // the first keeps its place and its weight.
        if (std::find(languages.begin(), languages.end(), tag) == languages.end()) languages.push_back(tag);
    };
    const char* list = std::getenv("LANGUAGE");
    if (list && *list) {
        std::string s(list);
        size_t start = 0;
        while (start <= s.size()) {
            size_t colon = s.find(':', start);
            std::string part = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // Skips the empty parts of "de::fr" or of a list that ends in a colon; add would turn
            // them into "en".
            if (!part.empty()) add(part);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    if (languages.empty()) {
        const char* locale = nullptr;
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
            if (const char* v = std::getenv(var); v && *v) {
                locale = v;
                break;
            }
        add(locale ? locale : "en");
    }
    std::string out;
    double q = 1.0;
    for (size_t i = 0; i < languages.size() && i < 6; ++i) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{};q={:.1g}", languages[i], q);
        // The weights run from 1 down to 0.5 in steps of 0.1, so at most six languages are named.
        // The small margin absorbs the rounding error of the repeated subtraction, and the
        // one-digit format keeps it out of the text.
        if (q <= 0.5 + 1e-9) break;
        q -= 0.1;
    }
    return out;
}

// Copies the fixed headers and adds the token under one lock. A request thus carries the token of
// the moment it was built; a later setAccessToken does not alter it.
HttpHeaders KorvelClient::requestHeaders() const {
    MutexLock lock(mutex_);
    HttpHeaders h = headers_;
    if (accessToken_) h.emplace_back("korvel-authtoken", *accessToken_);
    return h;
}

std::string KorvelClient::absoluteURL(const std::string& path) const {
    // The base URL's path is empty, so a path with or without its leading "/" reaches the same place.
    if (!path.empty() && path.front() == '/') return baseURL_ + path;
    return baseURL_ + "/" + path;
}

std::string KorvelClient::pathSegment(const std::string& id) {
    // Every id is one segment: "/", "?", "#" and "%" are escaped, and a segment of dots
    // alone (which a server would fold into its parent) is escaped too.
    std::string out = percentEscape(id);
    // percentEscape leaves dots alone, so ".." would get through unchanged. Here it becomes
    // "%2E%2E", while "1.2" keeps its dot.
    if (!id.empty() && id.find_first_not_of('.') == std::string::npos) {
        out.clear();
        for (size_t i = 0; i < id.size(); ++i) out += "%2E";
    }
    return out;
}

// Replaces the "%@" marks in order, one escaped segment for each id: "/api/v2/teams/%@/groups"
// with "7" gives "/api/v2/teams/7/groups". An absent id is written as "(null)", which send and
// postSyncToPath look for to refuse the request. An id that really reads "(null)" does not trigger
// this, as its parentheses are escaped.
std::string KorvelClient::formatPath(const std::string& pattern, const std::vector<std::optional<std::string>>& ids) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "%@") == 0) {
            out += next < ids.size() && ids[next] ? pathSegment(*ids[next]) : std::string("(null)");
            ++next;
            // Together with the loop's own step this passes both characters of the mark.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

namespace {
// Checks the keys and the direct text values, the parts that queryString turns into the URL.
bool allTextIsUtf8(const Dict& d) {
    for (const auto& [k, v] : d)
        if (!isValidUtf8(k) || (v.isString() && !isValidUtf8(*v.asString()))) return false;
    return true;
}
}  // namespace

// Returns the finished request or an error, and sends nothing itself. Parameters go into the query
// string for GET and into a JSON body for other methods. Null parameters leave out both body and
// Content-Type; an empty dictionary adds nothing to a GET but is still encoded as a body
// elsewhere.
std::variant<HttpRequest, Error> KorvelClient::buildRequest(const std::string& method, const std::string& path,
                                                            const Dict* parameters) const {
    auto unencodable = [&] {
        return clientError(KorvelClientError::CannotEncodeRequest,
                           "The request holds text that cannot be sent (it is not UTF-8).", path);
    };
    HttpRequest r;
    r.method = method;
    r.url = absoluteURL(path);
    r.headers = requestHeaders();
    if (method == "GET") {
        if (parameters && !parameters->empty()) {
            if (!allTextIsUtf8(*parameters)) return unencodable();
            r.url += "?" + queryString(*parameters);
        }
    } else if (parameters) {
        auto body = Value(*parameters).toJsonText();
        if (!body) return unencodable();
        r.body = std::move(*body);
        r.headers.emplace_back("Content-Type", "application/json");
    }
    return r;
}

// Returns the task, or null when the request was refused before it started. Callers have to expect
// two kinds of refusal: a path with a missing id calls failure at once on the calling thread,
// while text that cannot be encoded is reported later on the main queue.
KorvelClient::TaskPtr KorvelClient::send(const std::string& method, const std::string& path, const Dict* parameters,
                                         Success success, Failure failure) {
    if (path.find("(null)") != std::string::npos) {
        Dict details{{"URL", path}, {"Params", parameters ? Value(*parameters) : Value()}};
        KLOG_ERROR("{}", logNetwork("NullInURL", details));
        // Runs before send returns, so the handler must not rely on the caller having finished its
        // own setup.
        if (failure) failure(nullptr, Error(KorvelClientError::Domain, KorvelClientError::NullInURL));
        return nullptr;
    }
    auto request = buildRequest(method, path, parameters);
    if (auto* e = std::get_if<Error>(&request)) {
        if (failure) DispatchQueue::main()->async([failure = std::move(failure), e = *e] { failure(nullptr, e); });
        return nullptr;
    }
    return startRequest(std::move(std::get<HttpRequest>(request)), path, std::move(success), std::move(failure));
}

KorvelClient::TaskPtr KorvelClient::startRequest(HttpRequest request, const std::string& path, Success success,
                                                 Failure failure) {
    // The reply is parsed on a background queue; the main queue only gets the result.
    return http_.start(
        std::move(request),
        [path, success = std::move(success), failure = std::move(failure)](
            const TaskPtr& task, const std::optional<HttpResponse>& response, const std::optional<Error>& error) {
            // Shared, so that the closure queued for the main queue carries a pointer and not a
            // copy of the parsed reply.
            auto outcome = std::make_shared<Outcome>(interpret(response, error, path));
            DispatchQueue::main()->async([task, outcome, success, failure] {
                // One handler at most is called. Success also gets replies without a body, as
                // none, so it must not assume that there is a value.
                if (outcome->error) {
                    if (failure) failure(task, *outcome->error);
                } else if (success) {
                    success(task, outcome->reply);
                }
            });
            // After the result is on the main queue: a test that sees the count reached and
            // the main queue empty knows the result was handled.
            if (auto hook = replyParsedHook()) (*hook)();
        },
        DispatchQueue::global());
}

void KorvelClient::setReplyParsedHookForTesting(std::function<void()> hook) {
    // An empty function takes the hook away. The wrapping is done before the lock, which is then
    // held just for the exchange of the pointer.
    auto instance = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    MutexLock lock(replyParsedHookMutex);
    replyParsedHookInstance = std::move(instance);
}

KorvelClient::TaskPtr KorvelClient::GET(const std::string& path, const Dict* parameters, Success success,
                                        Failure failure) {
    return send("GET", path, parameters, std::move(success), std::move(failure));
}

KorvelClient::TaskPtr KorvelClient::POST(const std::string& path, const Dict* parameters, Success success,
                                         Failure failure) {
    return send("POST", path, parameters, std::move(success), std::move(failure));
}

KorvelClient::TaskPtr KorvelClient::PUT(const std::string& path, const Dict* parameters, Success success,
                                        Failure failure) {
    return send("PUT", path, parameters, std::move(success), std::move(failure));
}

// Blocks the calling thread until the transfer ends. Every outcome comes back as one dictionary:
// an object reply as it is, a failure with "success" false, the status as text and the error's
// domain, code and description. The caller has to look at "success" to tell a failure from a
// reply.
Dict KorvelClient::postSyncToPath(const std::string& path, const Dict* parameters) {
    auto failureDict = [](long status, const std::optional<Error>& e) {
        Value error;
        if (e) error = Dict{{"domain", e->domain}, {"code", e->code}, {"description", e->description}};
        return Dict{{"success", false}, {"statusCode", fmt::format("{}", status)}, {"error", error}};
    };
    if (path.find("(null)") != std::string::npos) {
        Dict details{{"URL", path}, {"Params", parameters ? Value(*parameters) : Value()}};
        KLOG_ERROR("{}", logNetwork("NullInURL", details));
        return failureDict(0, Error(KorvelClientError::Domain, KorvelClientError::NullInURL));
    }
    auto request = buildRequest("POST", path, parameters);
    if (auto* e = std::get_if<Error>(&request)) return failureDict(0, *e);
    HttpClient::Result r = http_.perform(std::move(std::get<HttpRequest>(request)));
    Outcome o = interpret(r.response, r.error, path);
    // Status "0" means that no response came. Otherwise the real status is given even when the
    // body was the problem, so broken JSON in a 200 reply yields "200" along with "success" false.
    if (o.error) return failureDict(r.response ? r.response->status : 0, o.error);
    // An empty or blank body offers nothing to return, so a fixed entry stands for the success.
    if (!o.reply) return Dict{{"result", "Great Success!"}};
    if (const Dict* d = o.reply->asDict()) return *d;
    // A reply that is not an object still has to come back as a dictionary.
    return Dict{{"result", *o.reply}};
}

// Passing none ends the session without an error. A refused token also clears the earlier one, so
// the client does not go on with the old session; the returned error tells the caller why.
std::optional<Error> KorvelClient::setAccessToken(std::optional<std::string> token) {
    std::optional<Error> refused;
    if (token && (!HttpClient::isValidHeaderText(*token) || !isValidUtf8(*token))) {
        // A token that would break out of its header is no session: keep none.
        refused = Error(KorvelClientError::Domain, KorvelClientError::InvalidToken,
                        "The service sent a session token that cannot be used.");
        token.reset();
    }
    {
        // Token and cookies change under the same lock that requestHeaders takes. A request built
        // at the same time therefore reads its token either before both steps or after both.
        MutexLock lock(mutex_);
        accessToken_ = std::move(token);
        http_.cookieStore().deleteCookies(host_);
    }
    if (refused) KLOG_ERROR("{}", logNetwork("InvalidSessionToken", nullptr));
    return refused;
}

std::optional<std::string> KorvelClient::accessToken() const {
    MutexLock lock(mutex_);
    return accessToken_;
}

// Without a source, uploadClosedLogFiles returns before doing anything, so this has to be set
// before an upload can send files.
void KorvelClient::setLogFileSource(std::shared_ptr<LogFileSource> source) {
    MutexLock lock(mutex_);
    logFiles_ = std::move(source);
}

// Returns without waiting for the upload. The steps run in order: the renewer ensures a session,
// started from the main thread, then the logger is flushed, then the file work goes to a
// background queue. The closures hold self, which keeps the client alive until then and requires
// that it is owned by a shared pointer.
void KorvelClient::uploadLogFile() {
    auto run = [self = shared_from_this()] {
        auto renewer = sessionRenewer();
        if (!renewer) {
            KLOG_ERROR("{}",
                       logNetwork("No session renewer is installed; the logs stay until the next upload", nullptr));
            return;
        }
        renewer->ensureSessionInBackground().then([self](const Nothing&) {
            // Comes before the log is rolled, so that lines still waiting in the logger can get
            // into the file about to be closed.
            Logger::shared().flush();
            DispatchQueue::global()->async([self] { self->uploadClosedLogFiles(); });
        });
    };
    // The login runs on the main thread; a caller elsewhere hands it over.
    if (isMainThread())
        run();
    else
        DispatchQueue::main()->async(run);
}

void KorvelClient::uploadClosedLogFiles() {
    std::shared_ptr<LogFileSource> source;
    {
        MutexLock lock(mutex_);
        // The pointer is copied so that the file work runs with the lock released; requestHeaders
        // below takes the same mutex.
        source = logFiles_;
    }
    if (!source) return;
    // Rolling comes before listing, so that the file in use until now can be among the closed ones
    // and go out in this run.
    source->rollLogFile();
    for (const auto& file : source->closedLogFiles()) {
        // A link where a log file belongs is not followed: its target is never sent.
        if (!PrivateFiles::isPlainFile(file)) continue;
        HttpRequest r;
        r.method = "POST";
        r.url = absoluteURL("/api/v2/logfile");
        r.headers = requestHeaders();
        r.files.push_back({"logfile", file.filename().string(), contentTypeForFile(file), file});
        http_.start(std::move(r),
                    [file](const TaskPtr&, const std::optional<HttpResponse>& response, const std::optional<Error>&) {
                        // The file is deleted only after a 2xx answer; otherwise it stays on disk
                        // and a later upload can list it again. The error-code form of remove
                        // keeps a failed deletion from throwing inside the callback.
                        if (response && response->status >= 200 && response->status <= 299) {
                            std::error_code ec;
                            std::filesystem::remove(file, ec);
                        }
                    });
    }
}

void KorvelClient::cancelAllOperations() { http_.cancelAll(); }

size_t KorvelClient::operationCount() const { return http_.requestsInFlight(); }

// ---- Endpoints ----

namespace {
// Appends text as a JSON string without ever reallocating (capacity is reserved by the caller),
// so no stray copy of a secret is left in freed memory.
void appendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    out += '"';
}
}  // namespace

// Builds its body by hand instead of passing parameters to POST, because a dictionary and its
// encoded text would leave further copies of the password in memory. From startRequest on, the
// reply is treated like that of other requests.
void KorvelClient::login(const std::string& username, const std::string& password, Success success, Failure failure) {
    const std::string path = "/api/v2/login";
    // Neither appendJsonString nor buildRequest without parameters checks the encoding, so it has
    // to happen here.
    if (!isValidUtf8(username) || !isValidUtf8(password)) {
        Error e = clientError(KorvelClientError::CannotEncodeRequest,
                              "The request holds text that cannot be sent (it is not UTF-8).", path);
        if (failure) DispatchQueue::main()->async([failure = std::move(failure), e] { failure(nullptr, e); });
        return;
    }
    // The body holding the password is built once, in place, and wiped when the transfer ends.
    auto request = std::get<HttpRequest>(buildRequest("POST", path, nullptr));
    std::string body;
    // Enough for the worst case: an escaped byte takes at most six characters, and the two keys,
    // the braces and the quotes take 29, below the 32 set aside. The appends below rely on this to
    // stay in one buffer.
    body.reserve(32 + 6 * (username.size() + password.size()));
    body += "{\"username\":";
    appendJsonString(body, username);
    body += ",\"password\":";
    appendJsonString(body, password);
    body += '}';
    // Moved, not copied, so that no second buffer with the password remains.
    request.body = std::move(body);
    request.wipeBodyWhenDone = true;
    request.headers.emplace_back("Content-Type", "application/json");
    startRequest(std::move(request), path, std::move(success), std::move(failure));
}

namespace {

// Adapts a typed reader to the raw handlers: a reader that gives none means a wrong shape.
template <class T>
std::pair<KorvelClient::Success, KorvelClient::Failure>
typed(std::string path, std::function<std::optional<T>(const std::optional<Value>&)> read,
      KorvelClient::Typed<T> success, KorvelClient::Fail failure, const char* expected) {
    // Both handlers need the failure callback, the success handler for replies of the wrong shape,
    // so they share one instance.
    auto fail = std::make_shared<KorvelClient::Fail>(std::move(failure));
    KorvelClient::Success s = [path, read = std::move(read), success = std::move(success), fail,
                               expected](const KorvelClient::TaskPtr&, const std::optional<Value>& reply) {
        // The reader also sees a reply of none. An empty body thus becomes an UnexpectedReply
        // error for readers that require data, although interpret let it pass.
        std::optional<T> value = read(reply);
        if (!value) {
            if (*fail) (*fail)(unexpectedReply(path, expected));
            return;
        }
        if (success) success(*value);
    };
    KorvelClient::Failure f = [fail](const KorvelClient::TaskPtr&, const Error& e) {
        if (*fail) (*fail)(e);
    };
    return {std::move(s), std::move(f)};
}

// Ignores the reply, so what interpret accepts counts as success whatever its shape, an empty body
// included.
KorvelClient::Success done(KorvelClient::Done d) {
    return [d = std::move(d)](const KorvelClient::TaskPtr&, const std::optional<Value>&) {
        if (d) d();
    };
}

// Drops the task for callers that need just the error.
KorvelClient::Failure plain(KorvelClient::Fail f) {
    return [f = std::move(f)](const KorvelClient::TaskPtr&, const Error& e) {
        if (f) f(e);
    };
}

// None covers both a reply that is no object and a key without usable text. Passed on through
// typed, either one ends as an UnexpectedReply error.
std::optional<std::string> textKey(const std::optional<Value>& reply, const char* key) {
    const Dict* d = replyObject(reply);
    if (!d) return std::nullopt;
    return jsonread::text(*d, key);
}

std::optional<bool> boolKey(const std::optional<Value>& reply, const char* key) {
    const Dict* d = replyObject(reply);
    if (!d) return std::nullopt;
    const Value* v = d->find(key);
    // A missing key is none and not false, so getHasScore reports a wrong reply instead of
    // claiming that there is no score.
    if (!v) return std::nullopt;
    return v->asBool();
}

// Keeps an absent id in the parameters as an explicit null instead of leaving out its key.
Value orNullValue(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

// Delivers only the teams in which the user's role is "Coach" or "Administrator". Other teams are
// left out without an error, so the list may be empty, but an element that is no object makes the
// whole reply fail.
KorvelClient::TaskPtr KorvelClient::getTeams(Typed<std::vector<Team>> success, Fail failure) {
    const std::string path = "/api/v2/teams";
    auto [s, f] = typed<std::vector<Team>>(
        path,
        [](const std::optional<Value>& reply) -> std::optional<std::vector<Team>> {
            if (!reply || !reply->asArray()) return std::nullopt;
            std::vector<Team> teams;
            for (const Value& v : *reply->asArray()) {
                const Dict* d = v.asDict();
                if (!d) return std::nullopt;
                auto role = (*d)["role"].asString();
                if (role == "Coach" || role == "Administrator") teams.push_back(Team::initWithJsonData(*d));
            }
            return teams;
        },
        std::move(success), std::move(failure), "a list of teams");
    return GET(path, nullptr, std::move(s), std::move(f));
}

// Shows the usual pattern of a read: the path is made from the ids, typed joins reader and
// callbacks, and GET sends the request. Without a teamId the path holds "(null)", so failure gets
// NullInURL and the returned task is null.
KorvelClient::TaskPtr KorvelClient::getGroups(const std::optional<std::string>& teamId,
                                              Typed<std::vector<Group>> success, Fail failure) {
    const std::string path = formatPath("/api/v2/teams/%@/groups", {teamId});
    auto [s, f] = typed<std::vector<Group>>(
        path, [](const std::optional<Value>& r) { return readList<Group>(r, Group::initWithJsonData); },
        std::move(success), std::move(failure), "a list of groups");
    return GET(path, nullptr, std::move(s), std::move(f));
}

KorvelClient::TaskPtr KorvelClient::getSchedule(const std::optional<std::string>& teamId,
                                                const std::optional<std::string>& seasonId,
                                                Typed<std::vector<Game>> success, Fail failure) {
    const std::string path = formatPath("/api/v2/teams/%@/schedule", {teamId});
    // A missing season is still sent, as a null value, whereas a missing teamId stops the request.
    Dict params{{"season", orNullValue(seasonId)}};
    auto [s, f] = typed<std::vector<Game>>(
        path, [](const std::optional<Value>& r) { return readList<Game>(r, Game::initWithJsonData); },
        std::move(success), std::move(failure), "a list of games");
    return GET(path, &params, std::move(s), std::move(f));
}

KorvelClient::TaskPtr KorvelClient::getTeamCategories(const std::optional<std::string>& teamId,
                                                      const std::optional<std::string>& seasonId,
                                                      Typed<std::vector<TreeCategory>> success, Fail failure) {
    const std::string path = formatPath("/api/v2/teams/%@/categories", {teamId});
    Dict params{{"type", 7}, {"seasonId", orNullValue(seasonId)}};
    auto [s, f] = typed<std::vector<TreeCategory>>(
        path,
        [](const std::optional<Value>& reply) -> std::optional<std::vector<TreeCategory>> {
            if (!reply || !reply->asArray()) return std::nullopt;
            std::vector<TreeCategory> out;
            for (const Value& v : *reply->asArray()) {
                const Dict* d = v.asDict();
                if (!d) return std::nullopt;
                // Looks for the first category with this name and delivers its subcategories
                // instead of the categories themselves. When there is none, the empty list below
                // is a success.
                if ((*d)["name"].asString() != "Other Items") continue;
                const Value* subs = d->find("subcategories");
                // A match without an array of subcategories is a wrong shape, unlike a reply in
                // which the category does not occur.
                if (!subs || !subs->asArray()) return std::nullopt;
                auto list = readList<TreeCategory>(*subs, TreeCategory::initWithJsonData);
                if (!list) return std::nullopt;
                return list;
            }
            return out;
        },
        std::move(success), std::move(failure), "a list of categories");
    return GET(path, &params, std::move(s), std::move(f));
}

KorvelClient::TaskPtr KorvelClient::getGameCategories(const std::optional<std::string>& gameId,
                                                      Typed<std::vector<TreeCategory>> success, Fail failure) {
    const std::string path = formatPath("/api/v2/games/%@/categories", {gameId});
    auto [s, f] = typed<std::vector<TreeCategory>>(
        path, [](const std::optional<Value>& r) { return readList<TreeCategory>(r, TreeCategory::initWithJsonData); },
        std::move(success), std::move(failure), "a list of categories");
    return GET(path, nullptr, std::move(s), std::move(f));
}

KorvelClient::TaskPtr KorvelClient::getUsage(const std::optional<std::string>& teamId, Typed<TeamUsage> success,
                                             Fail failure) {
    const std::string path = formatPath("/api/v2/teams/%@/usage", {teamId});
    auto [s, f] = typed<TeamUsage>(
        path,
        [](const std::optional<Value>& reply) -> std::optional<TeamUsage> {
            const Dict* d = replyObject(reply);
            if (!d) return std::nullopt;
            auto current = (*d)["current"].asDouble(), available = (*d)["available"].asDouble();
            // Both entries must be present as JSON numbers. The isNumber tests refuse other kinds
            // of value even where asDouble would convert them.
            if (!current || !available || !(*d)["current"].isNumber() || !(*d)["available"].isNumber())
                return std::nullopt;
            return TeamUsage{*current, *available};
        },
        std::move(success), std::move(failure), "a usage object");
    return GET(path, nullptr, std::move(s), std::move(f));
}

KorvelClient::TaskPtr KorvelClient::getHasScore(const std::optional<std::string>& gameId, Typed<bool> success,
                                                Fail failure) {
    // This path has no leading slash; absoluteURL adds it.
    const std::string path = formatPath("api/v2/games/%@/score", {gameId});
    auto [s, f] = typed<bool>(
        path, [](const std::optional<Value>& r) { return boolKey(r, "hasScore"); }, std::move(success),
        std::move(failure), "a score object");
    return GET(path, nullptr, std::move(s), std::move(f));
}

void KorvelClient::putScore(const std::optional<std::string>& gameId, long ownScore, long opponentScore, Done success,
                            Fail failure) {
    Dict params{{"ownScore", ownScore}, {"opponentScore", opponentScore}};
    // Nothing from the reply is handed on: done calls success without arguments, and plain passes
    // on the error alone.
    PUT(formatPath("api/v2/games/%@/score", {gameId}), &params, done(std::move(success)), plain(std::move(failure)));
}

KorvelClient::TaskPtr KorvelClient::getHasFeaturePrivilege(const std::optional<std::string>& teamId, int privilege,
                                                           Typed<bool> success, Fail failure) {
    // formatPath takes texts, so the number is converted first: team "7" and privilege 3 give
    // "api/v2/teams/7/privileges/3".
    const std::string path = formatPath("api/v2/teams/%@/privileges/%@", {teamId, std::to_string(privilege)});
    auto [s, f] = typed<bool>(
        path, [](const std::optional<Value>& r) { return boolKey(r, "hasFeaturePrivilege"); }, std::move(success),
        std::move(failure), "a privilege object");
    return GET(path, nullptr, std::move(s), std::move(f));
}

KorvelClient::TaskPtr KorvelClient::getStatsImportLink(const std::optional<std::string>& teamId,
                                                       const std::optional<std::string>& gameId,
                                                       Typed<std::optional<std::string>> success, Fail failure) {
    const std::string path = formatPath("api/v2/teams/%@/games/%@/stats-import-link", {teamId, gameId});
    auto [s, f] = typed<std::optional<std::string>>(
        path,
        [](const std::optional<Value>& reply) -> std::optional<std::optional<std::string>> {
            // There are two levels of none here. The outer one, returned for a reply that is no
            // object, leads to failure; an inner one is a valid answer, so success may be called
            // with none.
            const Dict* d = replyObject(reply);
            if (!d) return std::nullopt;
            // A missing or null link is a game without one, not a wrong reply.
            return std::optional<std::optional<std::string>>(jsonread::text(*d, "statsImportLink"));
        },
        std::move(success), std::move(failure), "a stats link object");
    return GET(path, nullptr, std::move(s), std::move(f));
}

void KorvelClient::getAngleNames(const std::optional<std::string>& teamId, Typed<std::vector<std::string>> success,
                                 Fail failure) {
    const std::string path = formatPath("/api/v2/teams/%@/angleNames", {teamId});
    auto [s, f] = typed<std::vector<std::string>>(
        path,
        [](const std::optional<Value>& reply) -> std::optional<std::vector<std::string>> {
            if (!reply || !reply->asArray()) return std::nullopt;
            std::vector<std::string> names;
            for (const Value& v : *reply->asArray()) {
                auto s = v.asString();
                // A single element that is not text makes the whole list fail, so the names passed
                // on are complete.
                if (!s) return std::nullopt;
                names.push_back(*s);
            }
            return names;
        },
        std::move(success), std::move(failure), "a list of angle names");
    GET(path, nullptr, std::move(s), std::move(f));
}

void KorvelClient::createGamePlaylist(const std::optional<std::string>& gameId, Typed<GamePlaylist> success,
                                      Fail failure) {
    const std::string path = formatPath("/api/v2/games/%@/playlist", {gameId});
    auto [s, f] = typed<GamePlaylist>(
        path,
        [](const std::optional<Value>& reply) -> std::optional<GamePlaylist> {
            // The id is required, as the playlist cannot be addressed without it; the name may be
            // absent and is then none in the result.
            auto id = textKey(reply, "playlistId");
            if (!id) return std::nullopt;
            return GamePlaylist{*id, textKey(reply, "name")};
        },
        std::move(success), std::move(failure), "a playlist object");
    POST(path, nullptr, std::move(s), std::move(f));
}

void KorvelClient::createPlaylist(const std::optional<std::string>& name, const std::optional<std::string>& categoryId,
                                  const std::optional<std::string>& teamId, Typed<std::string> success, Fail failure) {
    const std::string path = "/api/v2/playlists";
    // A missing name is replaced by "Untitled", while a missing category or team is sent as null
    // and does not stop the request.
    Dict params{{"name", name ? *name : std::string("Untitled")},
                {"categoryId", orNullValue(categoryId)},
                {"teamId", orNullValue(teamId)}};
    auto [s, f] = typed<std::string>(
        path, [](const std::optional<Value>& r) { return textKey(r, "playlistId"); }, std::move(success),
        std::move(failure), "a playlist object");
    POST(path, &params, std::move(s), std::move(f));
}

void KorvelClient::setPlaylistStatus(const std::optional<std::string>& playlistId, int status, Done success,
                                     Fail failure) {
    Dict params{{"status", status}};
    PUT(formatPath("/api/v2/playlists/%@", {playlistId}), &params, done(std::move(success)), plain(std::move(failure)));
}

void KorvelClient::createClip(const std::optional<std::string>& playlistId, int order, int isPrivate,
                              Typed<std::string> success, Fail failure) {
    const std::string path = formatPath("/api/v2/playlists/%@/clips", {playlistId});
    // clipNumber is one more than order, so the clip with order 0 is sent as number 1. isPrivate
    // goes out as the integer it is, not as a JSON boolean.
    Dict params{{"order", order}, {"clipNumber", order + 1}, {"isPrivate", isPrivate}};
    auto [s, f] = typed<std::string>(
        path, [](const std::optional<Value>& r) { return textKey(r, "clipId"); }, std::move(success),
        std::move(failure), "a clip object");
    POST(path, &params, std::move(s), std::move(f));
}

void KorvelClient::sharePlaylist(const std::optional<std::string>& playlistId,
                                 const std::optional<std::string>& groupId, Done success, Fail failure) {
    // Sends one id as plain text, or null without a group, although the key is a plural.
    Dict params{{"groupIds", orNullValue(groupId)}};
    POST(formatPath("/api/v2/playlists/%@/share", {playlistId}), &params, done(std::move(success)),
         plain(std::move(failure)));
}

// Written out instead of going through typed, whose failure callback does not receive the task.
// The task is null when send refuses the request before starting it, so the failure handler has to
// test it before asking for a status.
void KorvelClient::postClipAngle(const std::optional<std::string>& playlistId, const std::optional<std::string>& clipId,
                                 const Dict& angle, Typed<std::string> success, Failure failure) {
    const std::string path = formatPath("/api/v2/playlists/%@/clips/%@/angles", {playlistId, clipId});
    Dict params{{"angle", angle}};
    // The caller reads the failed request's HTTP status, so it gets the task.
    auto fail = std::make_shared<Failure>(std::move(failure));
    POST(
        path, &params,
        [path, success = std::move(success), fail](const TaskPtr& task, const std::optional<Value>& reply) {
            auto id = textKey(reply, "clipAngleId");
            if (!id) {
                if (*fail) (*fail)(task, unexpectedReply(path, "a clip angle object"));
                return;
            }
            if (success) success(*id);
        },
        [fail](const TaskPtr& task, const Error& e) {
            if (*fail) (*fail)(task, e);
        });
}

// Blocks until the service has answered. The dictionary comes from postSyncToPath as it is, so the
// caller must check it for "success" false before using the credentials. Missing ids are sent as
// null inside "options" and do not stop the request, because the path is fixed.
Dict KorvelClient::requestStorageCredentials(const std::optional<std::string>& schoolId,
                                             const std::optional<std::string>& teamId,
                                             const std::optional<std::string>& sessionIdentifier,
                                             const std::optional<std::string>& fileDestinationKey) {
    Dict params{{"options", Dict{{"schoolId", orNullValue(schoolId)},
                                 {"teamId", orNullValue(teamId)},
                                 {"sessionIdentifier", orNullValue(sessionIdentifier)},
                                 {"fileDestinationKey", orNullValue(fileDestinationKey)}}}};
    return postSyncToPath("/api/v2/upload-requests/move", &params);
}

}  // namespace korvel
