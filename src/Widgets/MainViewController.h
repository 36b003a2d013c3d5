#pragma once
// The import screen (phase 1): a thin view over ImportScreenController. It shows the DVDs,
// the cards and drives with their recording days, and the drop box of the files tab; it
// opens the progress sheet, the HD or SD question and the open panel as window-modal
// dialogs, and hands every click, selection and drop to the controller.
//
// Thread-safety: GUI thread only. The DVDs and drives announce their changes on their own
// threads; the screen removes its observations before it goes and moves each announcement
// to the GUI thread with itself as the context, so a late one is dropped with the screen.
#include <QDialog>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "Shell/ImportScreenController.h"
#include "Shell/ProjectReceiver.h"
#include "Widgets/DropFilesView.h"

namespace korvel {

namespace Ui {
class MainViewController;
}

class MainViewController : public QWidget, public ProjectReceiver, public ImportScreenView, public FileDropDestination {
    Q_OBJECT
public:
    // The controller's seams; its view is this screen.
    using Seams = ImportScreenController::Seams;
    explicit MainViewController(Seams seams, QWidget* parent = nullptr);
    ~MainViewController() override;

    // A screen owned by the window's controller, deleted through the event loop.
    static ScreenPtr make(Seams seams);

    // ProjectReceiver
    void setProject(std::shared_ptr<Project> project) override { project_ = std::move(project); }
    std::shared_ptr<Project> project() const override { return project_; }
    void viewActive() override;
    void viewInactive() override;
    std::string screenClassName() const override;

    // ImportScreenView
    void sourcesChanged() override;
    void selectDvdRow(size_t row) override;
    void selectDriveRow(size_t row) override;
    void setDropHighlighted(bool highlighted) override;
    void openProgressSheet() override;
    void setProgressMaximum(double maximum) override;
    void setProgressValue(double value) override;
    void closeProgressSheet() override;
    void askVideoQuality(std::function<void(bool hd)> answered) override;
    void chooseFiles(ImportChoice choice, std::function<void(std::vector<std::string>)> chosen) override;

    // FileDropDestination
    void performFileDrop(const std::vector<std::string>& paths) override { controller_->performFileDrop(paths); }
    void dragEntered() override { controller_->dragEntered(); }
    void dragExited() override { controller_->dragExited(); }

    const std::shared_ptr<ImportScreenController>& controller() const { return controller_; }
    QDialog* progressSheet() const { return progressSheet_; }
    QProgressBar* progressBar() const { return progressBar_; }

private:
    void refreshLists();
    void refreshGroups();
    void observeSources();
    void removeSourceObservations();
    void showBar();

    std::unique_ptr<Ui::MainViewController> ui_;
    std::shared_ptr<Project> project_;
    std::shared_ptr<ImportScreenController> controller_;
    QPointer<QDialog> progressSheet_;
    QPointer<QProgressBar> progressBar_;
    double maximum_ = 0, value_ = 0;
    bool closingSheet_ = false;
    bool refreshing_ = false;
    // The observations of each DVD and drive shown, by the object's address.
    std::map<const Observable*, std::pair<std::shared_ptr<Observable>, std::vector<Observable::Token>>> observed_;
};

}  // namespace korvel
