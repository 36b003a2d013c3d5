// The login with the application's own wiring: the shared client made from the
// server-address preference (trusting the fake's CA through the CA-file setting) and the
// user name and id kept in the preference file.
#include <cstdlib>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/Keychain.h"
#include "Platform/RunLoop.h"
#include "Services/LoginAction.h"
#include "Services/LoginEnvironment.h"
#include "Services/LoginService.h"
#include "Utils/KorvelClient.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/PreferenceController.h"
#include "support/FakeVideoService.h"
#include "support/NetworkNamespace.h"
#include "support/XdgSandbox.h"

using namespace korvel;

using namespace std::chrono_literals;

namespace {

// Plays the login window without any UI: it records what the login code tells it, and the test
// acts as the user by calling the stored handler.
class Sheet : public LoginViewControllerInterface {
public:
    bool isWindowVisible() const override { return visible; }
    void hideLoginScreen() override { visible = false; }
    void cancelLoginScreen() override { visible = false; }
    void showError(const Error& e) override { errors.push_back(e); }
    void setUsername(const std::optional<std::string>& u) override { shownName = u; }
    // The cancel handler is dropped, so a test can only go on by logging in. Nothing here clears
    // `login` again, so a non-null `login` means the sheet was shown at least once, even if it has
    // been hidden since.
    void showLoginScreenWithAction(LoginHandler l, CancelHandler) override {
        visible = true;
        login = std::move(l);
    }
    bool visible = false;
    std::optional<std::string> shownName;
    std::vector<Error> errors;
    LoginHandler login;
};

}  // namespace

TEST(LoginPreferences, SheetLoginStoresTheUserInThePreferencesAndLogoutForgetsIt) {
    XdgSandbox sandbox;
    FakeVideoService service;
    service.seedStandardData();
    PreferenceController::registerStandardDefaults();
    PreferenceController::setString("QZServerAddress", service.host());
    // Set, like the server address, before the first sharedInstance() call below, because the
    // client is made there from these settings.
    setenv("KORVEL_SERVICE_CA_FILE", service.caFile().c_str(), 1);
    // These instances are process-wide, so one left by an earlier test would still point at that
    // test's service. Clearing them makes the next use build new ones from the settings above.
    KorvelClient::setSharedInstanceForTesting(nullptr);
    LoginEnvironment::setSharedInstanceForTesting(nullptr);
    LoginService::setSharedInstanceForTesting(nullptr);
    // The test keeps its own pointer so that it can look directly at what the login stored.
    auto keychain = std::make_shared<InMemoryKeychain>();
    Keychain::setSharedInstanceForTesting(keychain);

    auto client = KorvelClient::sharedInstance();
    EXPECT_EQ(client->baseURL(), "https://" + service.host());
    EXPECT_EQ(KorvelClient::sharedInstance(), client);  // made once

    PreferenceController::setUserName("coach");  // a stored name without a password: the sheet
    auto sheet = std::make_shared<Sheet>();
    bool fulfilled = false;
    // The callback writes to a local by reference, so the run loop has to be driven from this
    // scope until it has fired.
    LoginAction::initWithLoginViewController(sheet)->doLogin().then([&](const Nothing&) { fulfilled = true; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return sheet->login != nullptr; }, 10s));
    EXPECT_EQ(sheet->shownName, "coach");
    // Stands for the user typing the name and password and confirming; the promise from doLogin()
    // is fulfilled only after this.
    sheet->login("coach", "secret");
    ASSERT_TRUE(RunLoop::runUntil([&] { return fulfilled; }, 10s));

    PreferenceController::reload();  // what is in the file, not only in memory
    EXPECT_EQ(PreferenceController::userName(), "coach");
    // The test stored a name but no id, so this value must have been written by the login itself.
    EXPECT_EQ(PreferenceController::userId(), "u-100");
    EXPECT_EQ(keychain->password("Korvel Velmoor", "coach"), "secret");
    EXPECT_TRUE(client->accessToken());

    // Logout has to undo all three stores: name, id and keychain password. The preferences are
    // reloaded once more so that the checks see the file.
    LoginService::sharedInstance()->logout();
    PreferenceController::reload();
    EXPECT_FALSE(PreferenceController::userName());
    EXPECT_FALSE(PreferenceController::userId());
    EXPECT_FALSE(keychain->password("Korvel Velmoor", "coach"));

    // Pending work is cancelled and the loop drained while the service and the locals are still
    // alive; only then are the shared instances dropped.
    client->cancelAllOperations();
    RunLoop::runUntilIdle();
    unsetenv("KORVEL_SERVICE_CA_FILE");
    KorvelClient::setSharedInstanceForTesting(nullptr);
    LoginEnvironment::setSharedInstanceForTesting(nullptr);
    LoginService::setSharedInstanceForTesting(nullptr);
    Keychain::setSharedInstanceForTesting(nullptr);
}

