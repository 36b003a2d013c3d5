/*
 * Asks the service about the current choice and writes the answers to the publish settings or the
 * team. The score question is a chain: checkHasGameScore, then checkShouldShowStatsLink, then
 * refreshStatsUrl, each asked only if the answer before calls for it. The showStatsSheet flag in
 * the settings links the steps, as the later ones stop when it is off. The basketball question
 * stands apart and can be asked at any time. Both share generation_, which cancelRequests moves on
 * to silence what was sent before.
 */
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
// The log path in checkIsBasketballTeam spells this number out as text, so the two must change
// together.
constexpr int kBasketballPrivilege = 42;

}  // namespace

std::shared_ptr<OrganizeProbes> OrganizeProbes::create(OrganizeProbesHost& host) {
    return std::shared_ptr<OrganizeProbes>(new OrganizeProbes(host));
}

// Replies act only while this object exists, its host is live and no cancel came since the
// request was sent.
template <class F>
auto OrganizeProbes::guarded(F f) {
    return whileOwnerLive(
        weak_from_this(),
        [generation = generation_](const OrganizeProbes& self) {
            // The number is copied when the callback is wrapped, which is when its request is
            // built. A question sent under 0 is dropped after a cancel has made it 1, while one
            // asked after that cancel carries 1 and acts.
            return self.host_.isProbeLive() && generation == self.generation_;
        },
        std::move(f));
}

void OrganizeProbes::cancelRequests() {
    // Raised before cancelAll, so a callback that runs during the cancelling is already stale.
    ++generation_;
    requests_.cancelAll();
}

namespace {

// Only game footage of a game asks for the game's score.
bool asksForScore(const OrganizeChoice& choice) {
    // Callers rely on this test before they dereference choice.game.
    return choice.classification() == Classification::GameFootage && choice.game.has_value();
}

}  // namespace

void OrganizeProbes::forgetScoreAnswer() {
    // Cleared even when there are no settings, so the next check does not take an old answer as
    // current.
    answered_ = false;
    auto s = host_.probeSettings();
    // Settings that hold neither the flag nor a link are left untouched.
    if (!s || (!s->showStatsSheet() && !s->statsUrl())) return;
    s->setShowStatsSheet(false);
    s->setStatsUrl(std::nullopt);
}

void OrganizeProbes::checkHasGameScore() {
    const OrganizeChoice& choice = host_.probeChoice();
    const bool asks = asksForScore(choice);
    const auto gameId = asks ? choice.game->gameId() : std::nullopt;
    // What the settings hold was answered for another choice: it goes until this one is answered.
    if (!asks || !answered_ || answeredGameId_ != gameId) forgetScoreAnswer();
    if (!asks) return;
    requests_.track(KorvelClient::sharedInstance()->getHasScore(gameId, guarded([this, gameId](bool hasScore) {
                                                                    // The answer is about game footage of the game asked for;
                                                                    // another choice made since asks anew.
                                                                    const OrganizeChoice& now = host_.probeChoice();
                                                                    // The order matters: asksForScore proves that a game
                                                                    // is chosen before its id is read.
                                                                    if (!asksForScore(now) ||
                                                                        now.game->gameId() != gameId)
                                                                        return;
                                                                    auto s = host_.probeSettings();
                                                                    if (!s) return;
                                                                    answered_ = true;
                                                                    answeredGameId_ = gameId;
                                                                    // The flag is the reverse of the answer: a game
                                                                    // without a score turns the sheet on and leads to
                                                                    // the next question, while a game with one ends the
                                                                    // chain here.
                                                                    s->setShowStatsSheet(!hasScore);
                                                                    if (s->showStatsSheet()) checkShouldShowStatsLink();
                                                                }),
                                                                {}));
}

void OrganizeProbes::checkShouldShowStatsLink() {
    auto s = host_.probeSettings();
    const OrganizeChoice& choice = host_.probeChoice();
    // Settings and choice are read anew, since this step keeps nothing from the score reply.
    if (!s || !s->showStatsSheet() || !choice.team) return;
    requests_.track(KorvelClient::sharedInstance()->getHasFeaturePrivilege(choice.team->teamId(), kStatsPrivilege,
                                                                           guarded([this](bool has) {
                                                                               if (has) refreshStatsUrl();
                                                                           }),
                                                                           {}));
}

void OrganizeProbes::refreshStatsUrl() {
    auto s = host_.probeSettings();
    const OrganizeChoice& choice = host_.probeChoice();
    // The privilege reply may come after the choice has changed. If forgetScoreAnswer has turned
    // the flag off meanwhile, no link is asked for.
    if (!s || !s->showStatsSheet() || !choice.game || !choice.team) return;
    const auto teamId = choice.team->teamId();
    const auto gameId = choice.game->gameId();
    const std::string path = KorvelClient::formatPath("api/v2/teams/%@/games/%@/stats-import-link", {teamId, gameId});
    requests_.track(KorvelClient::sharedInstance()->getStatsImportLink(
        teamId, gameId, guarded([this, gameId](const std::optional<std::string>& link) {
            auto s = host_.probeSettings();
            const OrganizeChoice& now = host_.probeChoice();
            // Checked again on arrival, so a link for game A is not written once B is chosen or
            // the sheet is turned off.
            if (!s || !s->showStatsSheet() || !asksForScore(now) || now.game->gameId() != gameId) return;
            if (link && !OrganizeWebPages::isWebLink(*link)) {
                KLOG_ERROR("{}", logNetwork("Refused stats link that is not a web address", Dict{{"Link", *link}}));
                s->setStatsUrl(std::nullopt);
                return;
            }
            // A reply without a link also lands here and clears the one held before.
            s->setStatsUrl(link);
        }),
        guarded([path](const Error& error) { logOrganizeNetworkFailure("Failed to refresh stats", path, error); })));
}

void OrganizeProbes::checkIsBasketballTeam() {
    // The callback holds its own shared_ptr, so the team outlives a reload of the list until the
    // reply is in.
    std::shared_ptr<Team> team = host_.probeChoice().team;
    if (!team) return;
    const std::string path = KorvelClient::formatPath("api/v2/teams/%@/privileges/%@", {team->teamId(), "42"});
    requests_.track(KorvelClient::sharedInstance()->getHasFeaturePrivilege(
        team->teamId(), kBasketballPrivilege, guarded([this, team](bool has) {
            // The answer belongs to the team it was asked for, even when the coach has moved on.
            team->setIsBasketballV2Team(has);
            // Compares the objects, not their ids: a new Team object with the same id counts as
            // another team, and the host is not told.
            if (team != host_.probeChoice().team) return;
            host_.chosenTeamIsBasketball(has);
        }),
        guarded([path](const Error& error) {
            logOrganizeNetworkFailure("Failed to check if team is basketball", path, error);
        })));
}

}  // namespace korvel
