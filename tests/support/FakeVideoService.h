#pragma once
// A fake of the video service's REST interface, for tests of the client, the login and
// the publish pipeline.
//
// It listens over TLS on 127.0.0.1 (a port chosen by the system) with a certificate of a
// throw-away CA made when it starts; point the client at host() and let it trust caFile().
// It keeps the service's state (users with their roles, teams with seasons, groups,
// schedules, categories, usage, scores, privileges, angle names, playlists, clips, clip
// angles, storage credentials and received log files) in a State that tests read and
// change under its lock with withState(). It records every request it receives (method,
// path, raw query, headers, body, multipart files).
//
// Faults: failNext(method, path, fault, times) makes the next `times` requests of that
// route fail in the given way (a status with a JSON error body, HTML in place of JSON,
// invalid JSON, JSON of the wrong shape, an empty 2xx, a delay before the normal reply,
// or a connection dropped in the middle of the reply). In a path, "*" matches any run of
// characters ("/api/v2/playlists/*/clips"). setReply() replaces a route's reply altogether.
//
// Authentication: after a successful POST /api/v2/login the reply carries the user's
// token and sets a "korvel_session" cookie. With setRequireToken(true) every other route
// but the log upload answers 401 unless the request's "korvel-authtoken" header holds a
// token of a logged-in user.
//
// Files (for tools/korvel-fake-service, a program over this same fake): setStateFile() writes
// the state as JSON after every request that reaches a route, and setFaultsFile() reads
// faults from a JSON file whenever it changes (stateToJson/stateFromJson and faultFromJson
// give the forms, in FakeServiceFiles.cpp).
//
// Thread-safety: every member may be called from any thread; the state, the recorded requests,
// the faults and the files' settings are under one lock, which the server's threads take too.
//
// Typical use:
//   FakeVideoService service;
//   service.seedStandardData();                        // user "coach" / "secret", team "t1", ...
//   auto client = makeClientFor(service);              // support/ServiceTestSupport.h
//   KorvelClient::setSharedInstanceForTesting(client);
//   service.failNext("POST", "/api/v2/playlists/*", FakeVideoService::Fault::withStatus(500), 2);
//   ... run the code under test, pumping the main queue with RunLoop ...
//   service.withState([](FakeVideoService::State& s) { /* read playlists, clips, angles */ });
//   auto sent = service.requests("POST", "/api/v2/playlists/*/clips");
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Value.h"
#include "support/TestCertificates.h"

namespace korvel {

class FakeVideoService {
public:
    struct UploadedFile {
        std::string field, fileName, contentType, content;
    };

    struct RecordedRequest {
        std::string method;
        std::string path;
        std::string rawQuery;                           // as sent, without "?"
        std::multimap<std::string, std::string> query;  // decoded
        std::map<std::string, std::string> headers;     // names lower-cased
        std::string body;
        std::vector<UploadedFile> files;

        std::optional<std::string> header(const std::string& lowerName) const;
        // The body parsed as JSON (a null value when it is not JSON).
        Value json() const;
    };

    struct Reply {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
        std::map<std::string, std::string> headers;

        static Reply json(const Value& value, int status = 200);
        static Reply empty(int status = 204);
    };

    struct Fault {
        enum class Kind { Status, Html, InvalidJson, WrongShape, EmptySuccess, Delay, Drop, Stall };
        Kind kind = Kind::Status;
        int status = 500;
        std::chrono::milliseconds delay{0};

        static Fault withStatus(int status) { return {Kind::Status, status, {}}; }
        static Fault html() { return {Kind::Html, 200, {}}; }
        static Fault invalidJson() { return {Kind::InvalidJson, 200, {}}; }
        // A JSON value of another type than the route's (an object for an array and back).
        static Fault wrongShape() { return {Kind::WrongShape, 200, {}}; }
        static Fault emptySuccess() { return {Kind::EmptySuccess, 200, {}}; }
        static Fault delayed(std::chrono::milliseconds d) { return {Kind::Delay, 200, d}; }
        static Fault drop() { return {Kind::Drop, 200, {}}; }
        // Nothing for this long, then the connection closes: the route never acts (a client
        // that gives up sooner sees a time-out).
        static Fault stall(std::chrono::milliseconds d) { return {Kind::Stall, 200, d}; }
    };

