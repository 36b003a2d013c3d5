// The service session against the fake video service on loopback, with the login flow's real
// code, an in-memory login environment and a keychain that holds a login under way until the
// test lets it go.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Services/LoginAction.h"
#include "Utils/KorvelClient.h"
#include "Workflow/ServiceSession.h"
#include "support/FakeVideoService.h"
#include "support/HeldLoginSheet.h"
#include "support/ScopedLoginWorld.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// What one caller of the session saw.
struct Outcome {
    bool settled = false;
    std::optional<Error> error;
};

void record(const Promise<Nothing>& promise, Outcome& outcome) {
    promise.then([&outcome](const Nothing&) { outcome.settled = true; },
                 [&outcome](const Error& e) {
                     outcome.error = e;
                     outcome.settled = true;
                 });
}

class ServiceSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        setMainThreadToCurrent();
        service.seedStandardData();
        client = makeClientFor(service);
        KorvelClient::setSharedInstanceForTesting(client);
        LoginAction::setControllerFactory([this] { return sheet; });
    }
    void TearDown() override {
        world.reset();
        LoginAction::setControllerFactory(nullptr);
        KorvelClient::setSharedInstanceForTesting(nullptr);
    }

    size_t loginRequests() const { return service.requests("POST", "/api/v2/login").size(); }
    bool settleAll(const std::vector<Outcome>& outcomes) {
        return RunLoop::runUntil([&] {
            for (const auto& o : outcomes)
                if (!o.settled) return false;
            return true;
        });
    }

    FakeVideoService service;
    std::shared_ptr<KorvelClient> client;
    std::shared_ptr<HeldLoginSheet> sheet = std::make_shared<HeldLoginSheet>();
    std::optional<ScopedLoginWorld> world{std::in_place};
    std::shared_ptr<FakeLoginEnvironment> env = world->env;
    std::shared_ptr<GatedKeychain> keychain = world->keychain;
    std::shared_ptr<ServiceSession> session = world->session;
};

}  // namespace

TEST_F(ServiceSessionTest, FiveRefusalsAtOnceStartOneLoginThatSettlesThemAll) {
    world->storeCoachCredentials();
    client->setAccessToken(std::string("refused-token"));
    // As five uploads meet a 401 on their own threads.
    std::vector<Outcome> outcomes(5);
    std::vector<std::optional<Promise<Nothing>>> promises(5);
    std::vector<std::thread> uploads;
    for (size_t i = 0; i < outcomes.size(); ++i)
        uploads.emplace_back([&, i] { promises[i] = session->renewAfterUnauthorized(); });
    for (auto& t : uploads) t.join();
    for (size_t i = 0; i < outcomes.size(); ++i) record(*promises[i], outcomes[i]);
    EXPECT_FALSE(client->accessToken());
    EXPECT_TRUE(session->loginInFlight());

    // The stored-credentials lookup holds the one login until all five have joined it.
    ASSERT_TRUE(RunLoop::runUntil([&] { return keychain->lookups > 0; }));
    keychain->release();
    ASSERT_TRUE(settleAll(outcomes));
    for (const auto& o : outcomes) EXPECT_FALSE(o.error) << o.error->text();
    EXPECT_EQ(loginRequests(), 1u);
    EXPECT_EQ(keychain->lookups, 1);
    EXPECT_FALSE(session->loginInFlight());
    // The stored credentials' login is the session: its token is kept.
    EXPECT_TRUE(client->accessToken());

    // Settled, the guard lets the next refusal start a login of its own; as the refused
    // session was the stored credentials' fresh one, that login asks the coach.
    Outcome later;
    record(session->renewAfterUnauthorized(), later);
    EXPECT_TRUE(session->loginInFlight());
    ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->shown == 1; }));
    EXPECT_EQ(loginRequests(), 1u);
    sheet->login("coach", "secret");
    ASSERT_TRUE(RunLoop::runUntil([&] { return later.settled; }));
    EXPECT_FALSE(later.error);
    EXPECT_EQ(loginRequests(), 2u);
}

