#pragma once
// Where an organised project goes, written into its publish settings in one place.
//
// Next on the organise screen first finds the playlist's category id and checks the team's
// storage; only when both have passed is organising complete, and only then are the settings
// written. A Next that stops (no category, a storage sheet ended by the coach) or a Back to
// review leaves the stored settings as they were: the school id, which releases the uploads,
// is never set early, and a category id found by one Next is never kept for another.
//
// Thread-safety: PublishDestination and NextFindings are plain values. The write functions
// work on store objects of the context the caller owns and are called on that context's
// thread (the main thread for the screen and the probe).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Data/Project.h"
#include "Workflow/OrganizeChoice.h"

namespace korvel {

class PublishSettings;

// What Next found on the service for the choice.
struct NextFindings {
    std::optional<std::string> categoryId;
    bool isStorageUsageAuthorized = false;  // this upload takes the team over its storage
};

// The publish settings' fields that organising decides.
struct PublishDestination {
    std::optional<std::string> schoolId;  // held in memory only by the settings
    std::optional<std::string> sportId;
    std::optional<std::string> teamId;
    std::optional<std::string> seasonId;
    bool isExchangeOnly = false;
    std::optional<std::string> playlistName;
    int16_t categoryType = 0;
    std::optional<std::string> seasonName;
    std::optional<std::string> gameName;
    std::optional<std::string> categoryName;
    // Written only when a group was chosen ("Nobody" writes none).
    bool hasShareGroup = false;
    std::optional<std::string> shareGroupId;
    // Written only when the playlist belongs to a game.
    bool hasGame = false;
    std::optional<std::string> gameId;
    std::optional<std::string> categoryId;
    bool isStorageUsageAuthorized = false;
    // Game footage of a game: the score answer for it may stand. Any other choice clears
    // the score sheet and its stats link, which an earlier choice may have asked for.
    bool asksForScore = false;
};

namespace OrganizeCompletion {

// The destination of the coach's choice and what Next found: the team's ids, the season's
// name without " Season", the game's opponent or "Other Items", the camp's name for a camp
// game or else the category's description.
PublishDestination destinationOf(const OrganizeChoice& choice, const NextFindings& findings);

// Writes the destination into the project's publish settings (made when the project has
// none) and saves the project. False when the project belongs to no context.
bool writePublishSettings(Project& project, const PublishDestination& destination);

// For a run without the main window (the probe): what the application has done by the time
// organising is complete, so that the project resumes as organised and its publish is timed:
// the session id and the publish's start (each only when the project has none; the import
// screen sets both in the application) and the organised state; then the project is saved.
void markOrganized(Project& project, const std::optional<std::string>& sessionId, const Date& publishStart);

}  // namespace OrganizeCompletion

}  // namespace korvel
