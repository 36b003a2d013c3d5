#pragma once
// The review screen (phase 2): the clip list, the movie view with its scrubber and
// transport, the flag helper box, the editing buttons and the encoding label. A thin view
// over ReviewController, which holds the workflow; the widgets only show its state and pass
// the coach's actions on.
//
// Thread-safety: GUI thread only. The controller's movie, timer and notices are stopped in
// viewInactive and again when the screen is destroyed.
#include <QWidget>
#include <memory>
#include <string>

#include "Shell/AppSeams.h"
#include "Shell/MoviePlayer.h"
#include "Shell/ProjectReceiver.h"
#include "Shell/ReviewController.h"
#include "Shell/ReviewViewControllerInterface.h"
#include "Shell/UndoManager.h"

class QTimer;

namespace korvel {

namespace Ui {
class ReviewViewController;
}
class ReviewClipListModel;
class QtMovie;

class ReviewViewController : public QWidget, public ProjectReceiver, public ReviewViewControllerInterface {
    Q_OBJECT
public:
    ReviewViewController(UndoManager& undoManager, AlertPresenter& alerts, MoviePlayer& player,
                         QWidget* parent = nullptr);
    ~ReviewViewController() override;

    // A screen owned by the window's controller, deleted through the event loop.
    static ScreenPtr make(UndoManager& undoManager, AlertPresenter& alerts, MoviePlayer& player);

    // ProjectReceiver; setProject also decides the flag helper box, before the window is
    // fitted to the screen.
    void setProject(std::shared_ptr<Project> project) override;
    std::shared_ptr<Project> project() const override { return controller_->project(); }
    void viewActive() override { controller_->viewActive(); }
    void viewInactive() override { controller_->viewInactive(); }
    std::string screenClassName() const override { return "ReviewViewController"; }

    ReviewController& controller() { return *controller_; }

    // ReviewViewControllerInterface
    void reloadClipList() override;
    void redisplayClipList() override;
    void redisplayRow(size_t row) override;
    std::optional<size_t> selectedRow() const override;
    void selectRow(size_t row) override;
    void deselectRow(size_t row) override;
    void focusClipList() override;
    void setAcceptsMouseMovedEvents(bool accepts) override;
    void showMovie(const std::shared_ptr<Movie>& movie) override;
    void paintVideoBackgroundBlack() override;
    void startPlaybackTimer() override;
    void stopPlaybackTimer() override;
    void setEncodingLabel(const std::string& text) override;
    void setEncodingProgress(double fraction) override;
    void publishedStateChanged() override;
    void currentTimeChanged() override;
    void removeFlagBoxBeforeShown(int height) override;
    void setFlagBoxInContainer(bool shown) override;
    void resizeWindowContent(int widthChange, int heightChange, bool animate) override;
    void setVideoViewFixedWidth(std::optional<int> width) override;

private:
    std::unique_ptr<Ui::ReviewViewController> ui_;
    ReviewClipListModel* model_ = nullptr;
    QTimer* timer_ = nullptr;
    std::weak_ptr<Movie> shownMovie_;
    bool settingScrubber_ = false;
    std::shared_ptr<ReviewController> controller_;
};

}  // namespace korvel
