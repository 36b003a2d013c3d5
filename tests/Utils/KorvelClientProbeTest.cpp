// korvel-probe service against the fake service: the client made from the preferences,
// a login with a password file, and the records printed as JSON.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/ChildProcess.h"
#include "Utils/PreferenceController.h"
#include "support/BuildPaths.h"
#include "support/FakeVideoService.h"
#include "support/XdgSandbox.h"

using namespace korvel;

extern char** environ;

TEST(KorvelClientProbe, PrintsTheServiceRecordsAfterALogin) {
    XdgSandbox sandbox;
    FakeVideoService service;
    service.seedStandardData();
    PreferenceController::setString("QZServerAddress", service.host());
    auto passwordFile = sandbox.root() / "password";
    std::ofstream(passwordFile) << "secret\n";
    auto wrongFile = sandbox.root() / "wrong";
    std::ofstream(wrongFile) << "nope";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
    env.push_back("KORVEL_SERVICE_CA_FILE=" + service.caFile().string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (sandbox.root() / "no-bus").string());

    const std::string user = "--user", pw = "--password-file";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* needle;  // in standard output (status 0) or standard error
    } cases[] = {
        {{"service", user, "coach", pw, passwordFile, "teams"},
         0,
         R"("teamId":"t2","description":"NHS - Junior Varsity")"},
        {{"service", user, "coach", pw, passwordFile, "groups", "t1"}, 0, R"([{"groupId":"g1","name":"Coaches"})"},
        {{"service", user, "coach", pw, passwordFile, "schedule", "t1", "s13"}, 0, R"("gameId":"game-2")"},
        {{"service", user, "coach", pw, passwordFile, "usage", "t1"}, 0, R"({"current":100.0,"available":1000.0})"},
        {{"service", user, "coach", pw, wrongFile, "teams"}, 1, "LoginServiceError"},
        {{"service", "teams"}, 1, "LoginActionError"},  // nothing stored and no sheet to ask
        {{"service", user, "coach", "teams"}, 2, "usage"},
        {{"service", "players"}, 2, "usage"},
        {{"service", user, "coach", pw, (sandbox.root() / "absent").string(), "teams"}, 1, "password file"},
    };
    for (const auto& c : cases) {
        ChildProcess probe(korvel::test::probePath(), c.args);
        probe.setEnvironment(env);
        auto result = probe.run();
        SCOPED_TRACE(c.args.back() + " " + result.standardError);
        EXPECT_EQ(result.exitStatus, c.status);
        const std::string& where = c.status == 0 ? result.standardOutput : result.standardError;
        EXPECT_NE(where.find(c.needle), std::string::npos) << where;
        EXPECT_EQ(result.standardOutput.find("token"), std::string::npos);
    }
    // The password went in the request body, never on a command line or into a log line.
    auto logins = service.requests("POST", "/api/v2/login");
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins[0].json(), Value(Dict{{"password", "secret"}, {"username", "coach"}}));
}