TEST_F(ServiceSessionTest, CallersDuringALoginJoinItAndShareItsOutcome) {
    struct Case {
        const char* name;
        bool loginRefused;  // the service answers the stored login with 500
    } cases[] = {{"accepted", false}, {"refused", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearRequests();
        service.clearFaults();
        client->setAccessToken(std::nullopt);  // as at start: the accepted case's login kept its token
        world->storeCoachCredentials();
        if (c.loginRefused) service.failNext("POST", "/api/v2/login", FakeVideoService::Fault::withStatus(500));
        auto gate = std::make_shared<GatedKeychain>();
        gate->setPassword(kKeychainServiceName, "coach", "secret");
        Keychain::setSharedInstanceForTesting(gate);

        // The log upload's ensureSession starts the login; a refusal and a second ensureSession
        // come while it waits on the keychain.
        std::vector<Outcome> outcomes(3);
        record(session->ensureSession(), outcomes[0]);
        ASSERT_TRUE(RunLoop::runUntil([&] { return gate->lookups > 0; }));
        record(session->renewAfterUnauthorized(), outcomes[1]);
        record(session->ensureSession(), outcomes[2]);
        gate->release();
        ASSERT_TRUE(settleAll(outcomes));
        EXPECT_EQ(loginRequests(), 1u);
        EXPECT_EQ(gate->lookups, 1);
        for (const auto& o : outcomes) {
            EXPECT_EQ(o.error.has_value(), c.loginRefused);
            if (o.error && c.loginRefused) {
                EXPECT_EQ(o.error->domain, KorvelClientError::Domain);
                EXPECT_EQ(o.error->code, KorvelClientError::BadStatus);
            }
        }
        EXPECT_FALSE(session->loginInFlight());
        EXPECT_FALSE(sheet->visible);  // a refused stored login shows no sheet
    }
}

TEST_F(ServiceSessionTest, ALogoutOvertakingALoginKeepsItsLateTokenOut) {
    struct Case {
        const char* name;
        bool logoutWhileReplyIsOnItsWay;
    } cases[] = {{"no logout", false}, {"logout before the reply", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearRequests();
        keychain->release();
        sheet = std::make_shared<HeldLoginSheet>();
        env->name = std::nullopt;  // nothing stored: the refusal leads to the sheet
        client->setAccessToken(std::string("refused-token"));

        Outcome renewal;
        record(session->renewAfterUnauthorized(), renewal);
        ASSERT_TRUE(RunLoop::runUntil([&] { return bool(sheet->login); }));
        EXPECT_FALSE(client->accessToken());
        sheet->login("coach", "secret");  // the request is out; its reply comes on the main queue
        if (c.logoutWhileReplyIsOnItsWay) {
            env->name = "coach";
            session->logout();
            EXPECT_FALSE(client->accessToken());
            EXPECT_FALSE(env->name);
            EXPECT_FALSE(session->loginInFlight());
        }
        ASSERT_TRUE(RunLoop::runUntil([&] { return renewal.settled; }));
        RunLoop::runUntilIdle();
        EXPECT_EQ(loginRequests(), 1u);
        if (c.logoutWhileReplyIsOnItsWay) {
            EXPECT_FALSE(client->accessToken());
            ASSERT_TRUE(renewal.error);
            EXPECT_EQ(renewal.error->domain, ServiceSessionError::Domain);
            EXPECT_EQ(renewal.error->code, ServiceSessionError::Ended);
        } else {
            EXPECT_TRUE(client->accessToken());
            EXPECT_FALSE(renewal.error);
        }
        session->logout();
    }
}

TEST_F(ServiceSessionTest, TheSheetAndTheLogoutClearTheTokenThroughTheSession) {
    world->storeCoachCredentials();
    client->setAccessToken(std::string("token"));
    session->forgetTokenForSheet();
    EXPECT_FALSE(client->accessToken());

    client->setAccessToken(std::string("token"));
    LoginService::sharedInstance()->loginWithUsername(
        std::string("coach"), std::string("secret"), [](const UserDto&) {}, [](const Error&) {});
    keychain->release();
    RunLoop::runUntil([&] { return LoginService::sharedInstance()->currentUser().has_value(); });
    ServiceSession::current()->logout();  // the installed one
    EXPECT_FALSE(client->accessToken());
    EXPECT_FALSE(env->name);
    EXPECT_FALSE(keychain->password(kKeychainServiceName, "coach"));
    EXPECT_EQ(ServiceSession::current(), session);
}

TEST_F(ServiceSessionTest, SwitchUsersLoginShowsTheSheetOverAnAutomaticOneAndIsJoinedAfterwards) {
    env->name = std::nullopt;  // nothing stored: a refusal leads to the sheet
    client->setAccessToken(std::string("refused-token"));
    Outcome refusal;
    record(session->renewAfterUnauthorized(), refusal);
    ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->shown == 1; }));

    // Switch User while that sheet is up: the coach's login asks for the sheet anew rather
    // than being turned away as a second automatic one, and a caller after it joins it.
    session->logout();
    std::vector<Outcome> outcomes(2);
    Outcome &switchUser = outcomes[0], &joined = outcomes[1];
    record(session->loginInitiatedByUser(), switchUser);
    ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->shown == 2; }));
    EXPECT_FALSE(switchUser.settled);
    record(session->ensureSession(), joined);
    RunLoop::runUntilIdle();
    EXPECT_EQ(sheet->shown, 2);

    sheet->login("coach", "secret");
    ASSERT_TRUE(settleAll(outcomes));
    EXPECT_FALSE(switchUser.error) << switchUser.error->text();
    EXPECT_FALSE(joined.error) << joined.error->text();
    EXPECT_EQ(loginRequests(), 1u);
    EXPECT_TRUE(client->accessToken());
    EXPECT_FALSE(session->loginInFlight());
}

