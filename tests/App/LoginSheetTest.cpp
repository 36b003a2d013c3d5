// The login sheet's logic under a fake view, driven by the real login flow against the fake
// video service: the keychain and the token at showing and after a login, the errors'
// alerts, cancel and continue, the handlers dropped when the sheet ends, and the logout.
#include <gtest/gtest.h>

#include "App/ShellFakes.h"
#include "Platform/Keychain.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RunLoop.h"
#include "Services/LoginAction.h"
#include "Services/LoginEnvironment.h"
#include "Services/LoginService.h"
#include "Shell/LoginSheet.h"
#include "Utils/KorvelClient.h"
#include "Utils/Notifications.h"
#include "Workflow/ServiceSession.h"
#include "support/FakeLoginEnvironment.h"
#include "support/FakeVideoService.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// Stores the help callback of an alert that has one, then hands the alert on to runAlert. An alert
// with help so shows up in both helps and the base's record, one without help in the record alone,
// and the error tests tell the two kinds apart by that.
class HelpAlerts : public FakeAlerts {
public:
    void runAlertWithHelp(const AlertSpec& alert, std::function<void()> help,
                          std::function<void(int)> answered) override {
        helps.push_back(std::move(help));
        runAlert(alert, std::move(answered));
    }
    std::vector<std::function<void()>> helps;
};

// Plain public fields stand in for the window. A test plays the user by writing password and reads
// the sheet's actions back from the rest. endCodes keeps the codes in order, so a sheet ended
// twice would show as a second entry.
class FakeSheetView : public LoginSheetView {
public:
    void beginSheet() override {
        visible = true;
        // A count rather than a flag, so a test can tell one showing from two.
        ++begun;
    }
    void endSheet(int code) override {
        visible = false;
        endCodes.push_back(code);
    }
    bool isSheetVisible() const override { return visible; }
    void setLoginEnabled(bool enabled) override { loginEnabled = enabled; }
    void setUsernameText(const std::string& u) override { username = u; }
    std::string usernameText() const override { return username; }
    std::string passwordText() const override { return password; }
    void clearPassword() override { password.clear(); }
    AlertPresenter& sheetAlerts() override { return alerts; }

    bool visible = false;
    int begun = 0;
    std::vector<int> endCodes;
    bool loginEnabled = true;
    std::string username, password;
    HelpAlerts alerts;
};

// The sheet, the login action and the login service find their partners through process-wide
// shared instances, so the fixture puts its fakes there before a test and takes them out after it.
// The view is reached directly, the keychain and the client through those instances.
class LoginSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.seedStandardData();
        client = makeClientFor(service);
        KorvelClient::setSharedInstanceForTesting(client);
        env = std::make_shared<FakeLoginEnvironment>();
        LoginEnvironment::setSharedInstanceForTesting(env);
        keychain = std::make_shared<InMemoryKeychain>();
        Keychain::setSharedInstanceForTesting(keychain);
        // Made after the client, the environment and the keychain are installed, so whatever it
        // looks up finds the fakes in place.
        LoginService::setSharedInstanceForTesting(std::make_shared<LoginService>());
        view = std::make_shared<FakeSheetView>();
        sheet = LoginSheet::make(view, {&urls, [] { return std::optional<std::string>("www.korvel.example"); }});
        // Counts projects given up, not sheets closed: a sheet can end with the cancel code and
        // leave this at 0.
        watch.add(Notice::ProjectDidCancel, [this](const Notification&) { ++cancels; });
    }
    void TearDown() override {
        // Run while the fakes are still installed, so work a test left on the main queue meets
        // them and not whatever the shared accessors give once they are reset.
        RunLoop::runUntilIdle();
        // One test sets a factory that captures its fixture. Left in place, it would point at a
        // destroyed object when the next test asks for a sheet.
        LoginAction::setControllerFactory(nullptr);
        KorvelClient::setSessionRenewer(nullptr);
        KorvelClient::setSharedInstanceForTesting(nullptr);
        LoginEnvironment::setSharedInstanceForTesting(nullptr);
        Keychain::setSharedInstanceForTesting(nullptr);
        LoginService::setSharedInstanceForTesting(nullptr);
    }

    // Runs the main queue (and the keychain's queue behind it) until nothing is left.
    static void settleKeychain() {
        // The empty block waits its turn behind the work already on the keychain's queue. The main
        // loop runs second, so that anything this work posts back has arrived before the caller
        // checks.
        Keychain::queue()->sync([] {});
        RunLoop::runUntilIdle();
    }

    FakeVideoService service;
    std::shared_ptr<KorvelClient> client;
    std::shared_ptr<FakeLoginEnvironment> env;
    std::shared_ptr<InMemoryKeychain> keychain;
    // Declared before sheet, which is given its address: members are destroyed in reverse order,
    // so the fixture lets go of the sheet first.
    FakeUrls urls;
    std::shared_ptr<FakeSheetView> view;
    std::shared_ptr<LoginSheet> sheet;
    NotificationObservations watch;
    int cancels = 0;
};

}  // namespace

