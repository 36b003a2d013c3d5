#pragma once
// A plain page standing in for a phase screen that is not built yet: it says which phase it
// is and goes through the protocol of every screen under the screen's class name, so the
// window's phase switching, the resume and QZViewIsActiveNotification work end to end.
//
// Thread-safety: GUI thread only.
#include <QWidget>
#include <memory>
#include <string>

#include "Shell/ProjectReceiver.h"

namespace korvel {

namespace Ui {
class PhasePlaceholderViewController;
}

class PhasePlaceholderViewController : public QWidget, public ProjectReceiver {
    Q_OBJECT
public:
    // phaseTitle is what the page says ("Import"); phaseNumber is 1 to 4.
    PhasePlaceholderViewController(std::string screenClassName, int phaseNumber, QString phaseTitle,
                                   QWidget* parent = nullptr);
    ~PhasePlaceholderViewController() override;

    void setProject(std::shared_ptr<Project> project) override { project_ = std::move(project); }
    std::shared_ptr<Project> project() const override { return project_; }
    void viewActive() override;
    void viewInactive() override {}
    std::string screenClassName() const override { return className_; }

    // A screen owned by the window's controller, deleted through the event loop.
    static ScreenPtr make(std::string screenClassName, int phaseNumber, QString phaseTitle);

private:
    std::unique_ptr<Ui::PhasePlaceholderViewController> ui_;
    std::string className_;
    std::shared_ptr<Project> project_;
};

}  // namespace korvel
