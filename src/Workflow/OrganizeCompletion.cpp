/*
 * Carries a finished choice into a project's stored publish settings in two steps. destinationOf
 * gathers the values from the choice and the findings without touching the project, then
 * writePublishSettings copies them into the settings object and saves. markOrganized works on the
 * project's own fields instead and leaves the publish settings alone.
 */
#include "Workflow/OrganizeCompletion.h"

#include "Data/PublishSettings.h"

namespace korvel::OrganizeCompletion {

PublishDestination destinationOf(const OrganizeChoice& choice, const NextFindings& findings) {
    PublishDestination d;
    const Season* season = choice.season();
    if (choice.team) {
        d.schoolId = choice.team->school().schoolId();
        d.sportId = choice.team->sportId();
        d.teamId = choice.team->teamId();
        d.isExchangeOnly = choice.team->isExchangeOnly();
    }
    d.seasonId = season ? season->seasonId() : std::nullopt;
    // A blank name is no name.
    d.playlistName = OrganizeChoiceRules::isBlankPlaylistName(choice.playlistName) ? std::nullopt : choice.playlistName;
    d.categoryType = int16_t(choice.classification());
    d.seasonName = OrganizeChoiceRules::seasonNameOf(season);
    d.gameName = choice.game ? choice.game->opponent() : std::optional<std::string>(OrganizeChoiceRules::kOtherItems);
    // A camp game without a chosen camp falls back to the category's description; canGoNext does
    // not let such a choice through.
    if (choice.isCampGameSelected() && choice.camp)
        d.categoryName = choice.camp->name();
    else
        d.categoryName = TreeCategory::getCategoryDescription(choice.classification());
    if (choice.group) {
        d.hasShareGroup = true;
        d.shareGroupId = choice.group->groupId();
    }
    if (choice.game) {
        d.hasGame = true;
        d.gameId = choice.game->gameId();
    }
    d.categoryId = findings.categoryId;
    d.isStorageUsageAuthorized = findings.isStorageUsageAuthorized;
    d.asksForScore = choice.classification() == Classification::GameFootage && choice.game.has_value();
    return d;
}

bool writePublishSettings(Project& project, const PublishDestination& d) {
    auto s = project.publishSettings();
    if (!s) {
        auto context = project.managedObjectContext();
        // Without a context no settings object can be created, so this returns before anything is
        // changed or saved.
        if (!context) return false;
        s = PublishSettings::create(context);
        project.setPublishSettings(s);
    }
    s->setSchoolId(d.schoolId);
    s->setSportId(d.sportId);
    s->setTeamId(d.teamId);
    s->setSeasonId(d.seasonId);
    s->setIsExchangeOnly(d.isExchangeOnly);
    s->setPlaylistName(d.playlistName);
    s->setCategoryType(d.categoryType);
    s->setSeasonName(d.seasonName);
    s->setGameName(d.gameName);
    s->setCategoryName(d.categoryName);
    if (d.hasShareGroup) s->setShareGroupId(d.shareGroupId);
    if (d.hasGame) s->setGameId(d.gameId);
    s->setCategoryId(d.categoryId);
    s->setIsStorageUsageAuthorized(d.isStorageUsageAuthorized);
    // Only clears. For game footage of a game both fields keep what they held, so a score answer
    // already given survives another write.
    if (!d.asksForScore) {
        s->setShowStatsSheet(false);
        s->setStatsUrl(std::nullopt);
    }
    project.save();
    return true;
}

// Values already stored win: a second call keeps the first session id and start date but sets the
// organised state again.
void markOrganized(Project& project, const std::optional<std::string>& sessionId, const Date& publishStart) {
    if (!project.sessionId() && sessionId) project.setSessionId(*sessionId);
    if (!project.publishStartDate()) project.setPublishStartDate(publishStart);
    project.setProgressState(ProjectProgressOrganized);
    project.save();
}

}  // namespace korvel::OrganizeCompletion
