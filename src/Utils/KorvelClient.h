#pragma once
// The client of the video service: JSON over HTTPS to the host of the server-address
// preference, every request with the same identifying headers and, after a login through
// the sheet, the session token.
//
// GET, POST and PUT run asynchronously; both handlers run later on the main queue. The
// one exception is a path holding "(null)" (an id that was missing when the path was
// formatted): nothing is sent, one Error line is logged and the failure handler runs at
// once, before the call returns. postSyncToPath blocks its calling thread until the reply
// (it waits for the transfer, not for the main thread). The client never retries.
//
// The endpoint calls below check the JSON type of what they read: a reply of another
// shape ends in the failure handler with UnexpectedReply, never in an exception. Every
// error the client makes carries the request path in its user info under "URL".
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Error.h"
#include "Platform/HttpClient.h"
#include "Platform/Mutex.h"
#include "Platform/Value.h"
#include "ServiceRecords/Game.h"
#include "ServiceRecords/Group.h"
#include "ServiceRecords/Team.h"
#include "ServiceRecords/TreeCategory.h"
#include "Utils/SessionRenewer.h"

namespace korvel {

namespace KorvelClientError {
inline constexpr const char* Domain = "com.korvel.velmoor.KorvelClient";
enum Code : long {
    NullInURL = 0,                    // a path holding "(null)"; nothing was sent
    BadStatus = -1011,                // a reply outside 200-299 ("statusCode" in the user info)
    UnacceptableContentType = -1016,  // a non-empty reply that is not JSON by its content type
    CannotParseResponse = -1017,      // the body is not valid JSON
    UnexpectedReply = -1018,          // valid JSON, but not of the shape the caller reads
    CannotEncodeRequest = -1019,      // a parameter's text is not UTF-8; nothing was sent
    InvalidToken = -1020,             // a session token with control characters, refused
    NoSession = -1021,                // no session is installed that could log in
};
}  // namespace KorvelClientError

// Where the log upload finds the log files: the application adapts its file logger.
class LogFileSource {
public:
    virtual ~LogFileSource() = default;
    // Closes the open file; the next line opens a new one.
    virtual void rollLogFile() = 0;
    // The closed (archived) files, in the logger's order.
    virtual std::vector<std::filesystem::path> closedLogFiles() = 0;
};

class FileLogger;
// The application's file logger as the log upload's source.
std::shared_ptr<LogFileSource> logFilesOf(std::shared_ptr<FileLogger> logger);

struct TeamUsage {
    double current = 0;
    double available = 0;
};

struct GamePlaylist {
    std::string playlistId;
    std::optional<std::string> name;
};

class KorvelClient : public std::enable_shared_from_this<KorvelClient> {
public:
    using TaskPtr = std::shared_ptr<HttpTask>;
    // The reply object; none for an empty reply (a JSON null is a null Value).
    using Success = std::function<void(const TaskPtr& task, const std::optional<Value>& reply)>;
    // The task is null when nothing was sent.
    using Failure = std::function<void(const TaskPtr& task, const Error& error)>;
    template <class T>
    using Typed = std::function<void(const T&)>;
    using Done = std::function<void()>;
    using Fail = std::function<void(const Error&)>;

    // Every API request ends after this long at the latest, and a reply may be this large at
    // most (ResponseTooLarge beyond); a configuration asking for more is cut down to these.
    static constexpr std::chrono::milliseconds kRequestDeadline{std::chrono::minutes(3)};
    static constexpr size_t kMaxReplyBytes = Value::kMaxJsonBytes;

    // The base URL is "https://<host>"; host may carry a port.
    explicit KorvelClient(const std::string& host, HttpClientConfig config = {});
    ~KorvelClient();

    // The one client of the application, made on the first call from the server-address
    // preference. Tests install their own with setSharedInstanceForTesting (nullptr: back to the
    // default on the next call).
    static std::shared_ptr<KorvelClient> sharedInstance();
    static void setSharedInstanceForTesting(std::shared_ptr<KorvelClient> client);

    // How every client gets a session when it needs one (the application installs the
    // login at start-up; see SessionRenewer.h). nullptr removes it.
    static void setSessionRenewer(std::shared_ptr<SessionRenewer> renewer);
    static std::shared_ptr<SessionRenewer> sessionRenewer();
    // The service refused a call with HTTP 401: the installed session forgets the token and
    // starts (or joins) its one login. Without a session nobody can log in: the shared
    // client forgets the refused token itself and the promise is rejected. Any thread.
    static Promise<Nothing> renewSessionAfterUnauthorized();

    const std::string& baseURL() const { return baseURL_; }

    TaskPtr GET(const std::string& path, const Dict* parameters, Success success, Failure failure);
    TaskPtr POST(const std::string& path, const Dict* parameters, Success success, Failure failure);
    TaskPtr PUT(const std::string& path, const Dict* parameters, Success success, Failure failure);

    // Never none: the reply object, {"result": "Great Success!"} for an empty reply, or
    // {"success": false, "statusCode": "<status or 0>", "error": {domain, code, description}}.
    Dict postSyncToPath(const std::string& path, const Dict* parameters);

    // A token holding control characters (it would forge headers) is refused: the client
    // then has no token and the error says why.
    std::optional<Error> setAccessToken(std::optional<std::string> token);
    std::optional<std::string> accessToken() const;

    // Makes sure of a session through the installed renewer, rolls the log file and sends
    // every closed log file that still exists; a file is deleted once the service accepted
    // it. Returns at once.
    void uploadLogFile();
    void setLogFileSource(std::shared_ptr<LogFileSource> source);

