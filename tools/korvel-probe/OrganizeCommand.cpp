// korvel-probe organize --data DIR: runs the organise screen's workflow without a window on
// the first project in DIR that has been reviewed: logs in, loads the teams, groups and
// schedule, lets the screen choose as it would, applies the choices given, presses Next and
// prints what it chose and the publish settings it wrote, as JSON. The storage sheets are
// answered from the options: --go-over continues past the will-go-over sheet; an out-of-space
// team is reported and the run stops.
//
//   korvel-probe organize --data DIR [--user NAME --password-file FILE] [--service HOST:PORT]
//                         [--team ID] [--season ID] [--category N] [--game ID] [--camp ID]
//                         [--group ID] [--name TEXT] [--go-over]
#ifdef KORVEL_PROBE_HAS_SHELL
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RunLoop.h"
#include "ProbeCommand.h"
#include "ProbeService.h"
#include "Shell/OrganizeController.h"
#include "Utils/KorvelClient.h"
#include "Utils/Notifications.h"
#include "Utils/PreferenceController.h"
#include "Workflow/OrganizeCompletion.h"

using namespace korvel;

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives OrganizeController with a view that has no window, from login to the Next button, and
// prints the outcome as JSON. The controller first loads and makes its own choices, then the
// options override them one at a time, with settle pumping the main loop after the steps that may
// start requests. HeadlessView records the sheets the controller opens, and a notification sets
// completed. The project is marked and saved only when that notification came.
ordered_json text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// Returns the usage status as well as printing, so that callers can write return usage().
int usage() {
    fmt::print(stderr, "usage: korvel-probe organize --data DIR [--user NAME --password-file FILE] "
                       "[--service HOST:PORT] [--team ID] [--season ID] [--category N] [--game ID] [--camp ID] "
                       "[--group ID] [--name TEXT] [--go-over]\n");
    return kProbeUsage;
}

// The switch has no default, so a compiler that checks enum switches can point out a sheet added
// later. The last return serves only values outside the enum.
const char* sheetName(OrganizeSheet s) {
    switch (s) {
    case OrganizeSheet::ConnectionError: return "connection";
    case OrganizeSheet::NoInternet: return "noInternet";
    case OrganizeSheet::OutOfSpace: return "outOfSpace";
    case OrganizeSheet::WillGoOver: return "willGoOver";
    }
    return "?";
}

// The screen without a window: it records the sheets and answers the will-go-over sheet.
class HeadlessView : public OrganizeView {
public:
    void stateDidChange() override {}
    void selectRow(OrganizeTable, int, bool) override {}
    // Sheets are kept in the order they open, repeats included. The flags are set and never
    // cleared, so runOrganize can test them after the main loop has run.
    void beginSheet(OrganizeSheet sheet) override {
        sheets.push_back(sheetName(sheet));
        if (sheet == OrganizeSheet::OutOfSpace) outOfSpace = true;
        if (sheet == OrganizeSheet::WillGoOver) willGoOver = true;
    }
    void endSheet(OrganizeSheet sheet, int code) override {
        // There is no window to report that a sheet has closed, so the view tells the controller
        // itself, passing the code on unchanged.
        if (controller) controller->sheetDidEnd(sheet, code);
    }
    void setStorageSpinnerRunning(bool) override {}
    // Not owned. The controller is built with a pointer to the view, so this one can be filled in
    // only afterwards and is null until then.
    OrganizeController* controller = nullptr;
    std::vector<std::string> sheets;
    bool outOfSpace = false, willGoOver = false;
};

// Pumps the main queue until the client is idle and nothing more is queued.
bool settle(KorvelClient& client, std::chrono::seconds limit) {
    // The limit is checked between passes, not within them. A pass can wait 30 s for the client,
    // so a call with a limit of 10 s may take about 30 s when requests hang.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        RunLoop::runUntil([&] { return client.operationCount() == 0; }, 30s);
        // A finished request may leave a main-queue task that starts the next one. This short run
        // gives such tasks their turn, and both the client and the queue must then be empty before
        // the screen counts as settled.
        RunLoop::runFor(50ms);
        if (client.operationCount() == 0 && !mainQueueHasTasks()) return true;
    }
    return false;
}

