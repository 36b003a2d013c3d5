/*
 * Drives the asynchronous client against a fake service and checks both ends: the result that
 * reaches the caller and the request the service recorded. The fixture's call() and run() start a
 * request and pump the main run loop until a handler sets a flag, so a test reads in order like
 * blocking code. The blocking calls return a Dict instead and are run from the main thread as well
 * as from workers. The service's list of requests grows through a test, so tests that count
 * requests more than once clear it first. The log upload tests add a fake log source and scoped
 * helpers that install a session renewer and a shared client and take them out again.
 */
#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "BuildConfig.h"
#include "Platform/Dispatch.h"
#include "Platform/FileLogger.h"
#include "Platform/RunLoop.h"
#include "Utils/KorvelClient.h"
#include "support/FakeVideoService.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;

using namespace std::chrono_literals;
using Fault = FakeVideoService::Fault;
using Reply = FakeVideoService::Reply;

namespace {

// The outcome of one asynchronous call, gathered on the main queue.
struct CallResult {
    // Set by both handlers; call() waits on it, so a result where it is still false means the wait
    // ran out.
    bool done = false;
    // Empty when the reply had no content. A JSON null is different: the optional then holds a
    // Value that is null.
    std::optional<Value> reply;
    std::optional<Error> error;
    // Kept so that a test can read the status code after the call has ended, on failure too.
    KorvelClient::TaskPtr task;
    bool onMainThread = false;
};

// Gives each test its own service, filled with the standard data, and a client made for it. Both
// are rebuilt per test, so tokens, cookies and recorded requests don't leak from one test to the
// next.
class KorvelClientTest : public ::testing::Test {
protected:
    // The data goes in before the client exists. A derived fixture that needs the client must call
    // this first.
    void SetUp() override {
        service.seedStandardData();
        client = makeClientFor(service);
    }

    // Sends one untyped request and blocks the test, not the main queue, until a handler ran. A
    // method other than GET or POST is sent as PUT. A null params means no parameters at all,
    // which is not the same as an empty Dict.
    CallResult call(const std::string& method, const std::string& path, const Dict* params = nullptr) {
        // Shared with both handlers, so a reply that arrives after the wait gave up still writes
        // to live memory.
        auto result = std::make_shared<CallResult>();
        auto ok = [result](const KorvelClient::TaskPtr& t, const std::optional<Value>& r) {
            result->done = true;
            result->reply = r;
            result->task = t;
            result->onMainThread = isMainThread();
        };
        auto fail = [result](const KorvelClient::TaskPtr& t, const Error& e) {
            result->done = true;
            result->error = e;
            result->task = t;
            result->onMainThread = isMainThread();
        };
        if (method == "GET")
            client->GET(path, params, ok, fail);
        else if (method == "POST")
            client->POST(path, params, ok, fail);
        else
            client->PUT(path, params, ok, fail);
        // A fatal assertion can't be used in a function that returns a value, so a timeout is
        // recorded here and the unfinished result is still returned.
        EXPECT_TRUE(RunLoop::runUntil([&] { return result->done; }, 10s)) << method << " " << path;
        return *result;
    }

    // Runs a typed endpoint call until one of its handlers ran; returns the error, if any.
    template <class Start>
    std::optional<Error> run(Start start) {
        // The start callable receives two handlers, one for success without arguments and one
        // taking the error. An endpoint's own success handler stores its value and then calls the
        // first one. An empty return therefore stands for success, and tests wrap the call in
        // ASSERT_FALSE.
        bool finished = false;
        std::optional<Error> error;
        start([&] { finished = true; },
              [&](const Error& e) {
                  error = e;
                  finished = true;
              });
        EXPECT_TRUE(RunLoop::runUntil([&] { return finished; }, 10s));
        return error;
    }

    // Declared before the client so that it is destroyed after it: the fixture lets go of the
    // client while its service still exists.
    FakeVideoService service;
    std::shared_ptr<KorvelClient> client;
};

}  // namespace

TEST_F(KorvelClientTest, EveryRequestCarriesTheIdentifyingHeadersAndTheTokenOnlyWhileSet) {
    // The third case repeats the first on purpose: it shows that clearing a token takes the header
    // away again after it has been sent once.
    struct Case {
        std::optional<std::string> token;
    } cases[] = {{std::nullopt}, {"token-abc"}, {std::nullopt}};
    for (const auto& c : cases) {
        client->setAccessToken(c.token);
        service.clearRequests();
        CallResult r = call("GET", "/api/v2/teams");
        // The text is built only when the assertion fails, so the empty error isn't dereferenced
        // on success.
        ASSERT_FALSE(r.error) << r.error->text();
        EXPECT_TRUE(r.onMainThread);
        auto seen = service.requests();
        ASSERT_EQ(seen.size(), 1u);
        const auto& h = seen[0].headers;
        EXPECT_EQ(h.at("accept"), "application/json");
        // Exactly three numeric parts are required, so 14.2.1 passes and 14.2 doesn't.
        EXPECT_TRUE(std::regex_match(h.at("korvel-os-version"), std::regex(R"(\d+\.\d+\.\d+)")))
            << h.at("korvel-os-version");
        EXPECT_EQ(h.at("user-agent"),
                  std::string(KORVEL_BUNDLE_IDENTIFIER) + "/" + KORVEL_SHORT_VERSION + "." + KORVEL_BUILD_NUMBER);
        // The first language has weight 1 and later ones a single decimal, as in "en-US;q=1,
        // fr;q=0.9". A lone language passes too, because the group may repeat zero times.
        EXPECT_TRUE(std::regex_match(h.at("accept-language"), std::regex(R"([A-Za-z-]+;q=1(, [A-Za-z-]+;q=0\.\d)*)")))
            << h.at("accept-language");
        // Both sides are optional, so without a token this demands that the header is absent, not
        // that it is empty.
        EXPECT_EQ(seen[0].header("korvel-authtoken"), c.token);
        EXPECT_EQ(client->accessToken(), c.token);
    }
}

