/*
 * Builds the main window around the generated layout, turns menu choices into calls on the action
 * callbacks, and swaps phase screens in and out of the content area. Undo, redo and the title
 * follow state kept elsewhere: the undo manager and the dock badge each have a listener that
 * redraws the matching text. Closing the window goes through the same quit callback as the menu,
 * so a close succeeds only after the approval callback says yes.
 */
#include "Widgets/MainWindow.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>

#include "Platform/DockBadge.h"
#include "Widgets/AlertBox.h"
#include "ui_MainWindow.h"

namespace korvel {

namespace {
const char* kTitle = "Korvel Velmoor";
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui_(std::make_unique<Ui::MainWindow>()) {
    ui_->setupUi(this);
    setCentralWidget(ui_->mainView);
    // Each callback is looked up when its menu item is chosen, so the actions may be set after
    // construction; an empty one makes the item do nothing.
    connect(ui_->actionQuit, &QAction::triggered, this, [this] {
        if (actions_.quit) actions_.quit();
    });
    connect(ui_->actionRestart, &QAction::triggered, this, [this] {
        if (actions_.restart) actions_.restart();
    });
    connect(ui_->actionUploadLogs, &QAction::triggered, this, [this] {
        if (actions_.uploadLogs) actions_.uploadLogs();
    });
    connect(ui_->actionShowHelp, &QAction::triggered, this, [this] {
        if (actions_.showHelp) actions_.showHelp();
    });
    connect(ui_->actionUndo, &QAction::triggered, this, [this] { undo_.undo(); });
    connect(ui_->actionRedo, &QAction::triggered, this, [this] { undo_.redo(); });
    undo_.setChangeListener([this] { updateUndoActions(); });
    updateUndoActions();

    QPointer<MainWindow> self(this);
    // The label is captured by value because the queued call runs after the listener has returned.
    badgeToken_ = DockBadge::shared().addListener([self](const std::optional<std::string>& label) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, label] {
                if (self) self->setBadgeLabel(label);
            },
            Qt::QueuedConnection);
    });
    // The badge may already carry a label. Reading it after the listener is registered leaves no
    // gap in which a change goes unseen.
    setBadgeLabel(DockBadge::shared().label());

    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName("statusLabel");
    statusBar()->addWidget(statusLabel_, 1);
    setStatusText(std::nullopt);
}

// No text hides the whole status bar, while an empty string keeps it visible with a blank line.
// Plain text format shows markup characters as written.
void MainWindow::setStatusText(const std::optional<std::string>& text) {
    const QString shown = text ? QString::fromStdString(*text) : QString();
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setText(shown);
    statusLabel_->setAccessibleName(shown);
    statusBar()->setVisible(text.has_value());
}

MainWindow::~MainWindow() { DockBadge::shared().removeListener(badgeToken_); }

QWidget* MainWindow::mainView() const { return ui_->mainView; }

void MainWindow::updateUndoActions() {
    ui_->actionUndo->setEnabled(undo_.canUndo());
    ui_->actionRedo->setEnabled(undo_.canRedo());
    auto undoName = undo_.undoActionName(), redoName = undo_.redoActionName();
    ui_->actionUndo->setText(undoName.empty() ? tr("Undo") : tr("Undo %1").arg(QString::fromStdString(undoName)));
    ui_->actionRedo->setText(redoName.empty() ? tr("Redo") : tr("Redo %1").arg(QString::fromStdString(redoName)));
}

void MainWindow::setBadgeLabel(const std::optional<std::string>& label) {
    QString title = QString::fromUtf8(kTitle);
    if (label && !label->empty()) title += QStringLiteral(" \u2014 ") + QString::fromStdString(*label);
    setWindowTitle(title);
}

// Takes the screen out of the layout and clears its parent, since a widget still parented here
// would be deleted together with the window. A receiver that is not a widget is ignored.
void MainWindow::detachScreen(ProjectReceiver& screen) {
    auto* widget = dynamic_cast<QWidget*>(&screen);
    if (!widget) return;
    ui_->mainView->layout()->removeWidget(widget);
    widget->hide();
    widget->setParent(nullptr);
}

// The window takes the new screen's size; resizing keeps the top-left corner, so the top
// edge stays where it is.
void MainWindow::attachScreen(ProjectReceiver& screen) {
    auto* widget = dynamic_cast<QWidget*>(&screen);
    if (!widget) return;
    QSize wanted = widget->size();
    QSize content = ui_->mainView->size();
    QSize frame = size();
    // On screen, the window grows or shrinks by the difference between the wanted and current
    // content size. With a frame of 800x650, content of 800x600 and a screen of 900x500, the
    // window becomes 900x550.
    if (wanted.isValid() && !wanted.isEmpty() && isVisible()) {
        resize(frame.width() + (wanted.width() - content.width()),
               frame.height() + (wanted.height() - content.height()));
    } else if (wanted.isValid() && !wanted.isEmpty()) {
        // Before the first show the content area has no settled size to compare with, so the menu
        // bar's preferred height is added to the screen's own.
        int chrome = menuBar() ? menuBar()->sizeHint().height() : 0;
        resize(wanted.width(), wanted.height() + chrome);
    }
    ui_->mainView->layout()->addWidget(widget);
    widget->show();
}

void MainWindow::runAlert(const AlertSpec& alert, std::function<void(int)> answered) {
    openAlertBox(this, alert, std::move(answered));
}

void MainWindow::runAlertWithHelp(const AlertSpec& alert, std::function<void()> help,
                                  std::function<void(int)> answered) {
    openAlertBox(this, alert, std::move(answered), std::move(help));
}

bool MainWindow::isShowingSheetOrAlert() const {
    if (QApplication::activeModalWidget()) return true;
    // The search covers nested children, so it also finds dialogs parented to a screen inside the
    // window. Hidden ones, such as a sheet not opened yet, do not count.
    const auto dialogs = findChildren<QDialog*>();
    return std::any_of(dialogs.begin(), dialogs.end(), [](const QDialog* d) { return d->isVisible(); });
}

// The close is the application's quit: one decision, asked in one place. The window
// closes only once that decision is made.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (actions_.closeApproved && actions_.closeApproved()) {
        event->accept();
        return;
    }
    // The event is refused before the quit is asked for, so the window stays open while the
    // decision is pending. A later close gets through once closeApproved returns true.
    event->ignore();
    if (actions_.quit) actions_.quit();
}

}  // namespace korvel