int runOrganize(const std::vector<std::string>& argsIn) {
    // A copy, because parse works on the list itself. The loop below refuses options it does not
    // know, so the service options must be gone from the list by then.
    std::vector<std::string> args = argsIn;
    ProbeServiceOptions service;
    if (!service.parse(args)) return usage();
    std::optional<std::string> data, team, season, game, camp, group, name;
    std::optional<uint32_t> category;
    bool goOver = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // Moves i on to the value, so the loop does not take it for an option. With no value left
        // it returns false, which leads to the usage message.
        auto take = [&](std::optional<std::string>& slot) {
            if (i + 1 >= args.size()) return false;
            slot = args[++i];
            return true;
        };
        bool ok = true;
        if (args[i] == "--data")
            ok = take(data);
        else if (args[i] == "--team")
            ok = take(team);
        else if (args[i] == "--season")
            ok = take(season);
        else if (args[i] == "--game")
            ok = take(game);
        else if (args[i] == "--camp")
            ok = take(camp);
        else if (args[i] == "--group")
            ok = take(group);
        else if (args[i] == "--name")
            ok = take(name);
        else if (args[i] == "--go-over")
            goOver = true;
        else if (args[i] == "--category" && i + 1 < args.size())
            category = uint32_t(std::strtoul(args[++i].c_str(), nullptr, 10));
        else
            ok = false;
        if (!ok) return usage();
    }
    if (!data || !fs::is_directory(*data)) return usage();
    std::string folder = fs::absolute(*data).string();
    // Set before the preferences, the store and the login are touched, so that all of them work in
    // DIR and not in the user's own folders.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::setenv(var, folder.c_str(), 1);
    PreferenceController::reload();
    PreferenceController::registerStandardDefaults();
    if (!KorvelCoreData::sharedInstance()->hasStore()) {
        fmt::print(stderr, "korvel-probe organize: the project store could not be opened\n");
        return kProbeFailed;
    }
    if (auto error = probeConnectService(service)) {
        fmt::print(stderr, "korvel-probe organize: login failed: {}\n", error->text());
        return kProbeFailed;
    }
    std::shared_ptr<Project> project;
    // The first reviewed project in the order of fetchAll is taken, and later ones are ignored. It
    // comes from the main context because it is changed and saved at the end.
    for (const auto& p : Project::fetchAll(KorvelCoreData::mainContext()))
        if (!project && p->progressState() == ProjectProgressReviewed) project = p;
    if (!project) {
        fmt::print(stderr, "korvel-probe organize: no reviewed project in {}\n", folder);
        return kProbeFailed;
    }

    bool completed = false;
    NotificationObservations watch;
    // Watching starts before the controller exists, so the notice cannot be missed. completed is
    // declared before watch and so outlives the handler that refers to it.
    watch.add(Notice::OrganizeDidComplete, [&](const Notification&) { completed = true; });
    // Declared before the controller, so the view is destroyed after it and the controller's
    // pointer stays valid for its whole life.
    HeadlessView view;
    OrganizeController::Seams seams;
    seams.view = &view;
    OrganizeController controller(seams);
    view.controller = &controller;
    controller.setProject(project);
    controller.viewActive();
    auto client = KorvelClient::sharedInstance();
    // The controller's own loading and choices must finish first. Otherwise the lists searched
    // below could be incomplete, and a late automatic choice could replace one given as an option.
    settle(*client, 60s);

    // The controller takes row numbers while the options give ids, so each id is looked up in the
    // list as it stands at that moment. The result is -1 when nothing matches.
    auto rowOf = [](const auto& list, auto matches) {
        for (size_t i = 0; i < list.size(); ++i)
            if (matches(list[i])) return int(i);
        return -1;
    };
    // Choices are applied in this fixed order, whatever their order on the command line. A choice
    // can change the lists after it, so a game is looked up only once the team, season and
    // category have settled.
    if (team) {
        int row = rowOf(controller.shownTeams(), [&](const auto& t) { return t->teamId() == team; });
        // The comma operator prints the message, then gives kProbeFailed as the value to return.
        if (row < 0) return fmt::print(stderr, "korvel-probe organize: no team {}\n", *team), kProbeFailed;
        controller.chooseTeam(row);
        settle(*client, 60s);
    }
    if (season) {
        int row = rowOf(controller.shownSeasons(), [&](const Season& s) { return s.seasonId() == season; });
        if (row < 0) return fmt::print(stderr, "korvel-probe organize: no season {}\n", *season), kProbeFailed;
        controller.tableSelectionDidChange(OrganizeTable::Season, row);
        settle(*client, 60s);
    }
    if (category) {
        // Categories come from a fixed list and are matched by classification number, not by an
        // id.
        int row = rowOf(OrganizeController::fixedCategories(),
                        [&](const TreeCategory& c) { return c.classification() == *category; });
        if (row < 0) return fmt::print(stderr, "korvel-probe organize: no category {}\n", *category), kProbeFailed;
        controller.tableSelectionDidChange(OrganizeTable::Category, row);
        settle(*client, 60s);
    }
    if (game) {
        int row = rowOf(controller.shownGames(), [&](const Game& g) { return g.gameId() == game; });
        if (row < 0) return fmt::print(stderr, "korvel-probe organize: no listed game {}\n", *game), kProbeFailed;
        controller.tableSelectionDidChange(OrganizeTable::Game, row);
        settle(*client, 60s);
    }
    if (camp) {
        int row = rowOf(controller.shownCamps(), [&](const TreeCategory& c) { return c.categoryId() == camp; });
        if (row < 0) return fmt::print(stderr, "korvel-probe organize: no camp {}\n", *camp), kProbeFailed;
        controller.tableSelectionDidChange(OrganizeTable::Camp, row);
    }
    if (group) {
        int row = rowOf(controller.groups(), [&](const Group& g) { return g.groupId() == group; });
        if (row < 0) return fmt::print(stderr, "korvel-probe organize: no group {}\n", *group), kProbeFailed;
        controller.chooseGroup(row);
    }
    if (name) controller.setPlaylistName(*name);

    // Taken before Next is pressed, because it is used again below, when the state may have
    // changed. If it is false, Next is not pressed and the run ends with kProbeFailed.
    const bool couldGoNext = controller.canGoNext();
    if (couldGoNext) {
        controller.goNext();
        settle(*client, 60s);
        // Without --go-over the run stops at this sheet: completed stays false, and the sheet's
        // name in the output shows why.
        if (view.willGoOver && goOver && !completed) {
            controller.manageContinue();
            settle(*client, 10s);
        }
    }

    ordered_json out;
    out["team"] = controller.selectedTeam() ? text(controller.selectedTeam()->teamId()) : ordered_json(nullptr);
    out["season"] = controller.selectedSeason() ? text(controller.selectedSeason()->seasonId()) : ordered_json(nullptr);
    out["category"] = controller.selectedCategory() ? ordered_json(controller.selectedCategory()->classification())
                                                    : ordered_json(nullptr);
    out["game"] = controller.selectedGame() ? text(controller.selectedGame()->gameId()) : ordered_json(nullptr);
    out["group"] = controller.selectedGroup() ? text(controller.selectedGroup()->groupId()) : ordered_json(nullptr);
    out["playlistName"] = text(controller.playlistName());
    out["canGoNext"] = couldGoNext;
    out["completed"] = completed;
    out["sheets"] = view.sheets;
    // If Next was not pressed, any settings the project holds were not written by this run, so
    // they are left out.
    if (auto s = project->publishSettings(); s && couldGoNext) {
        out["settings"] = {{"schoolId", text(s->schoolId())},
                           {"sportId", text(s->sportId())},
                           {"teamId", text(s->teamId())},
                           {"seasonId", text(s->seasonId())},
                           {"seasonName", text(s->seasonName())},
                           {"gameId", text(s->gameId())},
                           {"gameName", text(s->gameName())},
                           {"categoryType", s->categoryType()},
                           {"categoryName", text(s->categoryName())},
                           {"categoryId", text(s->categoryId())},
                           {"playlistName", text(s->playlistName())},
                           {"shareGroupId", text(s->shareGroupId())},
                           {"isStorageUsageAuthorized", s->isStorageUsageAuthorized()},
                           {"showStatsSheet", s->showStatsSheet()},
                           {"statsUrl", text(s->statsUrl())}};
    }
    // The screen is left only after the selections have been read, so the output shows them as
    // they stood when the run ended.
    controller.viewInactive();
    if (completed) {
        OrganizeCompletion::markOrganized(*project, PreferenceController::sessionId(),
                                          std::chrono::system_clock::now());
        KorvelCoreData::sharedInstance()->saveContextChanges();
    }
    printJson(out);
    return completed ? kProbeOk : kProbeFailed;
}

ProbeCommandRegistration registration({"organize",
                                       "--data DIR [service options] [--team ID] [--season ID] [--category N] "
                                       "[--game ID] [--camp ID] [--group ID] [--name TEXT] [--go-over]",
                                       runOrganize,
                                       "choose where a reviewed project goes, as the organise screen does"});

}  // namespace
#endif
