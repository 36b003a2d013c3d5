// The client against a hostile service: replies built to crash, hang or mislead it, and
// record ids built to reach other paths.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Utils/KorvelClient.h"
#include "support/FakeVideoService.h"
#include "support/HostileTlsPeer.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;
using namespace std::chrono_literals;
using Reply = FakeVideoService::Reply;

namespace {

// What the handlers of one call leave behind. It is held by shared_ptr, and the handlers hold it
// too, so a reply that comes after a wait has given up still has somewhere to write.
struct Outcome {
    bool done = false;
    std::optional<Value> reply;
    std::optional<Error> error;
    KorvelClient::TaskPtr task;
};

class KorvelClientHostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.seedStandardData();
        client = makeClientFor(service);
    }

    KorvelClient::Success ok(std::shared_ptr<Outcome> o) {
        return [o](const KorvelClient::TaskPtr& t, const std::optional<Value>& r) {
            o->done = true;
            o->reply = r;
            o->task = t;
        };
    }
    KorvelClient::Failure fail(std::shared_ptr<Outcome> o) {
        return [o](const KorvelClient::TaskPtr& t, const Error& e) {
            o->done = true;
            o->error = e;
            o->task = t;
        };
    }
    // Handlers arrive on the main queue, so the calling thread must run the loop here instead of
    // blocking. After 20 s it records a failure and returns the outcome as it stands, with done
    // false.
    Outcome wait(const std::shared_ptr<Outcome>& o) {
        EXPECT_TRUE(RunLoop::runUntil([&] { return o->done; }, 20s));
        return *o;
    }
    Outcome get(const std::string& path) {
        auto o = std::make_shared<Outcome>();
        client->GET(path, nullptr, ok(o), fail(o));
        return wait(o);
    }

    // Declared before client, so the fixture lets go of its client first, while the service still
    // exists.
    FakeVideoService service;
    std::shared_ptr<KorvelClient> client;
};

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// The limit is tried on both sides: kMaxJsonDepth levels still parse and one more does not. The
// 100000 unclosed brackets could exhaust the stack of a parser that recursed without limit.
TEST_F(KorvelClientHostileTest, DeeplyNestedRepliesAreUnparsableNotFatal) {
    struct Case {
        std::string body;
        bool parses;
    } cases[] = {
        {std::string(100000, '['), false},
        {nested(Value::kMaxJsonDepth + 1), false},
        {nested(Value::kMaxJsonDepth), true},
        {"[\"\xFF\"]", false},  // text that is not UTF-8
    };
    for (const auto& c : cases) {
        service.setReply("GET", "/api/v2/teams", Reply{200, "application/json", c.body, {}});
        Outcome o = get("/api/v2/teams");
        if (c.parses) {
            // The streamed text is evaluated just when the expectation fails, and then there is an
            // error to take it from.
            EXPECT_FALSE(o.error) << o.error->text();
        } else {
            ASSERT_TRUE(o.error);
            EXPECT_TRUE(o.error->is(KorvelClientError::Domain, KorvelClientError::CannotParseResponse))
                << o.error->text();
        }
    }
    // The login too.
    service.setReply("POST", "/api/v2/login", Reply{200, "application/json", std::string(100000, '['), {}});
    auto o = std::make_shared<Outcome>();
    client->login("coach", "secret", ok(o), fail(o));
    ASSERT_TRUE(wait(o).error);
    EXPECT_EQ(o->error->code, KorvelClientError::CannotParseResponse);
}

