#pragma once
// A team of the coach, with its school and seasons, as the service lists it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Value.h"
#include "ServiceRecords/Game.h"

namespace korvel {

class School {
public:
    School() = default;
    static School initWithJsonData(const Dict& json);

    const std::optional<std::string>& name() const { return name_; }
    // The short name used in team descriptions and playlist names.
    const std::optional<std::string>& abbreviatedName() const { return abbreviatedName_; }
    const std::optional<std::string>& schoolId() const { return schoolId_; }

private:
    std::optional<std::string> name_;
    std::optional<std::string> abbreviatedName_;
    std::optional<std::string> schoolId_;
};

class Season {
public:
    Season() = default;
    static Season initWithJsonData(const Dict& json);

    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& seasonId() const { return seasonId_; }
    bool isCurrentSeason() const { return isCurrentSeason_; }
    uint32_t year() const { return year_; }
    // Empty until the season's schedule has been read.
    std::vector<Game>& games() { return games_; }
    const std::vector<Game>& games() const { return games_; }

    std::string description() const;

private:
    std::optional<std::string> name_;
    std::optional<std::string> seasonId_;
    bool isCurrentSeason_ = false;
    uint32_t year_ = 0;
    std::vector<Game> games_;
};

class Team {
public:
    Team() = default;
    static Team initWithJsonData(const Dict& json);

    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& teamId() const { return teamId_; }
    const std::optional<std::string>& sportId() const { return sportId_; }
    bool isExchangeOnly() const { return isExchangeOnly_; }
    const School& school() const { return school_; }
    // Sorted by name, descending; only current seasons for an exchange-only team.
    std::vector<Season>& seasons() { return seasons_; }
    const std::vector<Season>& seasons() const { return seasons_; }

    bool isBasketballV2Team() const { return isBasketballV2Team_; }
    void setIsBasketballV2Team(bool value) { isBasketballV2Team_ = value; }

    // "<school abbreviation> - <team name>", the text of a team wherever it is shown.
    std::string description() const;
    std::string descriptionForLog() const;

private:
    std::optional<std::string> name_;
    std::optional<std::string> teamId_;
    std::optional<std::string> sportId_;
    bool isExchangeOnly_ = false;
    School school_;
    std::vector<Season> seasons_;
    bool isBasketballV2Team_ = false;
};

}  // namespace korvel