TEST_F(KorvelClientTest, QueryIsSortedByKeyAndEscapesReservedCharacters) {
    // The keys are given out of order, and "B" shows that sorting goes by byte value: a capital B
    // (0x42) comes before a (0x61). The value of "u" is two accented letters in UTF-8, each two
    // bytes, so each becomes two escapes, %C3%A9. The unreserved characters in "B" must pass
    // through untouched.
    Dict params{{"z", "a b"}, {"a", ":/?&=;+!@#$()',*"}, {"m", 7}, {"u", "\xC3\xA9t\xC3\xA9"}, {"B", "-._~"}};
    CallResult r = call("GET", "/api/v2/teams", &params);
    ASSERT_FALSE(r.error);
    auto seen = service.requests("GET", "/api/v2/teams");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rawQuery,
              "B=-._~&a=%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%27%2C%2A&m=7&u=%C3%A9t%C3%A9&z=a%20b");
    // The service decodes every value back to what was meant.
    EXPECT_EQ(seen[0].query.find("a")->second, ":/?&=;+!@#$()',*");
    // The space travels as %20, while a literal plus sign in "a" travels as %2B, so the two can't
    // be confused when decoded.
    EXPECT_EQ(seen[0].query.find("z")->second, "a b");
    // For a GET the parameters belong in the URL alone.
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_FALSE(seen[0].header("content-type"));
}

TEST_F(KorvelClientTest, PostWithoutParametersSendsNoBodyAndNoContentType) {
    // Optional, so that the playlist exists only once the success handler has run.
    std::optional<GamePlaylist> playlist;
    auto error = run([&](auto finish, auto fail) {
        client->createGamePlaylist(
            "game-1",
            [&, finish](const GamePlaylist& p) {
                playlist = p;
                finish();
            },
            fail);
    });
    ASSERT_FALSE(error);
    EXPECT_FALSE(playlist->playlistId.empty());
    auto seen = service.requests("POST", "/api/v2/games/game-1/playlist");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_FALSE(seen[0].header("content-type"));

    // With parameters: a compact JSON body of that type.
    Dict params{{"status", 2}};
    // The PUT addresses the playlist that the service has just created, since its id isn't known
    // beforehand.
    std::string playlistId = playlist->playlistId;
    CallResult put = call("PUT", "/api/v2/playlists/" + playlistId, &params);
    ASSERT_FALSE(put.error);
    auto puts = service.requests("PUT", "/api/v2/playlists/" + playlistId);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("content-type"), "application/json");
    // Compared as text, so a space after the colon or a quoted number would fail.
    EXPECT_EQ(puts[0].body, R"({"status":2})");
}

// The table also fixes the order of the checks. Status comes first: a 404 with no content type and
// a 302 with text/html are both BadStatus. The content type comes before a blank body is forgiven:
// a single space is no content as application/json, but an error as text/plain. A body of zero
// bytes needs no content type.
TEST_F(KorvelClientTest, ReplyRules) {
    struct Case {
        int status;
        const char* contentType;
        const char* body;
        // Nothing means success with an empty optional, Null means success with a Value holding
        // JSON null.
        enum { Object, Nothing, Null, Fails } expect;
        // Read only for cases that fail; the others leave it at zero.
        long errorCode = 0;
    } cases[] = {
        {200, "application/json", R"({"a":1})", Case::Object},
        {200, "application/json; charset=utf-8", R"({"a":1})", Case::Object},
        {201, "text/json", R"({"a":1})", Case::Object},
        {200, "text/javascript", R"({"a":1})", Case::Object},
        {200, "", "", Case::Nothing},
        {204, "", "", Case::Nothing},
        {200, "application/json", " ", Case::Nothing},
        {200, "application/json", "null", Case::Null},
        {200, "text/html", "<html></html>", Case::Fails, KorvelClientError::UnacceptableContentType},
        {200, "text/plain", " ", Case::Fails, KorvelClientError::UnacceptableContentType},
        {200, "application/json", R"({"a":)", Case::Fails, KorvelClientError::CannotParseResponse},
        {500, "application/json", R"({"error":"x"})", Case::Fails, KorvelClientError::BadStatus},
        {404, "", "", Case::Fails, KorvelClientError::BadStatus},
        {302, "text/html", "moved", Case::Fails, KorvelClientError::BadStatus},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.contentType + " [" + c.body + "]");
        service.clearFaults();
        Reply reply;
        reply.status = c.status;
        reply.contentType = c.contentType;
        reply.body = c.body;
        // Gives a client that follows redirects somewhere to go. Without a target the single
        // request counted below would prove little.
        if (c.status == 302) reply.headers["Location"] = "https://127.0.0.1:1/elsewhere";
        service.setReply("GET", "/api/v2/rules", reply);
        // Cleared in each round so that the count at the end covers this case alone.
        service.clearRequests();
        CallResult r = call("GET", "/api/v2/rules");
        switch (c.expect) {
        case Case::Object:
            ASSERT_FALSE(r.error) << r.error->text();
            // Fatal, because the next line dereferences the reply and its dictionary.
            ASSERT_TRUE(r.reply && r.reply->isDict());
            EXPECT_EQ((*r.reply->asDict())["a"].intOr(), 1);
            break;
        case Case::Nothing:
            ASSERT_FALSE(r.error) << r.error->text();
            EXPECT_FALSE(r.reply);
            break;
        case Case::Null:
            ASSERT_FALSE(r.error) << r.error->text();
            ASSERT_TRUE(r.reply);
            EXPECT_TRUE(r.reply->isNull());
            break;
        case Case::Fails:
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->domain, KorvelClientError::Domain);
            EXPECT_EQ(r.error->code, c.errorCode);
            // The error carries the path as it was passed in, not the full address with the host.
            EXPECT_EQ(r.error->userInfo["URL"].stringOr(), "/api/v2/rules");
            ASSERT_TRUE(r.task);
            EXPECT_EQ(r.task->statusCode(), c.status);  // the failed request keeps its response
            break;
        }
        // No redirect is followed: one request, to the service only.
        EXPECT_EQ(service.requests().size(), 1u);
    }
}

