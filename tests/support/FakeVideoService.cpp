#include "support/FakeVideoService.h"

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace korvel {

namespace {

// "*" matches any run of characters, "/" included.
bool pathMatches(const std::string& pattern, const std::string& path) {
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < path.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Notes where the star is and where its run begins; the run starts out empty.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == path[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // Tries again behind the star with its run one character longer.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Only stars may be left over, as they match nothing; other leftover pattern characters mean
    // the path was too short.
    return p == pattern.size();
}

// Compares case-sensitively, so patterns name methods in capitals.
bool methodMatches(const std::string& pattern, const std::string& method) {
    return pattern == "*" || pattern == method;
}

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for the negative values a plain char can have.
    for (auto& c : s) c = char(std::tolower((unsigned char)c));
    return s;
}

// A body that is missing or not an object reads as having no fields, so handlers fall back to
// default values instead of failing.
Dict asDict(const Value& v) {
    const Dict* d = v.asDict();
    return d ? *d : Dict{};
}

}  // namespace

// record() lowers the names, so ask for "content-type", not "Content-Type".
std::optional<std::string> FakeVideoService::RecordedRequest::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

Value FakeVideoService::RecordedRequest::json() const {
    // Parses without exceptions; an empty or malformed body gives an empty Value.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return Value();
    return Value::fromJson(j);
}

FakeVideoService::Reply FakeVideoService::Reply::json(const Value& value, int status) {
    Reply r;
    r.status = status;
    r.body = value.toJson().dump();
    return r;
}

FakeVideoService::Reply FakeVideoService::Reply::empty(int status) {
    Reply r;
    r.status = status;
    // With body and content type both empty, handle() sets no content at all, which is how a reply
    // goes out without a Content-Type.
    r.contentType.clear();
    return r;
}

// All that the server's threads and the test share. The functions that touch state, faults or
// their files expect mutex to be held by the caller, except handle(), route() and
// interruptibleDelay(), which take it themselves. The mutex is not recursive, so code running
// under it must not call those three or the public methods that lock.
struct FakeVideoService::Impl {
    struct FaultEntry {
        std::string method, path;
        Fault fault;
        // Counts down to 0; a used-up entry stays in the list but no longer matches.
        int remaining;
        // Marks the entries that a new version of the faults file replaces; those added by
        // failNext are left alone.
        bool fromFile = false;
    };
    struct Route {
        std::string method;
        std::regex pattern;
        // Runs with the mutex held, so it may change the state freely but must not wait.
        std::function<Reply(const RecordedRequest&, const std::smatch&, State&)> handler;
    };

    FakeVideoService& owner;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    // Signalled for each recorded request and when the server stops. Two kinds of waiters share
    // it, so it has to be notify_all: waking just one could reach the wrong kind.
    mutable std::condition_variable changed;
    State state;
    std::vector<RecordedRequest> recorded;
    std::vector<FaultEntry> faults;
    // Method and path patterns with their canned reply, in the order they were set.
    std::vector<std::pair<std::pair<std::string, std::string>, Reply>> replies;
    std::vector<Route> routes;
    bool requireToken = false;
    bool stopping = false;
    std::filesystem::path stateFile;
    std::filesystem::path faultsFile;
    std::string faultsFileStamp;  // size and time of the faults file as last read; empty: none

    explicit Impl(FakeVideoService& o) : owner(o) { addRoutes(); }

    void writeStateFile() {
        if (stateFile.empty()) return;
        // Writes beside the target and then renames, so a program watching the file finds either
        // the old state or the new one, not half of it.
        std::filesystem::path temporary = stateFile;
        temporary += ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << FakeVideoService::stateToJson(state).toJson().dump(2) << "\n";
            // A failed write leaves the previous state file in place.
            if (!out) return;
        }
        std::error_code ec;
        // Comes after the block above, whose end closes the stream and flushes the text. The error
        // code form keeps a failed rename from throwing into the request.
        std::filesystem::rename(temporary, stateFile, ec);
    }

    void readFaultsFileIfChanged() {
        if (faultsFile.empty()) return;
        std::error_code ec;
        // Stays empty if the file does not exist. Removing the file therefore counts as a change
        // too, and takes its faults away.
        std::string stamp;
        if (auto size = std::filesystem::file_size(faultsFile, ec); !ec) {
            auto time = std::filesystem::last_write_time(faultsFile, ec);
            stamp = std::to_string(size) + "/" + std::to_string(time.time_since_epoch().count());
        }
        // An unchanged file is not read again, which matters for the counts: reloading would give
        // used-up faults their full number back.
        if (stamp == faultsFileStamp) return;
        // Noted before parsing, so a malformed file is tried once and then left until it changes.
        // Its former faults are gone by then.
        faultsFileStamp = stamp;
        std::erase_if(faults, [](const FaultEntry& f) { return f.fromFile; });
        std::ifstream in(faultsFile);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto list = Value::parseJson(text);
        if (!list || !list->asArray()) return;
        for (const auto& entry : *list->asArray())
            if (auto f = FakeVideoService::faultFromJson(entry))
                faults.push_back({f->method, f->path, f->fault, f->times, true});
    }

    RecordedRequest record(const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        // The text after the question mark as sent, still percent-encoded; query holds the decoded
        // values.
        if (auto q = req.target.find('?'); q != std::string::npos) r.rawQuery = req.target.substr(q + 1);
        for (const auto& [k, v] : req.params) r.query.emplace(k, v);
        // Two headers whose names differ only in case end up as one, with the later value.
        for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
        r.body = req.body;
        for (const auto& [field, file] : req.files)
            r.files.push_back({file.name, file.filename, file.content_type, file.content});
        return r;
    }

    // Waits without holding the lock; the server's stop cuts the wait short.
    void interruptibleDelay(std::chrono::milliseconds d) {
        // wait_for gives the mutex back while it sleeps, so a delayed request does not block the
        // others. Checking stopping also covers a stop that came before the wait began.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, d, [&] { return stopping; });
    }

    // Answers one request. Faults that reply by themselves return before route() is reached, so
    // they leave the state as it was; Delay and WrongShape let the request take effect and change
    // only its timing or its answer. A canned reply also bypasses route(), and with it the token
    // check and the state file.
    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r = record(req);
        std::optional<Fault> fault;
        std::optional<Reply> canned;
        {
            std::lock_guard lock(mutex);
            // Recorded before anything else is decided, so failed requests count as well. Finding
            // the fault under the same lock keeps two parallel requests from using up one count
            // between them.
            recorded.push_back(r);
            readFaultsFileIfChanged();
            // The first entry that matches and has uses left is taken. After failNext with times 2
            // the count goes from 2 to 1 to 0, and the third request is served normally.
            for (auto& f : faults) {
                if (f.remaining > 0 && methodMatches(f.method, r.method) && pathMatches(f.path, r.path)) {
                    --f.remaining;
                    fault = f.fault;
                    break;
                }
            }
            // Runs on without a break, so among several matching replies the one set last wins,
            // the reverse of the faults above.
            for (const auto& [key, reply] : replies)
                if (methodMatches(key.first, r.method) && pathMatches(key.second, r.path)) canned = reply;
        }
        // Wakes waitForRequests. The reply has not been made yet at this point, so a woken test
        // may still see the state from before the request.
        changed.notify_all();

        if (fault) {
            switch (fault->kind) {
            case Fault::Kind::Status:
                res.status = fault->status;
                res.set_content(R"({"error":"injected failure"})", "application/json");
                return;
            case Fault::Kind::Html:
                res.status = 200;
                res.set_content("<html><body>Service unavailable</body></html>", "text/html");
                return;
            case Fault::Kind::InvalidJson:
                res.status = 200;
                // Breaks off after a comma, so a JSON parser must reject it even though status and
                // type look right.
                res.set_content(R"({"teamId": "t1", )", "application/json");
                return;
            // Leaves body and content type unset, the same shape as the login reply for unknown
            // credentials.
            case Fault::Kind::EmptySuccess: res.status = 200; return;
            case Fault::Kind::Drop:
                // Headers promise a body that never comes: the connection closes midway.
                res.status = 200;
                res.set_content_provider(1000, "application/json",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
                return;
            // After the wait the request is served as usual, so its change to the state comes late
            // as well.
            case Fault::Kind::Delay: interruptibleDelay(fault->delay); break;
            case Fault::Kind::Stall:
                // Silent for the given time, then headers that promise 1000 bytes and a closed
                // connection.
                interruptibleDelay(fault->delay);
                res.status = 200;
                res.set_content_provider(1000, "application/json",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
                return;
            case Fault::Kind::WrongShape: break;  // below, once the real reply is known
            }
        }

        Reply reply;
        if (canned) {
            reply = *canned;
        } else {
            reply = route(r);
        }
        if (fault && fault->kind == Fault::Kind::WrongShape) {
            // Swaps the outer shape: an array becomes an object, and everything else, an empty or
            // unparsable body included, becomes an array. The result is valid JSON of a kind the
            // client does not expect.
            auto j = nlohmann::json::parse(reply.body, nullptr, false);
            reply.status = 200;
            reply.contentType = "application/json";
            reply.body =
                (!j.is_discarded() && j.is_array()) ? R"({"unexpected":"object"})" : R"(["unexpected","array"])";
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v.c_str());
        // A typed reply with an empty body still sends its content type; content is left out just
        // when both are empty.
        if (!reply.body.empty() || !reply.contentType.empty()) res.set_content(reply.body, reply.contentType.c_str());
    }

    Reply route(const RecordedRequest& r) {
        // Held through the handler and the file write, so requests change the state one at a time
        // and the file follows the same order.
        std::lock_guard lock(mutex);
        // Login has to work without a token, since it is what hands one out; log files are
        // accepted without one too.
        if (requireToken && r.path != "/api/v2/login" && r.path != "/api/v2/logfile") {
            auto token = r.header("korvel-authtoken");
            bool known = false;
            for (const auto& u : state.users)
                if (token && !u.token.empty() && u.token == *token) known = true;
            if (!known) return Reply::json(Dict{{"error", "unauthorized"}}, 401);
        }
        for (const auto& rt : routes) {
            std::smatch m;
            // The pattern must cover the whole path, so the route for /api/v2/teams does not catch
            // /api/v2/teams/t1/groups. Routes are tried in the order they were added.
            if (rt.method == r.method && std::regex_match(r.path, m, rt.pattern)) {
                Reply reply = rt.handler(r, m, state);
                // Written before the reply leaves, so a client that has its answer can expect the
                // file to show the change. This happens for GET routes as well.
                writeStateFile();
                return reply;
            }
        }
        return Reply::json(Dict{{"error", "not found"}}, 404);
    }

    void on(const char* method, const char* pattern,
            std::function<Reply(const RecordedRequest&, const std::smatch&, State&)> h) {
        routes.push_back({method, std::regex(pattern), std::move(h)});
    }

    static std::optional<std::string> queryValue(const RecordedRequest& r, const std::string& key) {
        // No result means the parameter was not sent, as distinct from sent with an empty value.
        auto it = r.query.find(key);
        if (it == r.query.end()) return std::nullopt;
        return it->second;
    }

    static Reply notFound() { return Reply::json(Dict{{"error", "not found"}}, 404); }
    static Reply badRequest(const char* why) { return Reply::json(Dict{{"error", why}}, 400); }

    template <class M>
    static Reply arrayFrom(const M& map, const std::string& key) {
        // An unknown key gives 404, while a known one with an empty list gives 200 and []. Tests
        // can thus tell "no such team" from "nothing there".
        auto it = map.find(key);
        if (it == map.end()) return notFound();
        return Reply::json(it->second);
    }

    // Fills the route table once, at construction. In the patterns ([^/]+) takes exactly one path
    // segment, so m[1] and m[2] are the ids in the order they stand in the path.
    void addRoutes() {
        on("POST", "/api/v2/login", [](const RecordedRequest& r, const std::smatch&, State& s) {
            Dict body = asDict(r.json());
            std::string name = body["username"].stringOr(), password = body["password"].stringOr();
            for (auto& u : s.users) {
                if (u.username != name || u.password != password) continue;
                // Made at the first login and kept, so logging in again returns the same token and
                // does not invalidate the earlier session.
                if (u.token.empty()) u.token = s.newId("token-");
                Array teamRoles;
                for (const auto& roles : u.teamRoles) {
                    Array rs(roles.begin(), roles.end());
                    // The reply wraps each role list in an object: the stored {"Player", "Fan"} is
                    // sent as {"roles": ["Player", "Fan"]}.
                    teamRoles.push_back(Dict{{"roles", rs}});
                }
                Reply reply = Reply::json(Dict{{"token", u.token}, {"userId", u.userId}, {"teamRoles", teamRoles}});
                reply.headers["Set-Cookie"] = "korvel_session=" + u.token + "; Path=/; Secure; HttpOnly";
                return reply;
            }
            // The service answers unknown credentials with an empty success.
            return Reply::empty(200);
        });
        on("GET", "/api/v2/teams",
           [](const RecordedRequest&, const std::smatch&, State& s) { return Reply::json(s.teams); });
        on("GET", "/api/v2/teams/([^/]+)/groups",
           [](const RecordedRequest&, const std::smatch& m, State& s) { return arrayFrom(s.groups, m[1]); });
        on("GET", "/api/v2/teams/([^/]+)/schedule", [](const RecordedRequest& r, const std::smatch& m, State& s) {
            auto season = queryValue(r, "season");
            if (!season) return badRequest("season missing");
            // Schedules are stored under team and season together, as in "t1/s13". A missing
            // season is a 400, an unknown one a 404.
            return arrayFrom(s.schedules, std::string(m[1]) + "/" + *season);
        });
        on("GET", "/api/v2/teams/([^/]+)/categories", [](const RecordedRequest& r, const std::smatch& m, State& s) {
            // type must be exactly 7. seasonId only has to be present: the categories are stored
            // per team, so its value does not affect the answer.
            if (queryValue(r, "type") != "7" || !queryValue(r, "seasonId")) return badRequest("type or seasonId");
            return arrayFrom(s.teamCategories, m[1]);
        });
        on("GET", "/api/v2/games/([^/]+)/categories",
           [](const RecordedRequest&, const std::smatch& m, State& s) { return arrayFrom(s.gameCategories, m[1]); });
        on("GET", "/api/v2/teams/([^/]+)/usage", [](const RecordedRequest&, const std::smatch& m, State& s) {
            auto it = s.usage.find(m[1]);
            return it == s.usage.end() ? notFound() : Reply::json(it->second);
        });
        on("GET", "/api/v2/games/([^/]+)/score", [](const RecordedRequest&, const std::smatch& m, State& s) {
            // A game not seen before is answered with false rather than 404, and the lookup adds
            // it to the map with that value.
            return Reply::json(Dict{{"hasScore", s.hasScore[m[1]]}});
        });
        on("PUT", "/api/v2/games/([^/]+)/score", [](const RecordedRequest& r, const std::smatch& m, State& s) {
            Dict body = asDict(r.json());
            // Sets the score and the flag together, since the GET route reports the flag alone.
            // Unknown games are accepted.
            s.scores[m[1]] = {body["ownScore"].intOr(), body["opponentScore"].intOr()};
            s.hasScore[m[1]] = true;
            return Reply::empty();
        });
        on("GET", "/api/v2/teams/([^/]+)/privileges/([^/]+)",
           [](const RecordedRequest&, const std::smatch& m, State& s) {
               // Keyed by team and privilege, as in "t1/104"; a pair that was not set reads as
               // false.
               return Reply::json(
                   Dict{{"hasFeaturePrivilege", s.privileges[std::string(m[1]) + "/" + std::string(m[2])]}});
           });
        on("GET", "/api/v2/teams/([^/]+)/games/([^/]+)/stats-import-link",
           [](const RecordedRequest&, const std::smatch& m, State& s) {
               auto it = s.statsLinks.find(std::string(m[1]) + "/" + std::string(m[2]));
               // A game without a link is a normal answer with a null field, not a 404.
               return Reply::json(Dict{{"statsImportLink", it == s.statsLinks.end() ? Value() : Value(it->second)}});
           });
        on("GET", "/api/v2/teams/([^/]+)/angleNames",
           [](const RecordedRequest&, const std::smatch& m, State& s) { return arrayFrom(s.angleNames, m[1]); });
        on("POST", "/api/v2/games/([^/]+)/playlist", [](const RecordedRequest&, const std::smatch& m, State& s) {
            std::string game = m[1];
            auto it = s.gamePlaylists.find(game);
            // Creates the playlist at the first request and returns the same one afterwards, so
            // repeating the POST makes no duplicates. Unknown games get one too.
            if (it == s.gamePlaylists.end()) {
                Playlist p;
                p.playlistId = s.newId("playlist-");
                p.gameId = game;
                p.name = "Game " + game;
                s.playlists[p.playlistId] = p;
                it = s.gamePlaylists.emplace(game, p.playlistId).first;
            }
            const Playlist& p = s.playlists[it->second];
            return Reply::json(Dict{{"playlistId", p.playlistId}, {"name", p.name}});
        });
        on("POST", "/api/v2/playlists", [](const RecordedRequest& r, const std::smatch&, State& s) {
            Dict body = asDict(r.json());
            Playlist p;
            // Unlike a game's playlist, this one is new at each request, even under a name already
            // used.
            p.playlistId = s.newId("playlist-");
            p.name = body["name"].stringOr();
            p.categoryId = body["categoryId"].stringOr();
            p.teamId = body["teamId"].stringOr();
            s.playlists[p.playlistId] = p;
            return Reply::json(Dict{{"playlistId", p.playlistId}});
        });
        on("PUT", "/api/v2/playlists/([^/]+)", [](const RecordedRequest& r, const std::smatch& m, State& s) {
            auto it = s.playlists.find(m[1]);
            if (it == s.playlists.end()) return notFound();
            // Takes over the status alone; other fields in the body are ignored.
            it->second.status = int(asDict(r.json())["status"].intOr());
            return Reply::empty();
        });
        on("POST", "/api/v2/playlists/([^/]+)/clips", [](const RecordedRequest& r, const std::smatch& m, State& s) {
            auto it = s.playlists.find(m[1]);
            if (it == s.playlists.end()) return notFound();
            Dict body = asDict(r.json());
            Clip c;
            c.clipId = s.newId("clip-");
            c.playlistId = m[1];
            c.order = int(body["order"].intOr());
            c.clipNumber = int(body["clipNumber"].intOr());
            c.isPrivate = int(body["isPrivate"].intOr());
            // The clip is entered twice: its id in the playlist, in order of arrival, and the clip
            // itself in the map that the angle route searches.
            it->second.clipIds.push_back(c.clipId);
            s.clips[c.clipId] = c;
            return Reply::json(Dict{{"clipId", c.clipId}});
        });
        on("POST", "/api/v2/playlists/([^/]+)/share", [](const RecordedRequest& r, const std::smatch& m, State& s) {
            auto it = s.playlists.find(m[1]);
            if (it == s.playlists.end()) return notFound();
            // groupIds is read as a single string and added as one entry; sharing again adds
            // another.
            it->second.sharedWith.push_back(asDict(r.json())["groupIds"].stringOr());
            return Reply::empty();
        });
        on("POST", "/api/v2/playlists/([^/]+)/clips/([^/]+)/angles",
           [](const RecordedRequest& r, const std::smatch& m, State& s) {
               auto it = s.clips.find(m[2]);
               // A clip that exists but belongs to a different playlist than the one in the path
               // is a 404 too.
               if (it == s.clips.end() || it->second.playlistId != std::string(m[1])) return notFound();
               const Dict body = asDict(r.json());
               const Dict* angle = body["angle"].asDict();
               // Checked before an id is drawn, so a refused request leaves the state unchanged.
               if (!angle) return badRequest("angle missing");
               std::string id = s.newId("angle-");
               // The angle and its id go into two lists that belong together by position, so both
               // have to be extended here.
               it->second.angles.push_back(*angle);
               it->second.angleIds.push_back(id);
               return Reply::json(Dict{{"clipAngleId", id}});
           });
        on("POST", "/api/v2/upload-requests/move", [](const RecordedRequest& r, const std::smatch&, State& s) {
            Dict options = asDict(asDict(r.json())["options"]);
            // Starts from the stored credentials and adds the outcome to that copy, so whatever a
            // test puts in storageCredentials reaches the client.
            Dict reply = s.storageCredentials;
            reply.set("success", true);
            const Value* session = options.find("sessionIdentifier");
            // With session identifier "s1" and key "a/b.mp4" the reply names "s1/a/b.mp4". If the
            // setting is off or no identifier was sent, the requested key comes back unchanged.
            if (s.keysCarrySessionIdentifier && session && session->asString())
                reply.set("destinationKey", *session->asString() + "/" + options["fileDestinationKey"].stringOr());
            else
                reply.set("destinationKey", options["fileDestinationKey"]);
            return Reply::json(reply);
        });
        on("POST", "/api/v2/logfile", [](const RecordedRequest& r, const std::smatch&, State& s) {
            bool any = false;
            for (const auto& f : r.files)
                if (f.field == "logfile") {
                    s.logFiles.push_back(f);
                    any = true;
                }
            return any ? Reply::empty(201) : badRequest("logfile missing");
        });
    }
};

// Prepares everything before the thread starts: the credentials, the handlers and the port. A
// failure up to that point can throw without a running thread to clean up.
FakeVideoService::FakeVideoService() : impl_(std::make_unique<Impl>(*this)) {
    impl_->state.storageCredentials = Dict{{"accessKey", "AKIAFAKE"},
                                           {"secretKey", "fake-secret"},
                                           {"sessionToken", "fake-session-token"},
                                           {"destinationBucket", "korvel-test-bucket"},
                                           {"contentServerId", 3}};
    impl_->server = std::make_unique<httplib::SSLServer>(ca_.serverCertFile().c_str(), ca_.serverKeyFile().c_str());
    if (!impl_->server->is_valid()) throw std::runtime_error("fake service: TLS server setup failed");
    // One handler serves all four methods and all paths. Choosing a route is left to Impl, so
    // faults and recording also cover paths that no route knows.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    impl_->server->Get(".*", handler);
    impl_->server->Post(".*", handler);
    impl_->server->Put(".*", handler);
    impl_->server->Delete(".*", handler);
    impl_->server->set_keep_alive_max_count(100);
    impl_->server->set_tcp_nodelay(true);  // no Nagle wait on small replies
    // Room for many requests held back by delays at once.
    impl_->server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Port 0 or below means that binding failed; otherwise host() can name the port from here on.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake service: cannot bind");
    // The loop below gives the server at most 200 times 5 ms, one second, to start.
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    // The socket already listens, so clients may connect at once; wait briefly for the loop anyway.
    for (int i = 0; i < 200 && !impl_->server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Ends the delays first, then the server, then joins. Without the flag a handler in a long delay
// would hold up the join until its time ran out.
FakeVideoService::~FakeVideoService() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that a handler about to wait cannot miss it between its check and
        // its sleep.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server->stop();
    impl_->thread.join();
}

// Host and port without a scheme, for callers that build the URL themselves.
std::string FakeVideoService::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void FakeVideoService::withState(const std::function<void(State&)>& change) {
    std::lock_guard lock(impl_->mutex);
    // Runs under the mutex, so change must not call other locking methods of the service. The
    // state file is not written here; it catches up with the next routed request.
    change(impl_->state);
}

void FakeVideoService::seedStandardData() {
    // The users are appended, so a second call would list them twice, while the other sections are
    // replaced. Nearly all details belong to team t1 and season s13: asking for the groups of t2
    // or for t1's schedule in s12 gives a 404, which tests can use as the missing case.
    withState([](State& s) {
        // The empty token means not logged in yet, so these users are refused while tokens are
        // required until they log in.
        s.users.push_back({"coach", "secret", "u-100", {{"Coach"}}, ""});
        s.users.push_back({"viewer", "secret", "u-200", {{"Player", "Fan"}}, ""});
        Array seasons{Dict{{"name", "2013-2014"}, {"seasonId", "s13"}, {"isCurrentSeason", true}, {"year", 2013}},
                      Dict{{"name", "2012-2013"}, {"seasonId", "s12"}, {"isCurrentSeason", false}, {"year", 2012}}};
        Dict school{{"name", "North High School"}, {"abbreviatedName", "NHS"}, {"schoolId", "school-1"}};
        // The three teams differ on purpose of use: isExchangeOnly is false, true and absent, and
        // the roles are Coach, Administrator and Fan.
        s.teams = Array{
            Dict{{"name", "Varsity Football"},
                 {"teamId", "t1"},
                 {"sportId", 1},
                 {"isExchangeOnly", false},
                 {"role", "Coach"},
                 {"school", school},
                 {"seasons", seasons}},
            Dict{{"name", "Junior Varsity"},
                 {"teamId", "t2"},
                 {"sportId", 2},
                 {"isExchangeOnly", true},
                 {"role", "Administrator"},
                 {"school", school},
                 {"seasons", seasons}},
            Dict{{"name", "Boosters"},
                 {"teamId", "t3"},
                 {"sportId", 1},
                 {"role", "Fan"},
                 {"school", school},
                 {"seasons", seasons}},
        };
        s.groups["t1"] =
            Array{Dict{{"name", "Coaches"}, {"groupId", "g1"}}, Dict{{"name", "Players"}, {"groupId", "g2"}}};
        // Week 2 leaves out isHome and categories, so clients also meet a game with missing
        // fields.
        s.schedules["t1/s13"] = Array{
            Dict{{"name", "Week 1"},
                 {"gameId", "game-1"},
                 {"opponent", "East"},
                 {"isHome", true},
                 {"date", "2013-09-06T19:00:00"},
                 {"categories", Array{Dict{{"name", "Game Footage"}, {"categoryId", "c-gf"}, {"classification", 4}}}}},
            Dict{{"name", "Week 2"}, {"gameId", "game-2"}, {"opponent", "West"}, {"date", "2013-09-13T19:00:00"}}};
        s.teamCategories["t1"] = Array{
            Dict{{"name", "Other Items"},
                 {"subcategories", Array{Dict{{"name", "Practice"}, {"categoryId", "c-pr"}, {"classification", 5}},
                                         Dict{{"name", "Clinic"}, {"categoryId", "c-cl"}, {"classification", 2}}}}},
            Dict{{"name", "Games"}, {"subcategories", Array{}}}};
        s.gameCategories["game-1"] =
            Array{Dict{{"name", "Game Footage"}, {"categoryId", "c-gf"}, {"classification", 4}}};
        s.usage["t1"] = Dict{{"current", 100}, {"available", 1000}};
        s.angleNames["t1"] = Array{"Sideline", "End Zone"};
        s.statsLinks["t1/game-1"] = "https://stats.example/import/game-1";
        s.privileges["t1/104"] = true;
    });
}

void FakeVideoService::setStateFile(const std::filesystem::path& file) {
    std::lock_guard lock(impl_->mutex);
    impl_->stateFile = file;
    // Writes at once, so the file exists before the first request. An empty path turns the
    // mirroring off.
    impl_->writeStateFile();
}

void FakeVideoService::setFaultsFile(const std::filesystem::path& file) {
    std::lock_guard lock(impl_->mutex);
    impl_->faultsFile = file;
    // Forgetting the stamp makes an existing file be read now, even if its size and time equal
    // those of the one before.
    impl_->faultsFileStamp.clear();
    impl_->readFaultsFileIfChanged();
}

void FakeVideoService::failNext(const std::string& method, const std::string& path, Fault fault, int times) {
    std::lock_guard lock(impl_->mutex);
    // Goes to the end of the list, so earlier faults for the same requests are used up first.
    impl_->faults.push_back({method, path, fault, times});
}

void FakeVideoService::setReply(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    // Stays in force until clearFaults; a later reply for the same requests takes precedence
    // without removing this one.
    impl_->replies.push_back({{method, path}, std::move(reply)});
}

void FakeVideoService::clearFaults() {
    std::lock_guard lock(impl_->mutex);
    // Also drops the faults read from the file. The stamp is kept, so they do not come back until
    // the file changes.
    impl_->faults.clear();
    impl_->replies.clear();
}

void FakeVideoService::setRequireToken(bool require) {
    std::lock_guard lock(impl_->mutex);
    impl_->requireToken = require;
}

std::vector<FakeVideoService::RecordedRequest> FakeVideoService::requests() const {
    // Gives a copy, so the result stays as it is while requests go on arriving.
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<FakeVideoService::RecordedRequest> FakeVideoService::requests(const std::string& method,
                                                                          const std::string& path) const {
    std::vector<RecordedRequest> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& r : impl_->recorded)
        if (methodMatches(method, r.method) && pathMatches(path, r.path)) out.push_back(r);
    return out;
}

void FakeVideoService::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    // Also restarts the count that waitForRequests looks at.
    impl_->recorded.clear();
}

bool FakeVideoService::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts what was recorded since the start or the last clearRequests, not since this call, so
    // it returns true at once if n are already there. False means the time ran out.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

}  // namespace korvel