// One attempt from a failed stored password to a typed one that works. The emptied reply brings
// the sheet up, the showing removes "old" from the keychain, and login() sends "secret". The
// promise made by doLogin() stays open through all this and is fulfilled at the end.
TEST_F(LoginSheetTest, ALoginThroughTheSheetStoresWhatTheShowingForgot) {
    // A stored user whose keychain password the service no longer accepts as a record.
    env->name = "coach";
    keychain->setPassword(kKeychainServiceName, "coach", "old");
    // The fault covers one request. The stored password uses it up, so the typed password gets the
    // service's normal answer.
    service.failNext("POST", "/api/v2/login", FakeVideoService::Fault::emptySuccess());

    auto action = LoginAction::initWithLoginViewController(sheet);
    // Empty while the attempt is open, then true or false. Waiting for a value ends on either
    // outcome, so a rejected login fails the check below instead of running out the wait.
    std::optional<bool> fulfilled;
    action->doLogin().then([&](const Nothing&) { fulfilled = true; }, [&](const Error&) { fulfilled = false; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return view->visible; }));
    // The view can be visible before the keychain's queue has carried out the removal checked
    // next.
    settleKeychain();

    // The showing forgot the shown user's password.
    EXPECT_EQ(view->username, "coach");
    EXPECT_FALSE(keychain->password(kKeychainServiceName, "coach"));
    EXPECT_TRUE(sheet->holdsHandlers());

    view->password = "secret";
    sheet->login();
    // Checked before the run loop turns: login() itself must disable the button, so that a second
    // press cannot send another request while the first is out.
    EXPECT_FALSE(view->loginEnabled);
    ASSERT_TRUE(RunLoop::runUntil([&] { return fulfilled.has_value(); }));
    settleKeychain();
    EXPECT_TRUE(*fulfilled);
    EXPECT_EQ(view->endCodes, (std::vector<int>{LoginSheet::kLoginReturnCode}));
    EXPECT_EQ(keychain->password(kKeychainServiceName, "coach"), "secret");
    EXPECT_TRUE(client->accessToken());
    EXPECT_EQ(env->name, "coach");
    // The sheet lets go of the attempt and of the typed password.
    EXPECT_FALSE(sheet->holdsHandlers());
    EXPECT_TRUE(view->password.empty());
    EXPECT_EQ(cancels, 0);
}

// cancelLogin() by itself changes nothing but asks. "Continue" leaves the sheet up and the promise
// open; "Cancel & Start Over" ends the sheet, rejects the promise and posts one cancel notice.
// Asking twice in one attempt shows that the first answer did not use the question up.
TEST_F(LoginSheetTest, CancelAsksAndOnlyStartOverCancelsTheProject) {
    auto action = LoginAction::initWithLoginViewController(sheet);
    std::optional<Error> rejected;
    action->doLogin().then([](const Nothing&) {}, [&](const Error& e) { rejected = e; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return view->visible; }));
    EXPECT_EQ(view->username, "");

    sheet->cancelLogin();
    ASSERT_EQ(view->alerts.shown.size(), 1u);
    // A reference into the recorded list, so it is read in full before an answer or a further
    // alert can change that list.
    const AlertSpec& ask = view->alerts.shown[0].alert;
    EXPECT_EQ(ask.style, AlertStyle::Critical);
    EXPECT_EQ(ask.message, "Cancel and Start Over");
    EXPECT_EQ(ask.informativeText, "If you cancel now, you will have to start over from the beginning.");
    view->alerts.answer("Continue");
    // Gives a wrongly sent rejection or notice time to arrive before the checks that there was
    // none.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(view->visible);
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(rejected);

    sheet->cancelLogin();
    view->alerts.answer("Cancel & Start Over");
    ASSERT_TRUE(RunLoop::runUntil([&] { return rejected.has_value(); }));
    EXPECT_EQ(rejected->code, LoginActionError::Cancelled);
    EXPECT_EQ(view->endCodes, (std::vector<int>{LoginSheet::kCancelReturnCode}));
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(sheet->holdsHandlers());
}