// A path with the text "(null)" in it comes from an id that was missing when the path was put
// together. Such a call is stopped before any request is made, and the tests cover a raw GET with
// and without a failure handler, a typed endpoint and the blocking call.
TEST_F(KorvelClientTest, PathHoldingNullSendsNothingAndFailsAtOnce) {
    ScopedLogCapture logs;
    for (bool withHandler : {true, false}) {
        // Checked right after GET returns, with no pumping of the run loop in between, so the
        // handler must have run inside the call itself.
        bool failedInline = false;
        // Stays an empty function in the second round, where the client must cope without a
        // handler to call.
        KorvelClient::Failure failure;
        if (withHandler)
            failure = [&](const KorvelClient::TaskPtr& task, const Error& e) {
                failedInline = true;
                EXPECT_EQ(task, nullptr);
                EXPECT_EQ(e.domain, KorvelClientError::Domain);
                EXPECT_EQ(e.code, 0);
                EXPECT_TRUE(e.userInfo.empty());
            };
        // Passed only in the round without a handler. That round writes the second log line, in
        // which the password must not appear.
        Dict params{{"season", "s13"}, {"password", "hunter2"}};
        auto task = client->GET(
            "/api/v2/teams/(null)/groups", withHandler ? nullptr : &params,
            [](const KorvelClient::TaskPtr&, const std::optional<Value>&) { FAIL(); }, failure);
        // There is no request, hence no task, neither as the return value nor in the handler.
        EXPECT_EQ(task, nullptr);
        EXPECT_EQ(failedInline, withHandler);
    }
    // An endpoint call with a missing id goes through the same guard.
    std::optional<Error> error = run([&](auto finish, auto fail) {
        client->getGroups(
            std::nullopt, [finish](const std::vector<Group>&) { finish(); }, fail);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, KorvelClientError::NullInURL);
    // The blocking call reports the same refusal in its Dict, with "0" as the status because no
    // response exists.
    EXPECT_EQ(client->postSyncToPath("/api/v2/x/(null)", nullptr)["statusCode"].stringOr(), "0");
    // Lets work that was queued by mistake reach the service before the check that nothing
    // arrived.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(service.requests().empty());

    auto lines = logs.sink().containing("NullInURL");
    // Two from the GET loop, one from getGroups and one from the blocking call, in that order.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Type=Network,Message=NullInURL,Details=[URL=/api/v2/teams/(null)/groups,Params=(null)]");
    // The parameters are logged, but never a secret among them.
    EXPECT_NE(lines[1].find("Params="), std::string::npos);
    // Paired with the check above: the parameters must be present in the line, so leaving them out
    // altogether would not pass.
    EXPECT_EQ(lines[1].find("hunter2"), std::string::npos);
    for (const auto& m : logs.sink().messages())
        if (m.message.find("NullInURL") != std::string::npos) { EXPECT_EQ(m.flag, LogFlagError); }
}

TEST_F(KorvelClientTest, PathsWithoutLeadingSlashReachTheSameUrl) {
    // An optional tells an answer of false from a handler that never ran: an empty one doesn't
    // compare equal to false.
    std::optional<bool> hasScore;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getHasScore(
            "game-1",
            [&, finish](bool b) {
                hasScore = b;
                finish();
            },
            fail);
    }));
    // Must come before putScore below, which gives this game a score.
    EXPECT_EQ(hasScore, false);
    std::optional<bool> privilege;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getHasFeaturePrivilege(
            "t1", 104,
            [&, finish](bool b) {
                privilege = b;
                finish();
            },
            fail);
    }));
    EXPECT_EQ(privilege, true);
    // The outer optional says whether the handler ran, the inner one whether the service had a
    // link.
    std::optional<std::optional<std::string>> link;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getStatsImportLink(
            "t1", "game-1",
            [&, finish](const std::optional<std::string>& l) {
                link = l;
                finish();
            },
            fail);
    }));
    EXPECT_EQ(*link, "https://stats.example/import/game-1");
    // This success handler takes no value, so run()'s own can be passed straight in.
    ASSERT_FALSE(run([&](auto finish, auto fail) { client->putScore("game-1", 21, 14, finish, fail); }));

    // Each call above was waited for before the next began, so the recorded order is the order of
    // the calls. The leading slash must be there in each path, however the endpoint wrote it.
    std::vector<std::string> paths;
    for (const auto& r : service.requests()) paths.push_back(r.method + " " + r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/v2/games/game-1/score", "GET /api/v2/teams/t1/privileges/104",
                                               "GET /api/v2/teams/t1/games/game-1/stats-import-link",
                                               "PUT /api/v2/games/game-1/score"}));
    // Looks at what the service stored, which also shows that the two scores were not swapped.
    service.withState([](FakeVideoService::State& s) { EXPECT_EQ(s.scores["game-1"], std::make_pair(21L, 14L)); });
}