    // Every request in flight ends through its failure handler with a cancellation error.
    void cancelAllOperations();
    size_t operationCount() const;

    // The headers every request carries now (the token header only while there is a token).
    HttpHeaders requestHeaders() const;
    // "k=v&k=v" with the keys ascending and everything but A-Z a-z 0-9 - . _ ~ escaped.
    static std::string queryString(const Dict& parameters);
    static std::string percentEscape(const std::string& text);
    // "en-US;q=1, de;q=0.9" from LANGUAGE, LC_ALL, LC_MESSAGES or LANG.
    static std::string acceptLanguage();
    // Cookies the client holds for the service's host.
    CookieStore& cookieStore() { return http_.cookieStore(); }

    // ---- The service's endpoints ----
    void login(const std::string& username, const std::string& password, Success success, Failure failure);
    // getTeams through getStatsImportLink return their request, which the caller may cancel
    // (its failure handler then gets a cancellation error).
    // Only the teams on which the user is "Coach" or "Administrator".
    TaskPtr getTeams(Typed<std::vector<Team>> success, Fail failure);
    TaskPtr getGroups(const std::optional<std::string>& teamId, Typed<std::vector<Group>> success, Fail failure);
    TaskPtr getSchedule(const std::optional<std::string>& teamId, const std::optional<std::string>& seasonId,
                        Typed<std::vector<Game>> success, Fail failure);
    // The subcategories of the category named "Other Items" (empty when there is none).
    TaskPtr getTeamCategories(const std::optional<std::string>& teamId, const std::optional<std::string>& seasonId,
                              Typed<std::vector<TreeCategory>> success, Fail failure);
    TaskPtr getGameCategories(const std::optional<std::string>& gameId, Typed<std::vector<TreeCategory>> success,
                              Fail failure);
    TaskPtr getUsage(const std::optional<std::string>& teamId, Typed<TeamUsage> success, Fail failure);
    TaskPtr getHasScore(const std::optional<std::string>& gameId, Typed<bool> success, Fail failure);
    void putScore(const std::optional<std::string>& gameId, long ownScore, long opponentScore, Done success,
                  Fail failure);
    // privilege 104: stats link; 42: basketball.
    TaskPtr getHasFeaturePrivilege(const std::optional<std::string>& teamId, int privilege, Typed<bool> success,
                                   Fail failure);
    TaskPtr getStatsImportLink(const std::optional<std::string>& teamId, const std::optional<std::string>& gameId,
                               Typed<std::optional<std::string>> success, Fail failure);
    void getAngleNames(const std::optional<std::string>& teamId, Typed<std::vector<std::string>> success, Fail failure);
    void createGamePlaylist(const std::optional<std::string>& gameId, Typed<GamePlaylist> success, Fail failure);
    // A playlist without a name is called "Untitled".
    void createPlaylist(const std::optional<std::string>& name, const std::optional<std::string>& categoryId,
                        const std::optional<std::string>& teamId, Typed<std::string> success, Fail failure);
    // status 1 publishing, 2 complete, 4 cancelled.
    void setPlaylistStatus(const std::optional<std::string>& playlistId, int status, Done success, Fail failure);
    // order from 0; clipNumber is order + 1; isPrivate 0 for game footage, else 1.
    void createClip(const std::optional<std::string>& playlistId, int order, int isPrivate, Typed<std::string> success,
                    Fail failure);
    void sharePlaylist(const std::optional<std::string>& playlistId, const std::optional<std::string>& groupId,
                       Done success, Fail failure);
    void postClipAngle(const std::optional<std::string>& playlistId, const std::optional<std::string>& clipId,
                       const Dict& angle, Typed<std::string> success, Failure failure);
    // Blocking (a background thread's call): the reply of "/api/v2/upload-requests/move",
    // in postSyncToPath's form. A missing value is sent as a JSON null.
    Dict requestStorageCredentials(const std::optional<std::string>& schoolId, const std::optional<std::string>& teamId,
                                   const std::optional<std::string>& sessionIdentifier,
                                   const std::optional<std::string>& fileDestinationKey);

    // "a/%@/b" with the ids in order, each percent-escaped as one path segment; a missing id
    // becomes "(null)".
    static std::string formatPath(const std::string& pattern, const std::vector<std::optional<std::string>>& ids);
    static std::string pathSegment(const std::string& id);

    // Runs after each reply was interpreted and its result queued to the main queue, on the
    // thread that did it.
    static void setReplyParsedHookForTesting(std::function<void()> hook);

private:
    TaskPtr send(const std::string& method, const std::string& path, const Dict* parameters, Success success,
                 Failure failure);
    // The request, or why it cannot be sent.
    std::variant<HttpRequest, Error> buildRequest(const std::string& method, const std::string& path,
                                                  const Dict* parameters) const;
    TaskPtr startRequest(HttpRequest request, const std::string& path, Success success, Failure failure);
    std::string absoluteURL(const std::string& path) const;
    void uploadClosedLogFiles();

    std::string baseURL_;
    std::string host_;
    HttpClient http_;
    mutable Mutex mutex_;  // the token and the header set
    std::optional<std::string> accessToken_ GUARDED_BY(mutex_);
    HttpHeaders headers_ GUARDED_BY(mutex_);
    std::shared_ptr<LogFileSource> logFiles_ GUARDED_BY(mutex_);
};

}  // namespace korvel