// The start-up log upload needs a session: with no stored credentials its sheet comes up
// over whatever the coach is doing. The coach did not ask for it, so Cancel only takes it
// away: no start-over question, and the project goes on.
TEST_F(LoginSheetTest, CancelOnASheetRaisedByTheLogUploadOnlyDismissesIt) {
    // Three sheets follow one another, and cancels tells them apart: 0 after the upload's own
    // sheet, 1 after the coach's step, 2 after a coach's step that joined an upload.
    auto session = ServiceSession::install();
    // Hands out the same sheet for each login, so an ended sheet has to be ready to be shown
    // again.
    LoginAction::setControllerFactory([this] { return sheet; });
    client->uploadLogFile();
    ASSERT_TRUE(RunLoop::runUntil([&] { return view->visible; }));

    sheet->cancelLogin();
    RunLoop::runUntilIdle();
    EXPECT_TRUE(view->alerts.shown.empty());
    EXPECT_FALSE(view->visible);
    EXPECT_EQ(view->endCodes, (std::vector<int>{LoginSheet::kCancelReturnCode}));
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(sheet->holdsHandlers());
    // With no login in flight, the ensureSession() below has to start a new one rather than join
    // the dismissed one.
    EXPECT_FALSE(session->loginInFlight());

    std::optional<Error> rejected;
    // Cancel asks once; the start-over answer turns the coach's step down and counts a cancel.
    auto cancelAndStartOver = [&](int cancelsAfter) {
        sheet->cancelLogin();
        // Expects a single recorded alert, so the list must be empty when the lambda is called;
        // the caller clears it between the two uses.
        ASSERT_EQ(view->alerts.shown.size(), 1u);
        EXPECT_EQ(view->alerts.shown[0].alert.message, "Cancel and Start Over");
        view->alerts.answer("Cancel & Start Over");
        ASSERT_TRUE(RunLoop::runUntil([&] { return rejected.has_value(); }));
        EXPECT_EQ(cancels, cancelsAfter);
    };

    // The next sheet, one the coach's own step asks for, asks before it gives the project up.
    session->ensureSession().then([](const Nothing&) {}, [&](const Error& e) { rejected = e; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return view->visible; }));
    // A failed ASSERT inside the lambda leaves only the lambda. This wrapper stops the test as
    // well; the second call needs none, being the last statement.
    ASSERT_NO_FATAL_FAILURE(cancelAndStartOver(1));

    // A step of the coach's that joins the log upload's login (organise waits for a session)
    // makes that sheet the coach's: Cancel asks again.
    view->alerts.shown.clear();
    // Still holds the previous rejection, which would satisfy the lambda's wait before the new one
    // has come.
    rejected.reset();
    client->uploadLogFile();
    // The sheet must be up before the coach's step asks for a session, so that the step joins the
    // upload's login instead of starting its own.
    ASSERT_TRUE(RunLoop::runUntil([&] { return view->visible; }));
    session->ensureSession().then([](const Nothing&) {}, [&](const Error& e) { rejected = e; });
    RunLoop::runUntilIdle();
    cancelAndStartOver(2);
}