TEST_F(KorvelClientTest, OrganiseEndpointsReadTheServiceRecords) {
    std::vector<Team> teams;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getTeams(
            [&, finish](const std::vector<Team>& t) {
                teams = t;
                finish();
            },
            fail);
    }));
    // Only teams where the user coaches or administrates.
    ASSERT_EQ(teams.size(), 2u);
    // The order is checked as well as the content: teams come back as the service lists them.
    EXPECT_EQ(teams[0].teamId(), "t1");
    EXPECT_EQ(teams[1].teamId(), "t2");
    EXPECT_EQ(teams[1].seasons().size(), 1u);  // exchange-only: the current season only

    std::vector<Group> groups;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getGroups(
            "t1",
            [&, finish](const std::vector<Group>& g) {
                groups = g;
                finish();
            },
            fail);
    }));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].groupId(), "g2");

    std::vector<Game> games;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getSchedule(
            "t1", "s13",
            [&, finish](const std::vector<Game>& g) {
                games = g;
                finish();
            },
            fail);
    }));
    ASSERT_EQ(games.size(), 2u);
    EXPECT_TRUE(games[0].isHome());
    // at(0) throws if no such request was recorded, which fails the test instead of reading past
    // the end.
    EXPECT_EQ(service.requests("GET", "/api/v2/teams/t1/schedule").at(0).rawQuery, "season=s13");

    std::vector<TreeCategory> categories;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getTeamCategories(
            "t1", "s13",
            [&, finish](const std::vector<TreeCategory>& c) {
                categories = c;
                finish();
            },
            fail);
    }));
    ASSERT_EQ(categories.size(), 2u);  // the subcategories of "Other Items"
    EXPECT_EQ(categories[1].categoryId(), "c-cl");
    // The season goes under another key here than in the schedule request, "seasonId" instead of
    // "season", and the client adds the type itself.
    EXPECT_EQ(service.requests("GET", "/api/v2/teams/t1/categories").at(0).rawQuery, "seasonId=s13&type=7");

    std::vector<TreeCategory> gameCategories;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getGameCategories(
            "game-1",
            [&, finish](const std::vector<TreeCategory>& c) {
                gameCategories = c;
                finish();
            },
            fail);
    }));
    ASSERT_EQ(gameCategories.size(), 1u);
    EXPECT_EQ(gameCategories[0].classification(), 4u);

    TeamUsage usage;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getUsage(
            "t1",
            [&, finish](const TeamUsage& u) {
                usage = u;
                finish();
            },
            fail);
    }));
    EXPECT_EQ(usage.current, 100);
    EXPECT_EQ(usage.available, 1000);
}

// Follows one playlist from creation to a clip with an angle. The steps depend on each other, as
// the ids returned by the service feed the later calls, and the stored state is checked once at
// the end.
TEST_F(KorvelClientTest, PublishEndpointsCreateAndFillThePlaylist) {
    std::vector<std::string> angles;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->getAngleNames(
            "t1",
            [&, finish](const std::vector<std::string>& a) {
                angles = a;
                finish();
            },
            fail);
    }));
    EXPECT_EQ(angles.front(), "Sideline");

    std::string playlistId;
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->createPlaylist(
            std::nullopt, "c-pr", "t1",
            [&, finish](const std::string& id) {
                playlistId = id;
                finish();
            },
            fail);
    }));
    // A missing name is sent as "Untitled". The text comparison also fixes the order of the keys.
    EXPECT_EQ(service.requests("POST", "/api/v2/playlists").at(0).body,
              R"({"name":"Untitled","categoryId":"c-pr","teamId":"t1"})");

    // The first attempt fails; the caller's retry creates the clip.
    service.failNext("POST", "/api/v2/playlists/*/clips", Fault::withStatus(500));
    // Stays empty after the failed attempt and is filled by the second one.
    std::string clipId;
    auto firstTry = run([&](auto finish, auto fail) {
        client->createClip(
            playlistId, 3, 1,
            [&, finish](const std::string& id) {
                clipId = id;
                finish();
            },
            fail);
    });
    ASSERT_TRUE(firstTry);
    // The status is a number in an error's userInfo, whereas the blocking calls give it as text.
    EXPECT_EQ(firstTry->userInfo["statusCode"].intOr(), 500);
    ASSERT_FALSE(run([&](auto finish, auto fail) {
        client->createClip(
            playlistId, 3, 1,
            [&, finish](const std::string& id) {
                clipId = id;
                finish();
            },
            fail);
    }));
    ASSERT_FALSE(run([&](auto finish, auto fail) { client->sharePlaylist(playlistId, "g2", finish, fail); }));
    ASSERT_FALSE(run([&](auto finish, auto fail) { client->setPlaylistStatus(playlistId, 1, finish, fail); }));

    std::string angleId;
    // The failure handler of this endpoint takes the task as well as the error, so it doesn't fit
    // run() and needs a flag of its own.
    bool angleDone = false;
    client->postClipAngle(
        playlistId, clipId, Dict{{"fileName", "clip.mp4"}},
        [&](const std::string& id) {
            angleId = id;
            angleDone = true;
        },
        [&](const KorvelClient::TaskPtr&, const Error& e) {
            ADD_FAILURE() << e.text();
            // Set on failure too, so that the wait ends at once instead of running to its ten
            // seconds.
            angleDone = true;
        });
    ASSERT_TRUE(RunLoop::runUntil([&] { return angleDone; }, 10s));
    EXPECT_FALSE(angleId.empty());

    service.withState([&](FakeVideoService::State& s) {
        // at() throws for an unknown id, so an id the client reported but the service doesn't hold
        // fails the test.
        const auto& p = s.playlists.at(playlistId);
        EXPECT_EQ(p.name, "Untitled");
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.sharedWith, std::vector<std::string>{"g2"});  // one text, not an array
        const auto& c = s.clips.at(clipId);
        EXPECT_EQ(c.order, 3);
        // Derived from the order, which counts from zero: order 3 is clip number 4. The last
        // argument of createClip, 1, arrives as isPrivate below.
        EXPECT_EQ(c.clipNumber, 4);
        EXPECT_EQ(c.isPrivate, 1);
        // Ends only this lambda when it fails, which is enough to keep the next line from indexing
        // an empty list.
        ASSERT_EQ(c.angles.size(), 1u);
        EXPECT_EQ(c.angles[0]["fileName"].stringOr(), "clip.mp4");
    });
}