// The bytes 0xFF and 0xFE occur in no valid UTF-8. They go in by login, body, query and blocking
// call, and none of these may send a request.
TEST_F(KorvelClientHostileTest, TextThatIsNotUtf8FailsThroughTheFailureHandler) {
    const std::string bad = "pw\xFF\xFE";
    auto login = std::make_shared<Outcome>();
    client->login("coach", bad, ok(login), fail(login));
    EXPECT_FALSE(login->done);  // later, on the main queue, like every reply
    ASSERT_TRUE(wait(login).error);
    EXPECT_EQ(login->error->code, KorvelClientError::CannotEncodeRequest);

    Dict body{{"name", bad}};
    auto post = std::make_shared<Outcome>();
    client->POST("/api/v2/playlists", &body, ok(post), fail(post));
    ASSERT_TRUE(wait(post).error);
    EXPECT_EQ(post->error->code, KorvelClientError::CannotEncodeRequest);

    Dict query{{"season", bad}};
    auto getq = std::make_shared<Outcome>();
    client->GET("/api/v2/teams/t1/schedule", &query, ok(getq), fail(getq));
    ASSERT_TRUE(wait(getq).error);

    Dict sync = client->postSyncToPath("/api/v2/upload-requests/move", &body);
    // The blocking call has no failure handler, so it reports inside the returned Dict. The
    // fallback is the opposite of what is expected: a missing success key would read as true and
    // fail the test.
    EXPECT_FALSE(sync["success"].boolOr(true));
    EXPECT_EQ(sync["statusCode"].stringOr(), "0");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(KorvelClientHostileTest, RepliesAreParsedOffTheMainThreadAndCappedInSize) {
    // Atomic because the hook runs on whichever thread parses, while the main thread reads the
    // counts.
    std::atomic<int> parsedOnMain{0}, parsed{0};
    KorvelClient::setReplyParsedHookForTesting([&] {
        ++parsed;
        if (isMainThread()) ++parsedOnMain;
    });
    Outcome o = get("/api/v2/teams");
    EXPECT_FALSE(o.error);
    // The hook runs once the result is queued to main, so it may come just after it.
    EXPECT_TRUE(RunLoop::runUntil([&] { return parsed.load() == 1; }, 10s));
    EXPECT_EQ(parsed, 1);
    EXPECT_EQ(parsedOnMain, 0);
    // The hook refers to this test's counters and must be gone before they are.
    KorvelClient::setReplyParsedHookForTesting(nullptr);

    // Past the API reply cap, though below the transfer's own.
    std::string big = "[\"" + std::string(KorvelClient::kMaxReplyBytes, 'x') + "\"]";
    // The two brackets and two quotes bring the body to four bytes over kMaxReplyBytes.
    service.setReply("GET", "/api/v2/teams", Reply{200, "application/json", big, {}});
    o = get("/api/v2/teams");
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->is(HttpClientError::Domain, HttpClientError::ResponseTooLarge)) << o.error->text();
}

TEST_F(KorvelClientHostileTest, RecordIdsStayOneSegmentOfTheirPath) {
    service.setRequireToken(true);
    // Left unescaped, # would cut the path short, ? would open a query, and a slash or .. would
    // lead to another path. "%2e%2e" must arrive as those six characters, so its percent signs
    // need escaping as well.
    for (std::string id : {"x#frag", "../../login", "x?admin=1", "..", ".", "a/b", "%2e%2e", "t 1;x=y"}) {
        // Emptied for each id, so that the count of one below belongs to this id alone.
        service.clearRequests();
        bool finished = false;
        client->getGroups(
            id, [&](const std::vector<Group>&) { finished = true; }, [&](const Error&) { finished = true; });
        ASSERT_TRUE(RunLoop::runUntil([&] { return finished; }, 10s));
        auto sent = service.requests();
        ASSERT_EQ(sent.size(), 1u) << id;
        EXPECT_EQ(sent[0].path, "/api/v2/teams/" + id + "/groups") << id;
        EXPECT_EQ(sent[0].rawQuery, "") << id;
    }
    // The dots in "../x/%" can stay, since with its slashes escaped the text is one ordinary
    // segment. An argument that is just ".." would still be a step up, so there the dots are
    // escaped too.
    EXPECT_EQ(KorvelClient::formatPath("/a/%@/b", {std::string("../x/%")}), "/a/..%2Fx%2F%25/b");
    EXPECT_EQ(KorvelClient::formatPath("/a/%@/b", {std::string("..")}), "/a/%2E%2E/b");
    EXPECT_EQ(KorvelClient::formatPath("/a/%@/b", {std::nullopt}), "/a/(null)/b");
}

