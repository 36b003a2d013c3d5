#pragma once
// The project's destination on the service.
#include <cstdint>
#include <optional>
#include <string>

#include "Data/ManagedObjectHelper.h"

namespace korvel {

class Project;

class PublishSettings : public ManagedObjectHelper<PublishSettings> {
public:
    static constexpr const char* kEntityName = "PublishSettings";

    KORVEL_STRING_ATTRIBUTE(teamId, TeamId)
    KORVEL_STRING_ATTRIBUTE(sportId, SportId)
    KORVEL_BOOL_ATTRIBUTE(isExchangeOnly, IsExchangeOnly)
    KORVEL_STRING_ATTRIBUTE(seasonId, SeasonId)
    KORVEL_STRING_ATTRIBUTE(seasonName, SeasonName)
    KORVEL_STRING_ATTRIBUTE(gameId, GameId)
    KORVEL_STRING_ATTRIBUTE(gameName, GameName)
    KORVEL_STRING_ATTRIBUTE(categoryId, CategoryId)
    KORVEL_STRING_ATTRIBUTE(categoryName, CategoryName)
    KORVEL_INT_ATTRIBUTE(int16_t, categoryType, CategoryType)
    KORVEL_STRING_ATTRIBUTE(playlistId, PlaylistId)
    KORVEL_STRING_ATTRIBUTE(playlistName, PlaylistName)
    KORVEL_BOOL_ATTRIBUTE(sharedPlaylist, SharedPlaylist)
    KORVEL_STRING_ATTRIBUTE(shareGroupId, ShareGroupId)
    KORVEL_STRING_ATTRIBUTE(angleName, AngleName)
    KORVEL_STRING_ATTRIBUTE(bucket, Bucket)
    KORVEL_INT_ATTRIBUTE(int16_t, contentServerId, ContentServerId)
    KORVEL_STRING_ATTRIBUTE(serverDirectory, ServerDirectory)
    KORVEL_BOOL_ATTRIBUTE(isStorageUsageAuthorized, IsStorageUsageAuthorized)
    KORVEL_BOOL_ATTRIBUTE(showStatsSheet, ShowStatsSheet)
    KORVEL_STRING_ATTRIBUTE(statsUrl, StatsUrl)

    // Stored, so that a project resumed after a restart can still upload.
    std::optional<std::string> schoolId() const { return stringValue("schoolId"); }
    // Announces "schoolId" unless the old value is present and equal to the new one.
    void setSchoolId(const std::optional<std::string>& schoolId);

    KORVEL_TO_ONE(Project, project, Project)
};

}  // namespace korvel
