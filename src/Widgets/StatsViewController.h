#pragma once
// The score sheet as the coach sees it: a window-modal dialog over the main window with the
// two score fields, Save and Dismiss, the help page on tagging a game and the game's
// stats-import link; a thin view over ScoreSheet. Hidden parts shorten the sheet. Escape
// is Dismiss.
//
// Thread-safety: GUI thread only.
#include <QDialog>
#include <memory>

#include "Shell/ScoreSheet.h"

namespace korvel {

namespace Ui {
class StatsViewController;
}

class StatsViewController : public QDialog, public ScoreSheetView {
    Q_OBJECT
public:
    explicit StatsViewController(QWidget* window);
    ~StatsViewController() override;

    void setLogic(std::weak_ptr<ScoreSheet> logic) { logic_ = std::move(logic); }

    // ScoreSheetView
    void beginSheet(const ScoreSheetLayout& layout) override;
    void endSheet(int returnCode) override { done(returnCode); }
    std::string ownScoreText() const override;
    std::string opponentScoreText() const override;

    // The one score sheet of the process, made over the window at the first call.
    // Escape and the window's close come here.
    void reject() override;

    static std::shared_ptr<ScoreSheet> sharedInstance(QWidget* window, UrlOpener* urls);

private:
    std::unique_ptr<Ui::StatsViewController> ui_;
    std::weak_ptr<ScoreSheet> logic_;
};

}  // namespace korvel