// Runs only inside a network namespace of its own (see the next test): only the loopback link
// is up, so the system's reachability source finds no route to the storage endpoint (an
// address of the documentation range, never resolved) while the fake service still answers
// on loopback.
TEST(LoginPreferences, StoredLoginWithTheNetworkDownFailsAsNoConnectionInOwnNetworkNamespace) {
    // In an ordinary run this test skips itself; the test below starts it by name inside the
    // namespace.
    if (!inOwnNetworkNamespace()) GTEST_SKIP() << "runs inside its own network namespace only";
    // A new network namespace starts with its loopback link down, so this comes before the fake
    // service, which is reached over loopback.
    ASSERT_TRUE(setLoopbackUp());
    XdgSandbox sandbox;
    FakeVideoService service;
    service.seedStandardData();
    PreferenceController::registerStandardDefaults();
    PreferenceController::setString("QZServerAddress", service.host());
    setenv("KORVEL_SERVICE_CA_FILE", service.caFile().c_str(), 1);
    setenv("KORVEL_S3_ENDPOINT", "https://192.0.2.1", 1);
    KorvelClient::setSharedInstanceForTesting(nullptr);
    LoginEnvironment::setSharedInstanceForTesting(nullptr);
    LoginService::setSharedInstanceForTesting(nullptr);
    // Removes any source factory set earlier, so that the monitor uses the system's own
    // reachability source.
    NetworkMonitor::setSharedSourceFactory(nullptr);
    auto keychain = std::make_shared<InMemoryKeychain>();
    Keychain::setSharedInstanceForTesting(keychain);
    PreferenceController::setUserName("coach");
    // With both name and password stored the login can run without the sheet, unlike the test
    // above, where only the name was there.
    keychain->setPassword("Korvel Velmoor", "coach", "secret");
    // Checked before the login, since the expected error depends on the network being seen as
    // down.
    ASSERT_FALSE(NetworkMonitor::sharedInstance().isNetworkReachable());

    // The fake is still reachable over loopback, so the request has to be made to fail: the next
    // login POST is dropped without an answer.
    service.failNext("POST", "/api/v2/login", FakeVideoService::Fault::drop());
    auto sheet = std::make_shared<Sheet>();
    std::optional<Error> error;
    LoginAction::initWithLoginViewController(sheet)->doLogin().then([](const Nothing&) { ADD_FAILURE(); },
                                                                    [&](const Error& e) { error = e; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return error.has_value(); }, 10s));
    EXPECT_TRUE(error->is("LoginCredentialsRepository", 102)) << error->text();
    // Exactly one request: the stored login really was tried, and it was not repeated after the
    // drop.
    EXPECT_EQ(service.requests("POST", "/api/v2/login").size(), 1u);
    // The failure goes to the caller; the user is not asked for a password that may well be right.
    EXPECT_FALSE(sheet->visible);
    EXPECT_FALSE(KorvelClient::sharedInstance()->accessToken());

    KorvelClient::sharedInstance()->cancelAllOperations();
    RunLoop::runUntilIdle();
    unsetenv("KORVEL_SERVICE_CA_FILE");
    unsetenv("KORVEL_S3_ENDPOINT");
    KorvelClient::setSharedInstanceForTesting(nullptr);
    LoginEnvironment::setSharedInstanceForTesting(nullptr);
    LoginService::setSharedInstanceForTesting(nullptr);
    Keychain::setSharedInstanceForTesting(nullptr);
}

// The reverse of the guard above: outside the namespace this test runs and the other skips, inside
// it is the other way round, so namespaces are not nested.
TEST(LoginPreferences, StoredLoginWithTheNetworkDown) {
    if (inOwnNetworkNamespace()) GTEST_SKIP() << "the test that runs the namespace's own";
    // The string must match the suite and test name above exactly; the compiler does not check it,
    // so rename both together.
    runTestInOwnNetworkNamespace(
        "LoginPreferences.StoredLoginWithTheNetworkDownFailsAsNoConnectionInOwnNetworkNamespace");
}