// Runs each of the six faults against four typed endpoints, 24 calls in all. An empty success
// counts as a failure here, although ReplyRules accepts it for an untyped call, because these
// endpoints have a value to deliver.
TEST_F(KorvelClientTest, WrongShapesAndBrokenRepliesAreFailedCalls) {
    struct Case {
        Fault fault;
        const char* what;
    } cases[] = {
        {Fault::wrongShape(), "wrong shape"}, {Fault::html(), "html"},         {Fault::invalidJson(), "invalid json"},
        {Fault::emptySuccess(), "empty"},     {Fault::withStatus(500), "500"}, {Fault::drop(), "dropped connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* path :
             {"/api/v2/teams", "/api/v2/teams/t1/usage", "/api/v2/teams/t1/angleNames", "/api/v2/games/game-1/score"}) {
            // Set again for each path, as it applies to the next matching request only. The star
            // stands for whichever method the endpoint uses.
            service.failNext("*", path, c.fault);
            bool succeeded = false;
            auto error = run([&](auto finish, auto fail) {
                // The generic parameter lets one handler take the result of four endpoints: teams,
                // usage, names and a bool.
                auto ok = [&, finish](auto&&) {
                    succeeded = true;
                    finish();
                };
                // Made a string so that the comparisons below look at the text and not at
                // pointers.
                std::string p = path;
                if (p == "/api/v2/teams")
                    client->getTeams(ok, fail);
                else if (p == "/api/v2/teams/t1/usage")
                    client->getUsage("t1", ok, fail);
                else if (p == "/api/v2/teams/t1/angleNames")
                    client->getAngleNames("t1", ok, fail);
                else
                    client->getHasScore("game-1", ok, fail);
            });
            EXPECT_FALSE(succeeded) << path;
            ASSERT_TRUE(error) << path;
            // The error names the path as the call wrote it.
            std::string written =
                std::string(path).find("score") != std::string::npos ? std::string(path).substr(1) : path;
            // For the score endpoint substr(1) turns "/api/v2/games/game-1/score" into
            // "api/v2/games/game-1/score", since that call writes its path without the slash.
            EXPECT_EQ(error->userInfo["URL"].stringOr(), written);
        }
    }
    // The next call, without a fault, succeeds again.
    EXPECT_FALSE(run([&](auto finish, auto fail) { client->getTeams([finish](auto&&) { finish(); }, fail); }));
}

TEST_F(KorvelClientTest, UnauthorisedReplyIsAFailureWithItsStatus) {
    // The fixture doesn't set a token, so the next request is refused.
    service.setRequireToken(true);
    CallResult r = call("GET", "/api/v2/teams");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, KorvelClientError::BadStatus);
    EXPECT_EQ(r.error->userInfo["statusCode"].intOr(), 401);
    EXPECT_EQ(r.task->statusCode(), 401);

    // The blocking call has no handler to report to, so a refusal comes back in the Dict: success
    // is false, the status is text and the error is a nested dictionary.
    Dict sync = client->requestStorageCredentials("school-1", "t1", "session-1", "clip.mp4");
    EXPECT_EQ(sync["success"], Value(false));
    EXPECT_EQ(sync["statusCode"], Value("401"));
    EXPECT_TRUE(sync["error"].isDict());
}

TEST_F(KorvelClientTest, CookiesOfTheServiceAreDroppedWhenTheTokenChanges) {
    // Both ways of changing the token are tried, since a cookie left from the old session would
    // still identify the earlier user.
    for (bool clearing : {false, true}) {
        SCOPED_TRACE(clearing ? "token cleared" : "token set");
        // Brings the second round back to the same start; the login then has to earn a fresh
        // cookie.
        client->setAccessToken(std::nullopt);
        bool loggedIn = false;
        client->login(
            "coach", "secret", [&](auto&&, auto&&) { loggedIn = true; },
            [&](auto&&, const Error& e) {
                ADD_FAILURE() << e.text();
                loggedIn = true;
            });
        ASSERT_TRUE(RunLoop::runUntil([&] { return loggedIn; }, 10s));
        EXPECT_EQ(client->cookieStore().cookies("127.0.0.1").count("korvel_session"), 1u);

        service.clearRequests();
        // The reply doesn't matter, only the headers of the request. This round shows that the
        // cookie really is sent, without which its absence later would mean nothing.
        call("GET", "/api/v2/teams");
        auto cookie = service.requests().at(0).header("cookie");
        ASSERT_TRUE(cookie);
        EXPECT_NE(cookie->find("korvel_session="), std::string::npos);

        client->setAccessToken(clearing ? std::nullopt : std::optional<std::string>("new-token"));
        service.clearRequests();
        call("GET", "/api/v2/teams");
        // Only the cookie header is checked, because the new token itself may travel with this
        // request.
        EXPECT_FALSE(service.requests().at(0).header("cookie"));
    }
}

