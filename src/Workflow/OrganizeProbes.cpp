#include "Workflow/OrganizeProbes.h"

#include "Platform/Log.h"
#include "Utils/KorvelClient.h"
#include "Utils/QZLogFormatter.h"
#include "Workflow/OrganizeRequests.h"
#include "Workflow/OrganizeWebPages.h"

namespace korvel {

namespace {

// The service's feature privileges asked about here.
constexpr int kStatsPrivilege = 104;
constexpr int kBasketballPrivilege = 42;

}  // namespace

std::shared_ptr<OrganizeProbes> OrganizeProbes::create(OrganizeProbesHost& host) {
    return std::shared_ptr<OrganizeProbes>(new OrganizeProbes(host));
}

// Replies, repeats and ticks act only while this object exists and its host is live.
template <class F>
auto OrganizeProbes::guarded(F f) {
    return whileOwnerLive(
        weak_from_this(), [](const OrganizeProbes& self) { return self.host_.isProbeLive(); }, std::move(f));
}

void OrganizeProbes::checkHasGameScore() {
    const OrganizeChoice& choice = host_.probeChoice();
    if (!choice.category || choice.category->classification() != Classification::GameFootage || !choice.game) return;
    const auto gameId = choice.game->gameId();
    KorvelClient::sharedInstance()->getHasScore(gameId, guarded([this, gameId](bool hasScore) {
                                                    // The answer is about the game asked for; another game chosen since asks anew.
                                                    const OrganizeChoice& now = host_.probeChoice();
                                                    if (!now.game || now.game->gameId() != gameId) return;
                                                    auto s = host_.probeSettings();
                                                    if (!s) return;
                                                    s->setShowStatsSheet(!hasScore);
                                                    if (s->showStatsSheet()) checkShouldShowStatsLink();
                                                }),
                                                {});
}

void OrganizeProbes::checkShouldShowStatsLink() {
    auto s = host_.probeSettings();
    const OrganizeChoice& choice = host_.probeChoice();
    if (!s || !s->showStatsSheet() || !choice.team) return;
    KorvelClient::sharedInstance()->getHasFeaturePrivilege(choice.team->teamId(), kStatsPrivilege,
                                                           guarded([this](bool has) {
                                                               if (has) refreshStatsUrl();
                                                           }),
                                                           {});
}

void OrganizeProbes::refreshStatsUrl() {
    auto s = host_.probeSettings();
    const OrganizeChoice& choice = host_.probeChoice();
    if (!s || !s->showStatsSheet() || !choice.game || !choice.team) return;
    const auto teamId = choice.team->teamId();
    const auto gameId = choice.game->gameId();
    const std::string path = KorvelClient::formatPath("api/v2/teams/%@/games/%@/stats-import-link", {teamId, gameId});
    KorvelClient::sharedInstance()->getStatsImportLink(
        teamId, gameId, guarded([this](const std::optional<std::string>& link) {
            auto s = host_.probeSettings();
            if (!s) return;
            if (link && !OrganizeWebPages::isWebLink(*link)) {
                KLOG_ERROR("{}", logNetwork("Refused stats link that is not a web address", Dict{{"Link", *link}}));
                s->setStatsUrl(std::nullopt);
                return;
            }
            s->setStatsUrl(link);
        }),
        guarded([path](const Error& error) { logOrganizeNetworkFailure("Failed to refresh stats", path, error); }));
}

void OrganizeProbes::checkIsBasketballTeam() {
    std::shared_ptr<Team> team = host_.probeChoice().team;
    if (!team) return;
    const std::string path = KorvelClient::formatPath("api/v2/teams/%@/privileges/%@", {team->teamId(), "42"});
    KorvelClient::sharedInstance()->getHasFeaturePrivilege(
        team->teamId(), kBasketballPrivilege, guarded([this, team](bool has) {
            // The answer belongs to the team it was asked for, even when the coach has moved on.
            team->setIsBasketballV2Team(has);
            if (team != host_.probeChoice().team) return;
            host_.chosenTeamIsBasketball(has);
        }),
        guarded([path](const Error& error) {
            logOrganizeNetworkFailure("Failed to check if team is basketball", path, error);
        }));
}

}  // namespace korvel
