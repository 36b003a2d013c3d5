/*
 * Drives the login from LoginAction through the login service and client to requests at a fake
 * video service, with a fake sheet in place of the window. Each fixture test works on process-wide
 * shared instances, which fresh() replaces and TearDown resets. A test starts doLogin, pumps the
 * run loop until the promise settles or the sheet has its handlers, then plays the coach by
 * calling those handlers. What it checks afterwards is the sheet's recorded calls, the requests
 * that arrived, the client's token and what was stored. The error conversion test needs none of
 * this and runs without the fixture.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // the case table names only what differs

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "Platform/Dispatch.h"
#include "Platform/Keychain.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RunLoop.h"
#include "Services/LoginAction.h"
#include "Services/LoginEnvironment.h"
#include "Services/LoginService.h"
#include "Utils/KorvelClient.h"
#include "Workflow/ServiceSession.h"
#include "support/FakeLoginEnvironment.h"
#include "support/FakeVideoService.h"
#include "support/GatedKeychain.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;

using namespace std::chrono_literals;
using Fault = FakeVideoService::Fault;

namespace {

// The sheet as the flow sees it: it records what it was asked to do.
class FakeLoginSheet : public LoginViewControllerInterface {
public:
    bool isWindowVisible() const override { return visible; }
    void hideLoginScreen() override {
        calls.push_back("hide");
        visible = false;
    }
    // Only records the call and marks the sheet as gone. The coach's own cancelling is played by
    // calling the cancel handler, and the flow then ends up here.
    void cancelLoginScreen() override {
        calls.push_back("cancel");
        visible = false;
    }
    void showError(const Error& e) override {
        // View errors are recorded by code, as in "error:0" for refused credentials. Any other
        // error is recorded by its domain and its code is dropped.
        calls.push_back(e.domain == "LoginViewControllerError" ? "error:" + std::to_string(e.code)
                                                               : "error:" + e.domain);
    }
    // No name and an empty name both record "setUsername:", so the expected lists can't tell them
    // apart.
    void setUsername(const std::optional<std::string>& u) override { calls.push_back("setUsername:" + u.value_or("")); }
    // Keeps the handlers for the test to call. A login handler that is set is the tests' sign that
    // the sheet was shown, but hiding or cancelling doesn't clear it, so a second showing has to
    // be told by the visible flag.
    void showLoginScreenWithAction(LoginHandler l, CancelHandler c) override {
        calls.push_back("show");
        visible = true;
        login = std::move(l);
        cancel = std::move(c);
    }

    bool visible = false;
    std::vector<std::string> calls;
    LoginHandler login;
    CancelHandler cancel;
};

class LoginFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.seedStandardData();
        fresh();
    }
    // A new client, store and login service; the fake keeps its users.
    void fresh() {
        // Loops call fresh() again for each pass, so old requests must not count towards the next
        // one and a fault that was never used must not hit it.
        service.clearRequests();
        service.clearFaults();
        client = makeClientFor(service);
        KorvelClient::setSharedInstanceForTesting(client);
        env = std::make_shared<FakeLoginEnvironment>();
        LoginEnvironment::setSharedInstanceForTesting(env);
        keychain = std::make_shared<InMemoryKeychain>();
        Keychain::setSharedInstanceForTesting(keychain);
        LoginService::setSharedInstanceForTesting(std::make_shared<LoginService>());
        ServiceSession::install();
    }
    // Queued work runs first, while the shared instances it may reach for are still in place. They
    // are then reset, so the next test doesn't inherit this one's client, environment, keychain or
    // login service.
    void TearDown() override {
        RunLoop::runUntilIdle();
        KorvelClient::setSessionRenewer(nullptr);
        KorvelClient::setSharedInstanceForTesting(nullptr);
        LoginEnvironment::setSharedInstanceForTesting(nullptr);
        Keychain::setSharedInstanceForTesting(nullptr);
        LoginService::setSharedInstanceForTesting(nullptr);
    }

    // Counts the login requests since the last fresh(), whether they were accepted or refused.
    size_t loginRequests() const { return service.requests("POST", "/api/v2/login").size(); }

    FakeVideoService service;
    std::shared_ptr<KorvelClient> client;
    std::shared_ptr<FakeLoginEnvironment> env;
    std::shared_ptr<InMemoryKeychain> keychain;
};

// What the coach does on the sheet, in order.
struct SheetStep {
    enum Kind { Login, Cancel } kind;
    std::string username, password;
};

}  // namespace

// Each row sets up what is held, stored and reachable, plays its steps on the sheet and states
// everything the login may leave behind. The columns from outcome on are expectations, the ones
// before it are input.
TEST_F(LoginFlowTest, DoLoginCases) {
    // Pending means the promise is still unsettled at the end of the case, because the sheet stays
    // up for another try.
    enum Outcome { Fulfilled, Rejected, Pending };
    // Rows use designated initializers, which C++ requires in declaration order, so a new field
    // must go where the rows can name it in turn.
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::optional<std::string> storedUser;
        std::optional<std::string> storedPassword;
        bool sheetVisible = false;
        bool userInitiated = false;
        bool networkUp = true;
        std::optional<Fault> loginFault;
        std::vector<SheetStep> steps;
        // Expected:
        Outcome outcome = Fulfilled;
        // Domain and code. Every Rejected row must set it, since the check reads it without asking
        // whether it is there.
        std::optional<std::pair<std::string, long>> error;
        // The complete list of calls in order, so a call too many fails the case as a missing one
        // does.
        std::vector<std::string> sheetCalls;
        size_t requests = 0;
        bool tokenSet = false;   // the session token of the user
        bool persisted = false;  // user name, id and password stored by a sheet login
    };
    const SheetStep coachLogin{SheetStep::Login, "coach", "secret"};
    // Take "stored password refused": the stored "old" costs one request, the sheet comes up with
    // the name filled in, and the coach's "secret" costs the second. That gives setUsername:coach,
    // show, hide and two requests. By contrast, a stored login that fails for lack of network or
    // with a 500 is rejected without showing the sheet.
    Case cases[] = {
        {.name = "token held", .token = "held", .requests = 0},
        {.name = "sheet already up", .sheetVisible = true, .outcome = Rejected, .error = {{"LoginActionError", 201}}},
        {.name = "sheet up, coach asked",
         .storedUser = "coach",
         .storedPassword = "secret",
         .sheetVisible = true,
         .userInitiated = true,
         .sheetCalls = {"hide"},
         .requests = 1,
         .tokenSet = true},
        {.name = "stored credentials accepted",
         .storedUser = "coach",
         .storedPassword = "secret",
         .requests = 1,
         .tokenSet = true},
        {.name = "stored name, no password",
         .storedUser = "coach",
         .steps = {coachLogin},
         .sheetCalls = {"setUsername:coach", "show", "hide"},
         .requests = 1,
         .tokenSet = true,
         .persisted = true},
        {.name = "nothing stored",
         .steps = {coachLogin},
         .sheetCalls = {"setUsername:", "show", "hide"},
         .requests = 1,
         .tokenSet = true,
         .persisted = true},
        {.name = "stored password refused",
         .storedUser = "coach",
         .storedPassword = "old",
         .steps = {coachLogin},
         .sheetCalls = {"setUsername:coach", "show", "hide"},
         .requests = 2,
         .tokenSet = true,
         .persisted = true},
        {.name = "stored password refused with 401",
         .storedUser = "coach",
         .storedPassword = "old",
         .loginFault = Fault::withStatus(401),
         .steps = {coachLogin},
         .sheetCalls = {"setUsername:coach", "show", "hide"},
         .requests = 2,
         .tokenSet = true,
         .persisted = true},
        {.name = "stored login without network",
         .storedUser = "coach",
         .storedPassword = "secret",
         .networkUp = false,
         .loginFault = Fault::drop(),
         .outcome = Rejected,
         .error = {{"LoginCredentialsRepository", 102}},
         .requests = 1},
        {.name = "stored login, service error",
         .storedUser = "coach",
         .storedPassword = "secret",
         .loginFault = Fault::withStatus(500),
         .outcome = Rejected,
         .error = {{KorvelClientError::Domain, KorvelClientError::BadStatus}},
         .requests = 1},
        {.name = "stored login of a non-coach",
         .storedUser = "viewer",
         .storedPassword = "secret",
         .outcome = Pending,
         .sheetCalls = {"setUsername:viewer", "show", "error:1"},
         .requests = 1},
        {.name = "sheet login of a non-coach",
         .steps = {{SheetStep::Login, "viewer", "secret"}},
         .outcome = Pending,
         .sheetCalls = {"setUsername:", "show", "error:1"},
         .requests = 1},
        {.name = "sheet: wrong then right password",
         .steps = {{SheetStep::Login, "coach", "wrong"}, coachLogin},
         .sheetCalls = {"setUsername:", "show", "error:0", "hide"},
         .requests = 2,
         .tokenSet = true,
         .persisted = true},
        {.name = "sheet: a password the service refuses with 401, then the right one",
         .loginFault = Fault::withStatus(401),
         .steps = {{SheetStep::Login, "coach", "wrong"}, coachLogin},
         .sheetCalls = {"setUsername:", "show", "error:0", "hide"},
         .requests = 2,
         .tokenSet = true,
         .persisted = true},
        {.name = "sheet without network",
         .networkUp = false,
         .loginFault = Fault::drop(),
         .steps = {coachLogin},
         .outcome = Pending,
         .sheetCalls = {"setUsername:", "show", "error:2"},
         .requests = 1},
        {.name = "sheet: service error shown as it is",
         .loginFault = Fault::withStatus(503),
         .steps = {coachLogin},
         .outcome = Pending,
         .sheetCalls = {"setUsername:", "show", std::string("error:") + KorvelClientError::Domain},
         .requests = 1},
        {.name = "sheet: empty user name and password are sent",
         .steps = {{SheetStep::Login, "", ""}},
         .outcome = Pending,
         .sheetCalls = {"setUsername:", "show", "error:0"},
         .requests = 1},
        {.name = "sheet cancelled",
         .steps = {{SheetStep::Cancel}},
         .outcome = Rejected,
         .error = {{"LoginActionError", 204}},
         .sheetCalls = {"setUsername:", "show", "cancel"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Has to follow fresh(), which has just put a new client, environment and keychain in
        // place.
        client->setAccessToken(c.token);
        env->name = c.storedUser;
        env->reachable = c.networkUp;
        // The password is filed under the user's name, so a row with a name alone leaves the
        // keychain empty and the login goes to the sheet.
        if (c.storedUser && c.storedPassword) keychain->setPassword("Korvel Velmoor", *c.storedUser, *c.storedPassword);
        // Only the first login request meets the fault. In "stored password refused with 401" that
        // is the stored login, and the sheet's login after it is answered normally.
        if (c.loginFault) service.failNext("POST", "/api/v2/login", *c.loginFault);
        auto sheet = std::make_shared<FakeLoginSheet>();
        sheet->visible = c.sheetVisible;
        auto action = LoginAction::initWithLoginViewController(sheet)->setInitiatedByUser(c.userInitiated);

        // Empty until the promise settles. After that index 0 means fulfilled and index 1 holds
        // the error.
        std::optional<Promise<Nothing>::Result> outcome;
        action->doLogin().then([&](const Nothing&) { outcome = Nothing{}; }, [&](const Error& e) { outcome = e; });
        // Either end will do here: a held token settles the promise without the sheet, while a
        // login that needs the coach stops with the sheet's handlers set.
        RunLoop::runUntil([&] { return outcome.has_value() || sheet->login != nullptr; }, 10s);
        for (const auto& step : c.steps) {
            ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->login != nullptr; }, 10s));
            // Every step makes the sheet record something: "hide" on success, "error:..." on
            // refusal, "cancel" on cancelling. Waiting for the list to grow keeps the next step
            // from being played before this one is answered. With a wrong password first, the list
            // grows from 2 to 3 before the right one is sent.
            size_t before = sheet->calls.size();
            if (step.kind == SheetStep::Cancel)
                sheet->cancel();
            else
                sheet->login(step.username, step.password);
            ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->calls.size() > before; }, 10s));
        }
        // Let every reply and handler arrive.
        RunLoop::runUntil([&] { return outcome.has_value(); }, c.outcome == Pending ? 300ms : 10s);
        // A settled promise may leave handlers queued. Running them now lets a late sheet call or
        // request show up in the comparisons below.
        RunLoop::runUntilIdle();

        switch (c.outcome) {
        case Fulfilled:
            ASSERT_TRUE(outcome);
            // The error is read only when the result holds one, as std::get on the other
            // alternative would throw.
            EXPECT_EQ(outcome->index(), 0u) << (outcome->index() ? std::get<1>(*outcome).text() : "");
            break;
        case Rejected:
            ASSERT_TRUE(outcome);
            ASSERT_EQ(outcome->index(), 1u);
            EXPECT_EQ(std::get<1>(*outcome).domain, c.error->first);
            EXPECT_EQ(std::get<1>(*outcome).code, c.error->second);
            break;
        case Pending: EXPECT_FALSE(outcome); break;
        }
        EXPECT_EQ(sheet->calls, c.sheetCalls);
        EXPECT_EQ(loginRequests(), c.requests);
        // Without a login the client must still have exactly what the row gave it, a held token or
        // none. After a login it must have the token the service keeps for its first user, read
        // here once the login is over.
        std::optional<std::string> expectedToken = c.token;
        if (c.tokenSet) service.withState([&](FakeVideoService::State& s) { expectedToken = s.users[0].token; });
        EXPECT_EQ(client->accessToken(), expectedToken);
        if (c.persisted) {
            EXPECT_EQ(env->name, "coach");
            EXPECT_EQ(env->id, "u-100");
            EXPECT_EQ(keychain->password("Korvel Velmoor", "coach"), "secret");
        } else {
            // A login with stored credentials succeeds without writing anything, so the id stays
            // empty even then. The keychain still has its one entry if the row stored both name
            // and password, otherwise none.
            EXPECT_EQ(env->name, c.storedUser);  // nothing written
            EXPECT_FALSE(env->id);
            EXPECT_EQ(keychain->count(), c.storedUser && c.storedPassword ? 1u : 0u);
        }
        // The promise handlers refer to this pass's local outcome, so whatever is cancelled or
        // still queued must run out before the pass ends.
        client->cancelAllOperations();
        RunLoop::runUntilIdle();
        // A sheet left up goes away with the case and lets go of its login attempt.
        sheet->login = nullptr;
        sheet->cancel = nullptr;
    }
}

TEST_F(LoginFlowTest, StoredLoginKeepsItsTokenSoTheNextDoLoginSendsNothing) {
    env->name = "coach";
    keychain->setPassword("Korvel Velmoor", "coach", "secret");
    // The first round logs in with the stored password and sends one request. The second finds the
    // token held, so the total is still one.
    for (size_t round = 1; round <= 2; ++round) {
        bool fulfilled = false;
        LoginAction::initWithLoginViewController(std::make_shared<FakeLoginSheet>())
            ->doLogin()
            .then([&](const Nothing&) { fulfilled = true; });
        ASSERT_TRUE(RunLoop::runUntil([&] { return fulfilled; }, 10s));
        EXPECT_EQ(loginRequests(), 1u);
        EXPECT_TRUE(client->accessToken());
    }
    EXPECT_EQ(LoginService::sharedInstance()->currentUser(), "coach");
}

TEST_F(LoginFlowTest, SheetLoginIsAnnouncedWithItsUserStoredAndItsTokenSet) {
    // Has no closed files to offer, so only the rolling of the log is seen. The counter is atomic
    // because the roll may come from a thread other than the waiting one.
    struct CountingLogs : LogFileSource {
        std::atomic<int> rolls{0};
        void rollLogFile() override { ++rolls; }
        std::vector<std::filesystem::path> closedLogFiles() override { return {}; }
    };
    auto logs = std::make_shared<CountingLogs>();
    client->setLogFileSource(logs);

    // Starts with a value no check accepts, so an observer that never ran looks different from one
    // that ran before the token was set and saw none.
    std::optional<std::string> tokenSeenByObserver = "unset";
    std::optional<std::string> nameSeenByObserver;
    // Declared after the two variables its handler writes to, so it is destroyed before them.
    NotificationObservations observations;
    observations.add(Notice::LoginServiceUserLoginInfoStored, [&](const Notification&) {
        tokenSeenByObserver = client->accessToken();
        nameSeenByObserver = env->name;
    });

    auto sheet = std::make_shared<FakeLoginSheet>();
    bool fulfilled = false;
    LoginAction::initWithLoginViewController(sheet)->doLogin().then([&](const Nothing&) { fulfilled = true; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->login != nullptr; }, 10s));
    sheet->login("coach", "secret");
    // Waits for the roll as well as the promise, because a sheet login also starts the log upload,
    // which need not be done when the promise is fulfilled.
    ASSERT_TRUE(RunLoop::runUntil([&] { return fulfilled && logs->rolls == 1; }, 10s));

    // Whoever hears of the login (the organise screen loads the teams) already calls with
    // the token.
    std::optional<std::string> coachToken;
    service.withState([&](FakeVideoService::State& s) { coachToken = s.users[0].token; });
    EXPECT_EQ(tokenSeenByObserver, coachToken);
    EXPECT_EQ(nameSeenByObserver, "coach");
    EXPECT_EQ(client->accessToken(), coachToken);
    // With the token held, the next doLogin is fulfilled at once and sends nothing.
    bool again = false;
    LoginAction::initWithLoginViewController(std::make_shared<FakeLoginSheet>())->doLogin().then([&](const Nothing&) {
        again = true;
    });
    ASSERT_TRUE(RunLoop::runUntil([&] { return again; }, 10s));
    // Still the one request of the sheet login.
    EXPECT_EQ(loginRequests(), 1u);
}

// The log upload asks the login for a session; a login the coach does not complete (no
// token, nothing stored, the sheet cancelled, perhaps after a refused password) sends no log
// and deletes none.
TEST_F(LoginFlowTest, RefusedLoginUploadsNoLogFile) {
    // Offers the same path on every call, even once the file is deleted. Whether the file still
    // exists is what tells the test that it was sent.
    struct OneLogFile : LogFileSource {
        std::filesystem::path file;
        std::atomic<int> rolls{0};
        void rollLogFile() override { ++rolls; }
        std::vector<std::filesystem::path> closedLogFiles() override { return {file}; }
    };
    const std::vector<SheetStep> cancelled{{SheetStep::Cancel}};
    const std::vector<SheetStep> refusedThenCancelled{{SheetStep::Login, "coach", "wrong"}, {SheetStep::Cancel}};
    for (const auto* steps : {&cancelled, &refusedThenCancelled}) {
        SCOPED_TRACE(steps->size());
        fresh();
        // The process id keeps test processes that run side by side out of each other's folder.
        auto folder = std::filesystem::temp_directory_path() / ("korvel-login-logs-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        auto logs = std::make_shared<OneLogFile>();
        logs->file = folder / "a.log";
        std::ofstream(logs->file) << "a line\n";
        client->setLogFileSource(logs);
        auto sheet = std::make_shared<FakeLoginSheet>();
        // From here on every action made through the factory gets this one sheet, including the
        // one the log upload asks for. The factory must be cleared before the pass ends, or later
        // actions would get a sheet that is done with.
        LoginAction::setControllerFactory([sheet] { return sheet; });

        // With no token and nothing stored, the upload first needs a login and so brings up the
        // sheet.
        client->uploadLogFile();
        for (const auto& step : *steps) {
            ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->login != nullptr; }, 10s));
            size_t before = sheet->calls.size();
            if (step.kind == SheetStep::Cancel)
                sheet->cancel();
            else
                sheet->login(step.username, step.password);
            ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->calls.size() > before; }, 10s));
        }
        RunLoop::runUntilIdle();
        // With the refused password the calls are setUsername:, show, error:0, cancel; without it
        // the error is missing. Both end in "cancel".
        EXPECT_EQ(sheet->calls.back(), "cancel");
        EXPECT_FALSE(client->accessToken());

        // The coach then logs in on the sheet, which uploads the logs: the first and only
        // upload, and the one that sends the file.
        LoginAction::action()->doLogin();
        // The cancelled attempt left its login handler on the sheet, so the handler alone would
        // satisfy the wait at once. Cancelling cleared the visible flag, and only the new showing
        // sets it again.
        ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->login != nullptr && sheet->visible; }, 10s));
        sheet->login("coach", "secret");
        // The file is gone once its upload has succeeded. Waiting for the operation count to reach
        // 0 as well makes the request count below final.
        ASSERT_TRUE(RunLoop::runUntil(
            [&] { return !std::filesystem::exists(logs->file) && client->operationCount() == 0; }, 10s));
        LoginAction::setControllerFactory(nullptr);
        // One roll in the whole pass means the login that was given up did not even roll the log.
        EXPECT_EQ(logs->rolls, 1);
        auto sent = service.requests("POST", "/api/v2/logfile");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].header("korvel-authtoken").has_value());
        std::filesystem::remove_all(folder);
        sheet->login = nullptr;
        sheet->cancel = nullptr;
    }
}

TEST_F(LoginFlowTest, LogoutForgetsTheStoredUserAndItsPassword) {
    env->name = "coach";
    keychain->setPassword("Korvel Velmoor", "coach", "secret");
    bool fulfilled = false;
    LoginAction::initWithLoginViewController(std::make_shared<FakeLoginSheet>())->doLogin().then([&](const Nothing&) {
        fulfilled = true;
    });
    ASSERT_TRUE(RunLoop::runUntil([&] { return fulfilled; }, 10s));
    // Set by hand, since the login above used stored credentials and those write no id. Without it
    // the check that logout clears the id would prove nothing.
    env->id = "u-100";
    // A second account under the same service name shows that logout removes the coach's entry
    // alone.
    keychain->setPassword("Korvel Velmoor", "someone-else", "x");

    int logouts = 0;
    NotificationObservations observations;
    observations.add(Notice::LoginServiceUserLogout, [&](const Notification&) { ++logouts; });
    // Everything is checked straight after the call without pumping the run loop, so logout must
    // clear the stores and notify its observers before it returns.
    LoginService::sharedInstance()->logout();
    EXPECT_FALSE(env->name);
    EXPECT_FALSE(env->id);
    EXPECT_FALSE(keychain->password("Korvel Velmoor", "coach"));
    EXPECT_EQ(keychain->password("Korvel Velmoor", "someone-else"), "x");
    EXPECT_EQ(logouts, 1);
}

// A missing password is turned down in the repository itself with code 103. The run loop is never
// pumped here, so the failure handler has to be called before findUser returns.
TEST_F(LoginFlowTest, MissingCredentialsSendNothing) {
    std::optional<Error> error;
    LoginService::sharedInstance()->credentialsRepository().findUser(
        "coach", std::nullopt, [](const std::optional<UserDto>&) { ADD_FAILURE(); },
        [&](const Error& e) { error = e; });
    ASSERT_TRUE(error);  // at once, without a request
    EXPECT_TRUE(error->is("LoginCredentialsRepository", 103));
    EXPECT_TRUE(service.requests().empty());
}

// Codes 300, 206 and 102 become view errors 0, 1 and 2 whatever their domain, while 103 passes
// through unchanged. A bad status is the exception to going by code: it becomes 0 only with the
// client's own domain and a statusCode of 401, so a 500, a missing status or a foreign domain
// stays as it is.
TEST(LoginViewErrors, ConvertByCodeAlone) {
    struct Case {
        Error in;
        std::string domain;
        long code;
    } cases[] = {
        {Error("LoginServiceError", 300), "LoginViewControllerError", 0},
        {Error("LoginActionError", 206), "LoginViewControllerError", 1},
        {Error("LoginCredentialsRepository", 102), "LoginViewControllerError", 2},
        {Error("AnyDomain", 300), "LoginViewControllerError", 0},
        {Error("LoginCredentialsRepository", 103), "LoginCredentialsRepository", 103},
        {Error(KorvelClientError::Domain, KorvelClientError::BadStatus), KorvelClientError::Domain,
         KorvelClientError::BadStatus},
        // The service refuses a login's credentials with 401: they are invalid.
        {Error(KorvelClientError::Domain, KorvelClientError::BadStatus, "", Dict{{"statusCode", 401}}),
         "LoginViewControllerError", 0},
        {Error(KorvelClientError::Domain, KorvelClientError::BadStatus, "", Dict{{"statusCode", 500}}),
         KorvelClientError::Domain, KorvelClientError::BadStatus},
        {Error("AnyDomain", KorvelClientError::BadStatus, "", Dict{{"statusCode", 401}}), "AnyDomain",
         KorvelClientError::BadStatus},
    };
    for (const auto& c : cases) {
        Error out = LoginAction::convertToViewError(c.in);
        EXPECT_EQ(out.domain, c.domain) << c.in.text();
        EXPECT_EQ(out.code, c.code) << c.in.text();
    }
    // Decides whether a failed stored login falls back to the sheet. Missing or refused
    // credentials do, whatever the domain, but a missing network (102) does not, as the coach
    // could not log in there either.
    EXPECT_TRUE(LoginAction::shouldLoginWithUI(Error("LoginActionError", 203)));
    EXPECT_TRUE(LoginAction::shouldLoginWithUI(Error("Other", 300)));
    EXPECT_FALSE(LoginAction::shouldLoginWithUI(Error("LoginCredentialsRepository", 102)));
}

TEST_F(LoginFlowTest, ASlowKeychainDoesNotHoldTheMainQueue) {
    auto gated = std::make_shared<GatedKeychain>();
    gated->setPassword("Korvel Velmoor", "coach", "secret");
    // Takes the place of the fixture's keychain before doLogin looks anything up; TearDown resets
    // it like the other one.
    Keychain::setSharedInstanceForTesting(gated);
    env->name = "coach";
    bool fulfilled = false;
    LoginAction::initWithLoginViewController(std::make_shared<FakeLoginSheet>())->doLogin().then([&](const Nothing&) {
        fulfilled = true;
    });
    // The main queue keeps running while the lookup waits; it is what lets the lookup go.
    DispatchQueue::main()->async([&] { gated->release(); });
    ASSERT_TRUE(RunLoop::runUntil([&] { return fulfilled; }, 10s));
    // A lookup on the main queue would block the very block that releases it, and the wait above
    // would never be met.
    EXPECT_EQ(gated->lookupsOnMain, 0);
    EXPECT_EQ(loginRequests(), 1u);
}
