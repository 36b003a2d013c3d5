#pragma once
// The organise screen (phase 3): a thin view over OrganizeController. It shows the coach's
// teams, share groups, categories, seasons, games and camps, the playlist name and the
// busy state, forwards the coach's choices, and shows the screen's sheets window-modal on the
// main window.
//
// Thread-safety: GUI thread only. The controller's callbacks reach the view on the main
// queue, which the event loop pumps on this thread; the controller is destroyed with the
// view, so nothing reaches a view that is gone.
#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "Shell/OrganizeController.h"
#include "Shell/ProjectReceiver.h"

class QDialog;
class QListWidget;

namespace korvel {

namespace Ui {
class OrganizeViewController;
}

class OrganizeViewController : public QWidget, public ProjectReceiver, public OrganizeView {
    Q_OBJECT
public:
    // seams.view is set to this screen.
    explicit OrganizeViewController(OrganizeController::Seams seams, QWidget* parent = nullptr);
    ~OrganizeViewController() override;

    // ProjectReceiver
    void setProject(std::shared_ptr<Project> project) override { controller_->setProject(std::move(project)); }
    std::shared_ptr<Project> project() const override { return controller_->project(); }
    void viewActive() override { controller_->viewActive(); }
    void viewInactive() override { controller_->viewInactive(); }
    std::string screenClassName() const override { return "OrganizeViewController"; }

    // OrganizeView
    void stateDidChange() override;
    void selectRow(OrganizeTable table, int row, bool giveFocus) override;
    void beginSheet(OrganizeSheet sheet) override;
    void endSheet(OrganizeSheet sheet, int returnCode) override;
    void setStorageSpinnerRunning(bool running) override;

    OrganizeController& controller() { return *controller_; }
    // The sheet on screen of that kind, if any (for tests).
    QDialog* sheetForTesting(OrganizeSheet sheet) const;

    // A screen owned by the window's controller, deleted through the event loop.
    static ScreenPtr make(OrganizeController::Seams seams);

private:
    QListWidget* table(OrganizeTable table) const;
    QDialog* makeSheet(OrganizeSheet sheet);
    void refreshLists();

    std::unique_ptr<Ui::OrganizeViewController> ui_;
    std::unique_ptr<OrganizeController> controller_;
    QPointer<QDialog> sheets_[4];
    bool updating_ = false;
};

}  // namespace korvel