// Against a service that knows its users by the token header alone, as after a restart: the
// stored credentials' login is the session, a refusal of it brings one fresh login, and when
// that one cannot be had the coach is asked, once, however many calls are refused meanwhile.
TEST_F(ServiceSessionTest, AStoredLoginIsTheSessionAndARefusalOfItLogsInOnceThenAsks) {
    service.setRequireToken(true);
    world->storeCoachCredentials();
    keychain->release();
    auto coachToken = [&] {
        std::string token;
        service.withState([&](FakeVideoService::State& s) { token = s.users[0].token; });
        return token;
    };
    // The service forgets the token it gave: every call with it is refused from now on.
    auto serviceForgetsTheToken = [&](const std::string& next) {
        service.withState([&](FakeVideoService::State& s) { s.users[0].token = next; });
    };
    auto teamsLoad = [&] {
        std::optional<std::optional<Error>> result;
        client->getTeams([&](const std::vector<Team>&) { result = std::optional<Error>(); },
                         [&](const Error& e) { result = e; });
        EXPECT_TRUE(RunLoop::runUntil([&] { return result.has_value(); }));
        return result.value_or(Error("test", 0, "no reply"));
    };
    // As the uploads meet the refusal: each renews, and all of them wait on the one login.
    auto refusedThreeTimes = [&](std::vector<Outcome>& outcomes) {
        outcomes.assign(3, Outcome{});
        for (auto& o : outcomes) record(session->renewAfterUnauthorized(), o);
    };

    Outcome start;
    record(LoginAction::action()->doLogin(), start);
    ASSERT_TRUE(RunLoop::runUntil([&] { return start.settled; }));
    ASSERT_FALSE(start.error) << start.error->text();
    EXPECT_EQ(client->accessToken(), coachToken());
    EXPECT_FALSE(teamsLoad()) << "the stored login's token is sent";

    // Refused: one fresh login with the stored credentials, and calls go on with its token.
    serviceForgetsTheToken("token-second");
    ASSERT_TRUE(teamsLoad());
    std::vector<Outcome> renewals;
    refusedThreeTimes(renewals);
    ASSERT_TRUE(settleAll(renewals));
    for (const auto& o : renewals) EXPECT_FALSE(o.error) << o.error->text();
    EXPECT_EQ(loginRequests(), 2u);
    EXPECT_EQ(client->accessToken(), "token-second");
    EXPECT_FALSE(teamsLoad());
    EXPECT_EQ(sheet->shown, 0);

    struct Case {
        const char* name;
        bool storedPasswordRefused;  // the service answers the stored login with 401
        size_t loginsBeforeTheSheet;
    } cases[] = {
        // A session the fresh login brought is refused again: the stored credentials are
        // not tried a second time.
        {"the fresh login's token refused as well", false, 0},
        {"the stored password refused", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sheet = std::make_shared<HeldLoginSheet>();
        if (c.storedPasswordRefused) {
            // A session of the stored credentials, as at start, which the service then refuses.
            session->logout();
            world->storeCoachCredentials();
            Outcome again;
            record(LoginAction::action()->doLogin(), again);
            ASSERT_TRUE(RunLoop::runUntil([&] { return again.settled; }));
            service.failNext("POST", "/api/v2/login", FakeVideoService::Fault::withStatus(401));
        }
        service.clearRequests();
        serviceForgetsTheToken(std::string("token-") + (c.storedPasswordRefused ? "b" : "a"));
        ASSERT_TRUE(teamsLoad());
        refusedThreeTimes(renewals);
        ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->shown > 0; }));
        RunLoop::runUntilIdle();
        std::vector<Outcome> more;
        refusedThreeTimes(more);  // refusals while the sheet is up join its login
        RunLoop::runUntilIdle();
        EXPECT_EQ(sheet->shown, 1);
        EXPECT_EQ(loginRequests(), c.loginsBeforeTheSheet);
        for (const auto& o : renewals) EXPECT_FALSE(o.settled);

        sheet->login("coach", "secret");
        ASSERT_TRUE(settleAll(renewals) && settleAll(more));
        for (const auto& o : renewals) EXPECT_FALSE(o.error) << o.error->text();
        for (const auto& o : more) EXPECT_FALSE(o.error) << o.error->text();
        EXPECT_EQ(client->accessToken(), coachToken());
        EXPECT_FALSE(teamsLoad());
        EXPECT_EQ(sheet->shown, 1);
    }
}