// The text is picked by domain and code together. Codes 0, 1 and 2 of LoginViewControllerError
// have fixed texts, and 2 alone adds help. Errors of the other two domains show their own message,
// so code 0 from KorvelClient does not read "Invalid login".
TEST_F(LoginSheetTest, ErrorsShowTheirAlertAndEnableLoginAgain) {
    struct Case {
        Error error;
        std::string message, informative;
        bool help;
    } cases[] = {
        {Error("LoginViewControllerError", 0), "Invalid login", "Invalid username and/or password", false},
        {Error("LoginViewControllerError", 1), "Invalid login", "User must be a coach and/or administrator", false},
        {Error("LoginViewControllerError", 2), "Sorry, there was a problem connecting to www.korvel.example",
         "Check your internet connection and firewall settings. We will automatically retry the request every few "
         "seconds. If you continue to have trouble please contact support: https://",
         true},
        {Error("LoginCredentialsRepository", 103, "The user name or the password is missing."),
         "The user name or the password is missing.", "", false},
        // Another component's code 0 is not taken for bad credentials.
        {Error("KorvelClient", 0, "The path holds (null)."), "The path holds (null).", "", false},
    };
    // The sheet has to be up: while it is down, an invalid login shows the sheet again in place of
    // an alert.
    view->beginSheet();
    for (const auto& c : cases) {
        view->alerts.shown.clear();
        view->alerts.helps.clear();
        // Disabled anew for each row, so that the true expected below can only come from
        // showError().
        view->loginEnabled = false;
        sheet->showError(c.error);
        ASSERT_EQ(view->alerts.shown.size(), 1u) << c.message;
        EXPECT_EQ(view->alerts.shown[0].alert.message, c.message);
        EXPECT_EQ(view->alerts.shown[0].alert.informativeText.substr(0, c.informative.size()), c.informative);
        EXPECT_EQ(view->alerts.helps.size(), c.help ? 1u : 0u) << c.message;
        EXPECT_TRUE(view->loginEnabled);
    }
}

TEST_F(LoginSheetTest, TheConnectionAlertsHelpOpensTheFirewallPage) {
    view->beginSheet();
    sheet->showError(Error("LoginViewControllerError", 2));
    ASSERT_EQ(view->alerts.helps.size(), 1u);
    // Stands for a press of the help button. The alert is left unanswered, and the page goes to
    // the FakeUrls handed to the sheet in SetUp.
    view->alerts.helps[0]();
    ASSERT_EQ(urls.pages.size(), 1u);
    EXPECT_NE(urls.pages[0].find("/support/solutions/korvel-firewall-information/"), std::string::npos);
}

// No login action is involved: showError() alone brings the sheet up, and that showing drops the
// token and the stored password, just as a first showing does.
TEST_F(LoginSheetTest, ALoginAlertWhileTheSheetIsDownShowsTheSheetAgain) {
    // The environment has no name in this test, so the name given to the sheet is what points to
    // the keychain entry to remove.
    sheet->setUsername(std::string("coach"));
    keychain->setPassword(kKeychainServiceName, "coach", "secret");
    client->setAccessToken("token");
    sheet->showError(Error("LoginViewControllerError", 0));
    settleKeychain();
    EXPECT_TRUE(view->alerts.shown.empty());
    EXPECT_EQ(view->begun, 1);
    EXPECT_FALSE(client->accessToken());
    EXPECT_FALSE(keychain->password(kKeychainServiceName, "coach"));
}

// logout() is static and works on the shared instances, with no sheet shown. The checks follow it
// without a turn of the run loop, so its effects have to be there when it returns.
TEST_F(LoginSheetTest, LogoutForgetsTheSessionAndTheUser) {
    env->name = "coach";
    env->id = "u1";
    keychain->setPassword(kKeychainServiceName, "coach", "secret");
    std::optional<bool> ok;
    LoginService::sharedInstance()->loginWithUsername(
        "coach", "secret", [&](const UserDto&) { ok = true; }, [&](const Error&) { ok = false; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return ok.has_value(); }));
    // Set by hand, so that the missing token after logout cannot be explained by there having been
    // none.
    client->setAccessToken("token");

    // Starts after the login, which keeps the login's own lines out of the count of logout events.
    ScopedLogCapture log;
    LoginSheet::logout();
    EXPECT_FALSE(client->accessToken());
    EXPECT_FALSE(env->name);
    EXPECT_FALSE(env->id);
    EXPECT_FALSE(keychain->password(kKeychainServiceName, "coach"));
    EXPECT_EQ(log.sink().containing("Event=Logout").size(), 1u);
}
