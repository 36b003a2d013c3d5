#pragma once
// The score sheet's logic, apart from its widgets: shown by the upload screen when a game's
// publish still lacks a score, it sends the team's and the opponent's score to the service
// and offers the game's stats-import link and the help page on tagging a game.
//
// One sheet serves the whole process; the parts it hides stay hidden for later showings
// (a stats link or a sport once seen keeps its effect).
//
// Thread-safety: main thread only; the score reply holds the sheet weakly.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Shell/AppSeams.h"

namespace korvel {

struct ScoreSheetLayout {
    bool hideStatsFields = true;          // the stats-link part
    bool hideStatsAndDataFields = false;  // the stats and data part
    // The constraint that shortens the sheet when parts are hidden: none while untouched.
    std::optional<int> shortenPriority;
    double shortenConstant = 0;
};

class ScoreSheetView {
public:
    virtual ~ScoreSheetView() = default;
    // Slides the sheet over the main window, laid out as given, the own score focused.
    virtual void beginSheet(const ScoreSheetLayout& layout) = 0;
    // Ends the sheet with its return code and takes its window off the screen.
    virtual void endSheet(int returnCode) = 0;
    virtual std::string ownScoreText() const = 0;
    virtual std::string opponentScoreText() const = 0;
};

// The whole number a score field's text starts with (blanks first, an optional sign), 0 when
// it starts with none; beyond the range of long it stops at the limit.
long integerValueOf(const std::string& text);

class ScoreSheet : public std::enable_shared_from_this<ScoreSheet> {
public:
    static constexpr int kReturnCode = -1002;

    static std::shared_ptr<ScoreSheet> make(std::shared_ptr<ScoreSheetView> view, UrlOpener* urls);

    void displaySheet(const std::optional<std::string>& statsUrl, const std::optional<std::string>& gameId,
                      const std::optional<std::string>& sportId);
    // Save: sends the scores and ends the sheet when the reply comes, whatever it is.
    void saveStats();
    // Dismiss (and Escape): ends the sheet without sending anything.
    void dismissSheet();
    void openKorvelLink();
    void openTagAGameLink();

    const ScoreSheetLayout& layout() const { return layout_; }
    bool isSaving() const { return saving_; }

private:
    ScoreSheet(std::shared_ptr<ScoreSheetView> view, UrlOpener* urls) : view_(std::move(view)), urls_(urls) {}
    void endSheet();

    std::shared_ptr<ScoreSheetView> view_;
    UrlOpener* urls_;
    ScoreSheetLayout layout_;
    std::optional<std::string> statsUrl_, gameId_, sportId_;
    bool saving_ = false;
};

}  // namespace korvel