TEST_F(KorvelClientTest, CancelAllOperationsEndsEveryRequestInFlight) {
    // The delay applies to two requests and is far longer than the limits below, so only the
    // cancel can end them in time.
    service.failNext("GET", "/api/v2/teams", Fault::delayed(20s), 2);
    std::vector<Error> errors;
    for (int i = 0; i < 2; ++i)
        client->GET(
            "/api/v2/teams", nullptr, [](auto&&, auto&&) { ADD_FAILURE() << "succeeded"; },
            [&](const KorvelClient::TaskPtr& task, const Error& e) {
                // The handler still gets its task, and the task already knows that it was
                // cancelled.
                EXPECT_TRUE(task && task->isCancelled());
                errors.push_back(e);
            });
    // Waits until the service has seen both, so the cancel meets requests in flight and not ones
    // still waiting to be sent.
    ASSERT_TRUE(service.waitForRequests(2));
    auto started = std::chrono::steady_clock::now();
    client->cancelAllOperations();
    ASSERT_TRUE(RunLoop::runUntil([&] { return errors.size() == 2; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // A cancel is reported in the transport's error domain, not in the client's own.
    for (const auto& e : errors) EXPECT_TRUE(e.is(HttpClientError::Domain, HttpClientError::Cancelled)) << e.text();
    // Waited for instead of checked at once, because the count may drop a little after the
    // handlers have run.
    EXPECT_TRUE(RunLoop::runUntil([&] { return client->operationCount() == 0; }, 5s));

    // Requests made after the cancel run normally.
    CallResult after = call("GET", "/api/v2/teams");
    EXPECT_FALSE(after.error);
}

TEST_F(KorvelClientTest, PostSyncRunsOnAWorkerWhileTheMainQueueIsBusy) {
    // The three paths cover the outcomes of the blocking call: an empty success, which yields a
    // fixed "result" text; a dropped connection, where the status is "0" because no response came;
    // and an unknown path, answered with 404.
    service.setReply("POST", "/api/v2/empty", Reply::empty(200));
    service.failNext("POST", "/api/v2/dropped", Fault::drop());
    struct Case {
        const char* path;
        Dict expected;
    } cases[] = {
        {"/api/v2/empty", Dict{{"result", "Great Success!"}}},
        {"/api/v2/dropped", Dict{{"success", false}, {"statusCode", "0"}}},
        {"/api/v2/nowhere", Dict{{"success", false}, {"statusCode", "404"}}},
    };
    for (const auto& c : cases) {
        Dict result;
        // The main thread does not pump its queue while the worker waits.
        std::thread worker([&] { result = client->postSyncToPath(c.path, nullptr); });
        // Blocks the main thread until the worker is done. If the call needed the main queue to
        // deliver its reply, the two would wait for each other. The join also makes the worker's
        // write to result visible here.
        worker.join();
        // Compares the listed keys only, so the reply may hold more, such as the error checked
        // next.
        for (const auto& [k, v] : c.expected) EXPECT_EQ(result[k], v) << c.path << " " << k;
        if (c.expected.containsKey("success")) { EXPECT_TRUE(result["error"].isDict()) << c.path; }
    }

    // The same blocking path with a real answer, and without a session id, to see how a missing
    // value is sent.
    std::thread worker([&] {
        Dict creds = client->requestStorageCredentials("school-1", "t1", std::nullopt, "clip 1.mp4");
        EXPECT_EQ(creds["success"], Value(true));
        // The file name holds a space, which must come back unchanged.
        EXPECT_EQ(creds["destinationKey"].stringOr(), "clip 1.mp4");
        EXPECT_EQ(creds["sessionToken"].stringOr(), "fake-session-token");
    });
    worker.join();
    // Read after the join, so the request has been recorded by now.
    auto sent = service.requests("POST", "/api/v2/upload-requests/move").at(0).json();
    EXPECT_TRUE((*(*sent.asDict())["options"].asDict())["sessionIdentifier"].isNull());  // missing: a JSON null
}

TEST_F(KorvelClientTest, StalledAndUnreachableServicesFailWithoutHanging) {
    // A second client with a short timeout, so the fixture's client keeps its usual limits.
    auto quick = makeClientFor(service, 300ms);
    // Longer than the 300 ms timeout and the five seconds checked below, so a quick end can come
    // only from the timeout.
    service.failNext("GET", "/api/v2/teams", Fault::delayed(10s));
    std::optional<Error> error;
    auto started = std::chrono::steady_clock::now();
    quick->GET(
        "/api/v2/teams", nullptr, [](auto&&, auto&&) {}, [&](auto&&, const Error& e) { error = e; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return error.has_value(); }, 10s));
    EXPECT_TRUE(error->is(HttpClientError::Domain, HttpClientError::TimedOut)) << error->text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // Nobody listening: the connection is refused.
    std::string closedHost;
    {
        FakeVideoService gone;
        closedHost = gone.host();
    }
    KorvelClient nowhere(closedHost, HttpClientConfig{service.caFile(), 1000ms, 1000ms});
    // The blocking call is used because there is nothing to pump for: its Dict holds the outcome
    // on return.
    Dict sync = nowhere.postSyncToPath("/api/v2/login", nullptr);
    EXPECT_EQ(sync["statusCode"].stringOr(), "0");
    // Status "0" alone would also fit a timeout or a dropped connection; the nested code tells
    // them apart.
    EXPECT_EQ((*sync["error"].asDict())["code"].intOr(), HttpClientError::CannotConnect);
}

TEST_F(KorvelClientTest, ServiceWithAnUntrustedCertificateIsRefused) {
    HttpClientConfig config;
    // This authority did not sign the service's certificate, so the chain can't be verified.
    config.caFile = service.certificates().strangerCaFile();
    KorvelClient stranger(service.host(), config);
    Dict sync = stranger.postSyncToPath("/api/v2/login", nullptr);
    EXPECT_EQ(sync["statusCode"].stringOr(), "0");
    EXPECT_EQ((*sync["error"].asDict())["code"].intOr(), HttpClientError::SecureConnectionFailed);
    // Verification fails during the handshake, before any HTTP request is written, so neither the
    // path nor the headers reach the service.
    EXPECT_TRUE(service.requests().empty());
}

namespace {

// Log files in a temporary folder: an open one that a roll closes, and closed ones.
class FakeLogFiles : public LogFileSource {
public:
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer. Each instance has a folder of its own, so tests running side by side don't
    // meet.
    FakeLogFiles() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-logs-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
    }
    // Removes a symbolic link itself and doesn't follow it.
    ~FakeLogFiles() override { std::filesystem::remove_all(dir); }

    std::filesystem::path write(const std::string& name, const std::string& text) {
        auto p = dir / name;
        // The temporary stream closes at the end of the statement, so the text is in the file when
        // the path is returned.
        std::ofstream(p) << text;
        return p;
    }
    // Counts each call, even with no file open, so tests can tell that a roll was asked for. An
    // open file moves to the closed list, and a second roll doesn't add it again.
    void rollLogFile() override {
        std::lock_guard lock(mutex);
        ++rolls;
        if (open) closed.push_back(*open);
        open.reset();
    }
    // Returns a copy taken under the lock, so the caller can walk it while another thread rolls.
    std::vector<std::filesystem::path> closedLogFiles() override {
        std::lock_guard lock(mutex);
        return closed;
    }

    std::filesystem::path dir;
    // Guards the two methods the client calls. The tests fill open and closed directly, before
    // they start an upload.
    std::mutex mutex;
    std::optional<std::filesystem::path> open;
    std::vector<std::filesystem::path> closed;
    int rolls = 0;
};

// The login as the client sees it: grants or refuses a session, counting the requests.
class FakeSessionRenewer : public SessionRenewer {
public:
    explicit FakeSessionRenewer(bool grant) : grant_(grant) {}
    // The promise is settled on return, so a test controls the outcome by the constructor's flag
    // and needs no login.
    Promise<Nothing> ensureSession() override {
        ++requests;
        return grant_ ? Promise<Nothing>::fulfilled(Nothing{})
                      : Promise<Nothing>::rejected(Error("LoginActionError", 204, "cancelled"));
    }
    // Succeeds even when the fake was built to refuse; the flag affects ensureSession only.
    Promise<Nothing> renewAfterUnauthorized() override {
        ++renewals;
        return Promise<Nothing>::fulfilled(Nothing{});
    }
    // This and keepToken only complete the interface: the epoch never changes and keeping a token
    // reports no error.
    uint64_t sessionEpoch() const override { return 0; }
    std::optional<Error> keepToken(uint64_t, LoginKind, const std::optional<std::string>&) override {
        return std::nullopt;
    }
    int requests = 0;
    int renewals = 0;

private:
    bool grant_;
};

// Installs a renewer for the scope of a test.
struct ScopedRenewer {
    // The renewer is set on the class, not on one client, so it would outlive the test without the
    // destructor below.
    explicit ScopedRenewer(bool grant) : renewer(std::make_shared<FakeSessionRenewer>(grant)) {
        KorvelClient::setSessionRenewer(renewer);
    }
    ~ScopedRenewer() { KorvelClient::setSessionRenewer(nullptr); }
    // Held here as well, so that a test can read the counters after the client has used it.
    std::shared_ptr<FakeSessionRenewer> renewer;
};

// Makes a client the shared one for the scope of a test, so that an assertion that ends the
// test early still leaves no shared client behind whose service is gone.
struct ScopedSharedClient {
    explicit ScopedSharedClient(std::shared_ptr<KorvelClient> client) {
        KorvelClient::setSharedInstanceForTesting(std::move(client));
    }
    ~ScopedSharedClient() { KorvelClient::setSharedInstanceForTesting(nullptr); }
    // A copy would clear the shared client when it went out of scope, while the original was still
    // in use.
    ScopedSharedClient(const ScopedSharedClient&) = delete;
    ScopedSharedClient& operator=(const ScopedSharedClient&) = delete;
};

// A log upload's setting: the client shared, a session granted, a token, and log files in a
// temporary folder as the client's source.
class KorvelClientLogUploadTest : public KorvelClientTest {
protected:
    // The base comes first because it creates the client that the following lines share and
    // configure.
    void SetUp() override {
        KorvelClientTest::SetUp();
        shared.emplace(client);
        granting.emplace(true);
        client->setAccessToken("token-for-upload");
        client->setLogFileSource(logs);
    }

    // Shared with the client, which gets it as its source, so the folder lasts as long as either
    // still holds it.
    std::shared_ptr<FakeLogFiles> logs = std::make_shared<FakeLogFiles>();
    std::optional<ScopedRenewer> granting;
    std::optional<ScopedSharedClient> shared;  // goes first, before the renewer
};

}  // namespace

TEST_F(KorvelClientTest, LogUploadWaitsForASessionAndSendsNothingWithoutOne) {
    ScopedSharedClient shared(client);
    auto logs = std::make_shared<FakeLogFiles>();
    client->setLogFileSource(logs);
    auto a = logs->write("a.log", "line a\n");
    logs->closed = {a};
    {
        // Lives only in this block, so the renewer is gone again for the second upload below.
        ScopedRenewer refusing(false);
        client->uploadLogFile();
        // Shows that the upload did ask for a session; then the queue is drained, so that a
        // request sent despite the refusal would be seen.
        ASSERT_TRUE(RunLoop::runUntil([&] { return refusing.renewer->requests == 1; }, 10s));
        RunLoop::runUntilIdle();
    }
    client->uploadLogFile();  // no renewer at all
    RunLoop::runUntilIdle();
    EXPECT_TRUE(service.requests("POST", "/api/v2/logfile").empty());
    // The log isn't even rolled without a session, and the closed file stays on disk for a later
    // upload.
    EXPECT_EQ(logs->rolls, 0);
    EXPECT_TRUE(std::filesystem::exists(a));
}

TEST_F(KorvelClientLogUploadTest, LogUploadSendsClosedFilesAndDeletesOnlyAcceptedOnes) {
    auto a = logs->write("a.log", "line a\n");
    auto b = logs->write("b.log", "line b\n");
    // The middle entry is a file that was never written, placed between two real ones so that a
    // skip must not end the loop.
    logs->closed = {a, logs->dir / "missing.log", b};
    auto opened = logs->write("open.log", "line open\n");
    // Not in the closed list yet. The upload has to roll the log first to find it, which makes it
    // the third file sent.
    logs->open = opened;

    // One of the three uploads is refused; which one depends on the order they arrive.
    service.failNext("POST", "/api/v2/logfile", Fault::withStatus(500));
    client->uploadLogFile();
    ASSERT_TRUE(RunLoop::runUntil([&] { return service.requests("POST", "/api/v2/logfile").size() == 3; }, 10s));
    // Files are deleted after their replies, later than the service sees the requests, so a second
    // wait is needed. Each existing file adds one, and exactly the refused one may remain.
    ASSERT_TRUE(RunLoop::runUntil(
        [&] {
            int left = 0;
            for (const auto& p : {a, b, opened}) left += std::filesystem::exists(p);
            return left == 1 && client->operationCount() == 0;
        },
        10s));
    EXPECT_EQ(logs->rolls, 1);
    auto sent = service.requests("POST", "/api/v2/logfile");
    ASSERT_EQ(sent.size(), 3u);  // the missing file is skipped, the rolled one is sent
    std::set<std::string> names;
    for (const auto& r : sent) {
        // Each file travels in a request of its own, so one refusal doesn't hold back the others.
        ASSERT_EQ(r.files.size(), 1u);
        EXPECT_EQ(r.files[0].field, "logfile");
        EXPECT_EQ(r.files[0].contentType, "text/plain");
        EXPECT_EQ(r.header("korvel-authtoken"), "token-for-upload");
        names.insert(r.files[0].fileName);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a.log", "b.log", "open.log"}));
    std::vector<std::string> accepted;
    service.withState([&](FakeVideoService::State& s) {
        for (const auto& f : s.logFiles) {
            accepted.push_back(f.fileName);
            // The expected text comes from the name: for "a.log" the dot is at index 1, so the
            // first character gives "line a" and a line break.
            EXPECT_EQ(f.content, "line " + f.fileName.substr(0, f.fileName.find('.')) + "\n");
        }
    });
    // The service keeps only the uploads it accepted, which gives the names whose files must be
    // gone.
    ASSERT_EQ(accepted.size(), 2u);
    for (const auto& name : accepted) EXPECT_FALSE(std::filesystem::exists(logs->dir / name)) << name;

    // The refused file goes with the next upload.
    service.clearRequests();
    client->uploadLogFile();
    ASSERT_TRUE(RunLoop::runUntil(
        [&] { return !std::filesystem::exists(a) && !std::filesystem::exists(b) && !std::filesystem::exists(opened); },
        10s));
    // The fake still lists the deleted files as closed. They are skipped like the missing one, so
    // only the refused file is sent.
    EXPECT_EQ(service.requests("POST", "/api/v2/logfile").size(), 1u);
    EXPECT_EQ(granting->renewer->requests, 2);  // one session check per upload
}

TEST_F(KorvelClientLogUploadTest, LogUploadNeverSendsWhatALinkPointsTo) {
    auto secret = logs->write("outside.txt", "secret text\n");
    auto link = logs->dir / "linked.log";
    // The link is listed as a closed log file while its target isn't, so the target's text could
    // reach the service only by following the link.
    std::filesystem::create_symlink(secret, link);
    auto a = logs->write("a.log", "line a\n");
    logs->closed = {link, a};
    client->uploadLogFile();
    // The ordinary file comes after the link in the list, so its deletion also shows that the link
    // didn't stop the upload.
    ASSERT_TRUE(RunLoop::runUntil([&] { return !std::filesystem::exists(a) && client->operationCount() == 0; }, 10s));
    RunLoop::runUntilIdle();
    auto sent = service.requests("POST", "/api/v2/logfile");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].files[0].fileName, "a.log");
    // Neither the target nor the link is removed, since only files that were sent are deleted.
    EXPECT_TRUE(std::filesystem::exists(secret));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(KorvelClientLogUploadTest, LogUploadWithTheFileLoggerSendsTheRolledFile) {
    // The logger writes into the fake's folder and takes its place as the source.
    auto logger = std::make_shared<FileLogger>(logs->dir, [](const LogMessage& m) { return m.message; });
    LogMessage line;
    line.message = "the line written before the upload";
    logger->write(line);
    // Makes sure the line has been written before the current file is looked up and the upload
    // begins.
    logger->flush();
    ASSERT_TRUE(logger->currentLogFile());
    client->setLogFileSource(logFilesOf(logger));

    client->uploadLogFile();
    ASSERT_TRUE(RunLoop::runUntil(
        [&] {
            // The closed list is also empty before the upload rolls the log, so the recorded
            // request is part of the condition. Together they mean sent, answered and deleted.
            return logger->closedLogFiles().empty() && client->operationCount() == 0 &&
                   service.requests("POST", "/api/v2/logfile").size() == 1;
        },
        10s));
    service.withState([](FakeVideoService::State& s) {
        ASSERT_EQ(s.logFiles.size(), 1u);
        EXPECT_NE(s.logFiles[0].content.find("the line written before the upload"), std::string::npos);
        // The logger picks the name, so only its last four characters are checked.
        EXPECT_EQ(s.logFiles[0].fileName.substr(s.logFiles[0].fileName.size() - 4), ".log");
    });
}

TEST_F(KorvelClientTest, ARefusedSessionGoesToTheInstalledSessionOrDropsTheToken) {
    // renewSessionAfterUnauthorized is static and acts on the shared client, so the fixture's
    // client has to be that one.
    ScopedSharedClient shared(client);
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "none");
        // Made anew in each round, so the renewer of the first is uninstalled before the second
        // runs without one.
        std::optional<ScopedRenewer> scope;
        if (installed) scope.emplace(true);
        client->setAccessToken(std::string("refused"));
        auto renewal = KorvelClient::renewSessionAfterUnauthorized();
        // Its outcome isn't checked here: a promise still pending has no result, and the assertion
        // below catches that.
        RunLoop::runUntil([&] { return !renewal.isPending(); });
        auto result = renewal.result();
        ASSERT_TRUE(result);
        if (installed) {
            // The session decides about the token; the client leaves it alone.
            EXPECT_EQ(scope->renewer->renewals, 1);
            // Index 0 holds the fulfilled value and index 1 the error.
            EXPECT_EQ(result->index(), 0u);
            EXPECT_TRUE(client->accessToken());
        } else {
            // With nobody to renew the session, the refused token is dropped so that later
            // requests don't carry it, and the caller gets NoSession.
            EXPECT_FALSE(client->accessToken());
            ASSERT_EQ(result->index(), 1u);
            EXPECT_EQ(std::get<1>(*result).code, KorvelClientError::NoSession);
        }
    }
}
