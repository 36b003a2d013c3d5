// korvel-probe service: logs in to the video service of the server-address preference and
// prints what the organise screen would read, as JSON.
//
//   korvel-probe service [--user NAME --password-file FILE] teams
//   korvel-probe service [...] groups TEAM
//   korvel-probe service [...] schedule TEAM SEASON
//   korvel-probe service [...] usage TEAM
//
// With --user the password is read from the file (never from the command line, where other
// users could see it); without it, the stored credentials are used. The session token is
// kept in memory only and never printed. KORVEL_SERVICE_CA_FILE names an extra CA to trust.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/RunLoop.h"
#include "ProbeCommand.h"
#include "Services/LoginAction.h"
#include "Services/UserDto.h"
#include "Utils/KorvelClient.h"

using namespace korvel;

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

ordered_json text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

int fail(const std::string& what) {
    fmt::print(stderr, "korvel-probe service: {}\n", what);
    return kProbeFailed;
}

int usage() {
    fmt::print(stderr, "usage: korvel-probe service [--user NAME --password-file FILE] "
                       "teams | groups TEAM | schedule TEAM SEASON | usage TEAM\n");
    return kProbeUsage;
}

std::optional<std::string> readPassword(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string password((std::istreambuf_iterator<char>(in)), {});
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    return password;
}

// Logs in with the given credentials and keeps the token for the requests that follow.
std::optional<Error> loginWith(KorvelClient& client, const std::string& user, const std::string& password) {
    std::optional<Error> error;
    bool done = false;
    client.login(
        user, password,
        [&](const KorvelClient::TaskPtr&, const std::optional<Value>& reply) {
            const Dict* d = reply ? reply->asDict() : nullptr;
            if (!d)
                error = Error("LoginServiceError", 300, "the service answered without a user");
            else
                client.setAccessToken(UserDto::initWithDictionary(*d).token());
            done = true;
        },
        [&](const KorvelClient::TaskPtr&, const Error& e) {
            error = e;
            done = true;
        });
    if (!RunLoop::runUntil([&] { return done; }, 120s)) return Error("korvel-probe", 1, "no reply in time");
    return error;
}

std::optional<Error> loginStored() {
    std::optional<Error> error;
    bool done = false;
    LoginAction::action()->doLogin().then([&](const Nothing&) { done = true; },
                                          [&](const Error& e) {
                                              error = e;
                                              done = true;
                                          });
    if (!RunLoop::runUntil([&] { return done; }, 120s)) return Error("korvel-probe", 1, "no reply in time");
    return error;
}

int runService(const std::vector<std::string>& args) {
    std::optional<std::string> user, passwordFile;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--user" && i + 1 < args.size())
            user = args[++i];
        else if (args[i] == "--password-file" && i + 1 < args.size())
            passwordFile = args[++i];
        else if (!args[i].empty() && args[i][0] == '-')
            return usage();
        else
            rest.push_back(args[i]);
    }
    if (rest.empty() || user.has_value() != passwordFile.has_value()) return usage();
    const std::string& what = rest[0];
    const size_t wanted = what == "teams" ? 1 : what == "schedule" ? 3 : (what == "groups" || what == "usage") ? 2 : 0;
    if (wanted == 0 || rest.size() != wanted) return usage();

    auto client = KorvelClient::sharedInstance();
    std::optional<Error> loginError;
    if (user) {
        auto password = readPassword(*passwordFile);
        if (!password) return fail("cannot read the password file");
        loginError = loginWith(*client, *user, *password);
    } else {
        loginError = loginStored();
    }
    if (loginError) return fail("login failed: " + loginError->text());

    ordered_json out;
    std::optional<Error> error;
    bool done = false;
    auto failed = [&](const Error& e) {
        error = e;
        done = true;
    };
    if (what == "teams") {
        client->getTeams(
            [&](const std::vector<Team>& teams) {
                out = ordered_json::array();
                for (const auto& t : teams) {
                    ordered_json seasons = ordered_json::array();
                    for (const auto& s : t.seasons())
                        seasons.push_back({{"seasonId", text(s.seasonId())},
                                           {"name", text(s.name())},
                                           {"year", s.year()},
                                           {"isCurrentSeason", s.isCurrentSeason()}});
                    out.push_back({{"teamId", text(t.teamId())},
                                   {"description", t.description()},
                                   {"sportId", text(t.sportId())},
                                   {"schoolId", text(t.school().schoolId())},
                                   {"seasons", seasons}});
                }
                done = true;
            },
            failed);
    } else if (what == "groups") {
        client->getGroups(
            rest[1],
            [&](const std::vector<Group>& groups) {
                out = ordered_json::array();
                for (const auto& g : groups) out.push_back({{"groupId", text(g.groupId())}, {"name", text(g.name())}});
                done = true;
            },
            failed);
    } else if (what == "schedule") {
        client->getSchedule(
            rest[1], rest[2],
            [&](const std::vector<Game>& games) {
                out = ordered_json::array();
                for (const auto& g : games)
                    out.push_back(
                        {{"gameId", text(g.gameId())},
                         {"name", text(g.name())},
                         {"opponent", text(g.opponent())},
                         {"isHome", g.isHome()},
                         {"date", g.date() ? ordered_json(Game::dateDescription(*g.date())) : ordered_json(nullptr)}});
                done = true;
            },
            failed);
    } else {
        client->getUsage(
            rest[1],
            [&](const TeamUsage& u) {
                out = {{"current", u.current}, {"available", u.available}};
                done = true;
            },
            failed);
    }
    if (!RunLoop::runUntil([&] { return done; }, 120s)) return fail("no reply in time");
    if (error) return fail(error->text());
    fmt::print("{}\n", out.dump());
    return kProbeOk;
}

const ProbeCommandRegistration registration({"service",
                                             "[--user NAME --password-file FILE] teams | groups TEAM | "
                                             "schedule TEAM SEASON | usage TEAM",
                                             runService, "what the video service gives the organise screen"});

}  // namespace
