/*
 * Shows the score sheet and hands its buttons to ScoreSheet, which reads the score fields back and
 * opens and closes the dialog through the view methods. The dialog refers to its logic weakly, and
 * sharedInstance creates and joins the two.
 */
#include "Widgets/StatsViewController.h"

#include <QPushButton>

#include "ui_StatsViewController.h"

namespace korvel {

StatsViewController::StatsViewController(QWidget* window)
    : QDialog(window), ui_(std::make_unique<Ui::StatsViewController>()) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("StatsViewController"));
    setWindowModality(Qt::WindowModal);
    // Builds a click handler that looks up logic_ at the click, so connecting before setLogic
    // works. Without logic, a click does nothing.
    auto call = [this](void (ScoreSheet::*action)()) {
        return [this, action] {
            if (auto logic = logic_.lock()) (logic.get()->*action)();
        };
    };
    connect(ui_->saveButton, &QPushButton::clicked, this, call(&ScoreSheet::saveStats));
    connect(ui_->dismissButton, &QPushButton::clicked, this, call(&ScoreSheet::dismissSheet));
    connect(ui_->statsLinkButton, &QPushButton::clicked, this, call(&ScoreSheet::openKorvelLink));
    connect(ui_->tagAGameButton, &QPushButton::clicked, this, call(&ScoreSheet::openTagAGameLink));
}

StatsViewController::~StatsViewController() = default;

void StatsViewController::beginSheet(const ScoreSheetLayout& layout) {
    ui_->statsPart->setVisible(!layout.hideStatsFields);
    ui_->statsAndDataPart->setVisible(!layout.hideStatsAndDataFields);
    // The size is fitted after the parts are hidden or shown, so that it matches what is visible.
    // open returns at once.
    adjustSize();
    open();
    ui_->yourScoreField->setFocus();
}

std::string StatsViewController::ownScoreText() const { return ui_->yourScoreField->text().toStdString(); }

std::string StatsViewController::opponentScoreText() const { return ui_->opponentScoreField->text().toStdString(); }

void StatsViewController::reject() {
    // Does not close the dialog itself; it closes when the logic calls endSheet.
    if (auto logic = logic_.lock()) logic->dismissSheet();
}

std::shared_ptr<ScoreSheet> StatsViewController::sharedInstance(QWidget* window, UrlOpener* urls) {
    // Made exactly once; the process ends without tearing it down.
    static std::shared_ptr<ScoreSheet> shared = [window, urls] {
        auto* dialog = new StatsViewController(window);
        // The empty deleter leaves the dialog to its Qt parent.
        std::shared_ptr<ScoreSheetView> view(dialog, [](ScoreSheetView*) {});
        auto logic = ScoreSheet::make(view, urls);
        dialog->setLogic(logic);
        return logic;
    }();
    // Later calls get the same sheet, and their arguments have no effect.
    return shared;
}

}  // namespace korvel
