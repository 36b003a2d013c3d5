#pragma once
// One game of a season's schedule.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Value.h"
#include "ServiceRecords/TreeCategory.h"

namespace korvel {

class Game {
public:
    using Date = std::chrono::system_clock::time_point;
    Game() = default;
    static Game initWithJsonData(const Dict& json);

    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& gameId() const { return gameId_; }
    const std::optional<std::string>& opponent() const { return opponent_; }
    bool isHome() const { return isHome_; }
    const std::optional<Date>& date() const { return date_; }
    const std::vector<TreeCategory>& categories() const { return categories_; }

    std::string descriptionForLog() const;

    // "yyyy-MM-dd'T'HH:mm:ss" in the local time zone; any other form gives none.
    static std::optional<Date> parseServiceDate(const std::string& text);
    // The default text of a date in logs: "yyyy-MM-dd HH:mm:ss +0000" (UTC).
    static std::string dateDescription(const Date& date);

private:
    std::optional<std::string> name_;
    std::optional<std::string> gameId_;
    std::optional<std::string> opponent_;
    bool isHome_ = false;
    std::optional<Date> date_;
    std::vector<TreeCategory> categories_;
};

}  // namespace korvel
