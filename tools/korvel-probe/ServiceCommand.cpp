// korvel-probe service: logs in to the video service of the server-address preference and
// prints what the organise screen would read, as JSON.
//
//   korvel-probe service [--user NAME --password-file FILE] [--service HOST:PORT] teams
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
#include "ProbeService.h"
#include "ServiceRecords/UserDto.h"
#include "Services/LoginAction.h"
#include "Utils/KorvelClient.h"

using namespace korvel;

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Turns the words of the command line into one request to the video service and prints the reply
// as JSON. runService takes the login options out of the arguments, checks the words that remain,
// logs in and starts the matching client call. The success callback of that call fills out, the
// failure callback fills error, and both set done, which the run loop waits for. The results are
// read only after that wait. Optional strings that are not set become null.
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

int runService(const std::vector<std::string>& argsIn) {
    // A copy, because parse takes its own options out of the list and the rest is read by
    // position: rest[0] is the query, rest[1] the team and rest[2] the season.
    std::vector<std::string> rest = argsIn;
    ProbeServiceOptions service;
    if (!service.parse(rest)) return usage();
    // A word that still starts with a dash is an option parse did not take. Showing the usage text
    // here keeps a mistyped option from being read as a team or season.
    for (const auto& a : rest)
        if (!a.empty() && a[0] == '-') return usage();
    if (rest.empty()) return usage();
    const std::string& what = rest[0];
    // The number of words the query needs, its own name included: "groups TEAM" is 2 and "schedule
    // TEAM SEASON" is 3, while 0 marks an unknown query. The exact match required below is what
    // makes rest[1] and rest[2] valid in the branches that use them.
    const size_t wanted = what == "teams" ? 1 : what == "schedule" ? 3 : (what == "groups" || what == "usage") ? 2 : 0;
    if (wanted == 0 || rest.size() != wanted) return usage();

    // The login comes before any query. A returned value means it failed; an empty one means the
    // shared client can be used.
    if (auto loginError = probeConnectService(service)) return fail("login failed: " + loginError->text());
    auto client = KorvelClient::sharedInstance();

    ordered_json out;
    std::optional<Error> error;
    // A plain bool, which relies on the callbacks running on the thread that polls it in runUntil.
    bool done = false;
    // Used by all four queries. error is kept apart from out, so a failure cannot be mistaken for
    // a reply that holds no records.
    auto failed = [&](const Error& e) {
        error = e;
        done = true;
    };
    if (what == "teams") {
        client->getTeams(
            [&](const std::vector<Team>& teams) {
                // Made an array before the loop, so a reply without teams prints [] and not null.
                out = ordered_json::array();
                for (const auto& t : teams) {
                    ordered_json seasons = ordered_json::array();
                    // Each braced list of name and value pairs is read by the JSON library as an
                    // object, so a season becomes one object with four keys.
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
        // Only "usage" gets here, since unknown words were turned away when wanted was 0.
        client->getUsage(
            rest[1],
            [&](const TeamUsage& u) {
                out = {{"current", u.current}, {"available", u.available}};
                done = true;
            },
            failed);
    }
    // The callbacks are delivered while this loop runs. A false result means 120 seconds passed
    // with done still unset, so neither out nor error has been filled, and this case has to be
    // handled before error is looked at.
    if (!RunLoop::runUntil([&] { return done; }, 120s)) return fail("no reply in time");
    if (error) return fail(error->text());
    printJson(out);
    return kProbeOk;
}

const ProbeCommandRegistration registration({"service",
                                             "[--user NAME --password-file FILE] teams | groups TEAM | "
                                             "schedule TEAM SEASON | usage TEAM",
                                             runService, "what the video service gives the organise screen"});

}  // namespace