TEST_F(KorvelClientHostileTest, ControlCharactersNeverReachAHeader) {
    // A login reply whose token would add a header of its own.
    const std::string forged = "abc\r\nX-Injected: yes";
    // The result is empty on success, so a value here means refusal, and the client must be left
    // with no token.
    auto refused = client->setAccessToken(forged);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, KorvelClientError::InvalidToken);
    EXPECT_FALSE(client->accessToken());
    EXPECT_FALSE(client->setAccessToken(std::string("good-token")));
    EXPECT_EQ(client->accessToken(), "good-token");
    get("/api/v2/teams");
    for (const auto& r : service.requests()) EXPECT_FALSE(r.header("x-injected"));

    // Any header value with a control character fails the request before anything is sent.
    service.clearRequests();
    HttpClientConfig config;
    config.caFile = service.caFile();
    // A plain HttpClient is used, so the check is shown to sit in the HTTP layer and not just in
    // setAccessToken.
    HttpClient http(config);
    // The NUL case passes a length of 3; built from the bare literal, the string would end at "a"
    // and hold no control character.
    for (std::string value :
         std::vector<std::string>{"a\r\nX-Injected: yes", "a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
        HttpRequest r;
        r.url = service.baseURL() + "/api/v2/teams";
        r.headers = {{"x-amz-security-token", value}};
        auto result = http.perform(r);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, HttpClientError::InvalidRequest);
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(KorvelClientHostileTls, OldTlsVersionsAreRefused) {
    TestCertificateAuthority ca;
    struct Case {
        int version;
        bool accepted;
    } cases[] = {{TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}};
    for (const auto& c : cases) {
        HostileTlsPeer::Behaviour b;
        // With both ends of the range set to one version, the peer cannot negotiate a newer one.
        b.minVersion = b.maxVersion = c.version;
        HostileTlsPeer peer(ca, b);
        HttpClientConfig config;
        config.caFile = ca.caFile();
        KorvelClient client(peer.host(), config);
        Dict sync = client.postSyncToPath("/api/v2/login", nullptr);
        if (c.accepted) {
            EXPECT_FALSE(sync.containsKey("error")) << Value(sync).description();
        } else {
            ASSERT_TRUE(sync["error"].asDict()) << c.version << " " << Value(sync).description();
            EXPECT_EQ((*sync["error"].asDict())["code"].intOr(), HttpClientError::SecureConnectionFailed)
                << c.version << " " << Value(sync).description();
            // No handshake was completed, so the request had no connection to go out on.
            EXPECT_EQ(peer.handshakes(), 0);
        }
    }
}

TEST(KorvelClientHostileTls, ATrickledReplyEndsAtTheOverallDeadline) {
    TestCertificateAuthority ca;
    HostileTlsPeer::Behaviour b;
    b.body = std::string(1000, ' ');
    b.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    b.byteInterval = 50ms;  // never stalls, never ends in time
    HostileTlsPeer peer(ca, b);
    HttpClientConfig config;
    config.caFile = ca.caFile();
    // The full body would take 1000 times 50 ms, so 50 s. With the stall time-out at 60 s, the 500
    // ms total is the limit that ends it.
    config.stallTimeout = 60s;
    config.totalTimeout = 500ms;
    KorvelClient client(peer.host(), config);
    Dict sync = client.postSyncToPath("/api/v2/login", nullptr);
    ASSERT_TRUE(sync["error"].asDict()) << Value(sync).description();
    EXPECT_EQ((*sync["error"].asDict())["code"].intOr(), HttpClientError::TimedOut) << Value(sync).description();
}

TEST(KorvelClientHostileTls, ADrippedReplyEndsAtTheDeadlineOfItsSize) {
    // 200, then one byte every 0.25 s: it never stalls, and the one-hour cap is far off.
    TestCertificateAuthority ca;
    HostileTlsPeer::Behaviour b;
    b.body = std::string(200, ' ');
    b.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n";
    b.byteInterval = 250ms;
    HostileTlsPeer peer(ca, b);
    HttpClientConfig config;
    config.caFile = ca.caFile();
    // The 200 bytes would take about 50 s, so with the allowance cut to 1 s the deadline for this
    // size comes well before the end.
    config.deadlineAllowance = 1s;
    KorvelClient client(peer.host(), config);
    Dict sync = client.postSyncToPath("/api/v2/login", nullptr);
    ASSERT_TRUE(sync["error"].asDict()) << Value(sync).description();
    const Dict& error = *sync["error"].asDict();
    EXPECT_EQ(error["code"].intOr(), HttpClientError::TimedOut) << Value(sync).description();
    // The overall deadline in the test above gives TimedOut too, so the message is checked as well
    // as the code.
    EXPECT_NE(Value(sync).description().find("did not finish within"), std::string::npos) << Value(sync).description();
}
