#pragma once
// The upload screen (phase 4) as the coach sees it: a thin view over UploadScreen, which
// holds the logic. It draws the logic's state (the two bars, the library path, the banner,
// the view-online, start-over and cancel buttons) and hands the buttons' presses on.
//
// Thread-safety: GUI thread only; the logic moves every notice here first.
#include <QWidget>
#include <memory>
#include <string>

#include "Shell/ProjectReceiver.h"
#include "Shell/UploadScreen.h"

namespace korvel {

namespace Ui {
class UploadViewController;
}

class UploadViewController : public QWidget, public ProjectReceiver {
    Q_OBJECT
public:
    explicit UploadViewController(UploadScreen::Seams seams, QWidget* parent = nullptr);
    ~UploadViewController() override;

    void setProject(std::shared_ptr<Project> project) override { logic_->setProject(std::move(project)); }
    std::shared_ptr<Project> project() const override { return logic_->project(); }
    void viewActive() override { logic_->viewActive(); }
    void viewInactive() override { logic_->viewInactive(); }
    std::string screenClassName() const override { return "UploadViewController"; }

    UploadScreen& logic() { return *logic_; }

    // A screen owned by the window's controller, deleted through the event loop.
    static ScreenPtr make(UploadScreen::Seams seams);

private:
    void render();

    std::unique_ptr<Ui::UploadViewController> ui_;
    std::shared_ptr<UploadScreen> logic_;
};

}  // namespace korvel
