#pragma once
// The application's one window: the menus, the content area (mainView) that holds the
// current phase screen, window-modal alerts and sheets, the undo history, and the badge
// shown as a suffix of the title. The phase logic lives in MainWindowController; the quit
// decision in the application's delegate, which the window's close reaches.
//
// Thread-safety: GUI thread only; the badge listener moves its change to this thread with
// the window as the context, so a change after the window is gone is dropped.
#include <QLabel>
#include <QMainWindow>
#include <functional>
#include <memory>

#include "Shell/AppSeams.h"
#include "Shell/UndoManager.h"

namespace korvel {

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow, public WindowHost, public AlertPresenter {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> quit;     // the quit decision (close and Ctrl+Q)
        std::function<void()> restart;  // Ctrl+Shift+R
        std::function<void()> uploadLogs;
        std::function<void()> showHelp;
        std::function<bool()> closeApproved;  // true once the quit is decided
    };

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void setActions(Actions actions) { actions_ = std::move(actions); }
    UndoManager& undoManager() { return undo_; }
    QWidget* mainView() const;

    // WindowHost
    void detachScreen(ProjectReceiver& screen) override;
    void attachScreen(ProjectReceiver& screen) override;
    void clearUndoHistory() override { undo_.removeAllActions(); }

    // AlertPresenter: a window-modal message box opened without blocking the event loop.
    void runAlert(const AlertSpec& alert, std::function<void(int button)> answered) override;
    void runAlertWithHelp(const AlertSpec& alert, std::function<void()> help,
                          std::function<void(int button)> answered) override;
    // Whether a dialog of this window (an alert, or a screen's sheet) or an application-modal
    // one is showing.
    bool isShowingSheetOrAlert() const;

    // "Korvel Velmoor", with " — <badge>" while the badge shows a label.
    void setBadgeLabel(const std::optional<std::string>& label);
    // A line of status at the window's foot (its accessible name is the text); none hides it.
    void setStatusText(const std::optional<std::string>& text);
    QLabel* statusLabel() const { return statusLabel_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void updateUndoActions();

    std::unique_ptr<Ui::MainWindow> ui_;
    Actions actions_;
    UndoManager undo_;
    uint64_t badgeToken_ = 0;
    QLabel* statusLabel_ = nullptr;
};

}  // namespace korvel