    struct User {
        std::string username, password, userId;
        // One entry per team: the roles the user has there ("Coach", "Administrator", ...).
        std::vector<std::vector<std::string>> teamRoles;
        std::string token;  // made at the first login when empty
        bool operator==(const User&) const = default;
    };

    struct Playlist {
        std::string playlistId, name, categoryId, teamId, gameId;
        int status = 0;  // 1 publishing, 2 complete, 4 cancelled
        std::vector<std::string> sharedWith;
        std::vector<std::string> clipIds;
        bool operator==(const Playlist&) const = default;
    };

    struct Clip {
        std::string clipId, playlistId;
        int order = 0, clipNumber = 0, isPrivate = 0;
        std::vector<Dict> angles;  // the "angle" objects posted, in order
        std::vector<std::string> angleIds;
        bool operator==(const Clip&) const = default;
    };

    // Everything the fake knows; read and changed through withState().
    struct State {
        std::vector<User> users;
        Array teams;                                          // team objects, each with "role"
        std::map<std::string, Array> groups;                  // team id → groups
        std::map<std::string, Array> schedules;               // "team/season" → games
        std::map<std::string, Array> teamCategories;          // team id → categories
        std::map<std::string, Array> gameCategories;          // game id → categories
        std::map<std::string, Dict> usage;                    // team id → {"current","available"}
        std::map<std::string, bool> hasScore;                 // game id
        std::map<std::string, std::pair<long, long>> scores;  // game id → (own, opponent) as PUT
        std::map<std::string, bool> privileges;               // "team/privilege"
        std::map<std::string, std::string> statsLinks;        // "team/game"
        std::map<std::string, Array> angleNames;              // team id
        std::map<std::string, Playlist> playlists;            // playlist id
        std::map<std::string, std::string> gamePlaylists;     // game id → playlist id
        std::map<std::string, Clip> clips;                    // clip id
        // The storage credentials handed out by upload-requests/move ("destinationKey"
        // follows the request's "fileDestinationKey").
        Dict storageCredentials;
        // As the service does: the key lies in a folder named by the request's
        // "sessionIdentifier" ("<session>/<file>"), so another session gets another key.
        bool keysCarrySessionIdentifier = false;
        std::vector<UploadedFile> logFiles;
        int nextId = 1000;
        std::string newId(const char* prefix) { return prefix + std::to_string(nextId++); }
    };

    FakeVideoService();
    ~FakeVideoService();
    FakeVideoService(const FakeVideoService&) = delete;
    FakeVideoService& operator=(const FakeVideoService&) = delete;

    // "127.0.0.1:<port>", the form of the server-address preference.
    std::string host() const;
    std::string baseURL() const { return "https://" + host(); }
    std::filesystem::path caFile() const { return ca_.caFile(); }
    const TestCertificateAuthority& certificates() const { return ca_; }

    void withState(const std::function<void(State&)>& change);
    // A coach with one team, two seasons, groups, a schedule and categories: enough for a
    // whole organise-and-publish run. The user name is "coach", the password "secret".
    void seedStandardData();

    // The state file's form: every member of State by its own name; a member missing from
    // the JSON keeps its default.
    static Value stateToJson(const State& state);
    static State stateFromJson(const Value& json);
    // One entry of a faults file: {"method", "path", "fault": "status" | "html" | "invalidJson" |
    // "wrongShape" | "emptySuccess" | "delay" | "drop" | "stall", "status", "delayMs", "times"}.
    // Nothing for an entry of another form.
    struct FileFault {
        std::string method, path;
        Fault fault;
        int times = 1;
    };
    static std::optional<FileFault> faultFromJson(const Value& entry);

    // Writes the state to `file` now and after every request that reaches a route, to a
    // temporary name first and renamed, so a reader never sees half a file.
    void setStateFile(const std::filesystem::path& file);
    // Before each request, when `file` changed since it was read (or appeared or went), the
    // faults it lists (a JSON array of faultFromJson entries) replace those it listed before;
    // faults given by failNext() stay.
    void setFaultsFile(const std::filesystem::path& file);

    void failNext(const std::string& method, const std::string& path, Fault fault, int times = 1);
    void setReply(const std::string& method, const std::string& path, Reply reply);
    void clearFaults();
    void setRequireToken(bool require);

    std::vector<RecordedRequest> requests() const;
    // The requests of one route ("*" in the path matches any run of characters).
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    void clearRequests();
    // Waits (real time, bounded) until at least n requests have arrived.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Impl;
    TestCertificateAuthority ca_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel
