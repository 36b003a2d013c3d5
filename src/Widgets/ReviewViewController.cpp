/*
 * Connects the review widgets to ReviewController in both directions. Clicks, selection changes,
 * row hover and scrubber moves go to the controller, and the methods below show its state again.
 * The list model holds no clips of its own but reads the controller's on every request, so a
 * changed list shows up only after reloadClipList, redisplayRow or a repaint. The scrubber counts
 * in thousandths of a second, and settingScrubber_ keeps its programmatic moves from coming back
 * as seeks.
 */
#include "Widgets/ReviewViewController.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTimer>
#include <cmath>

#include "Widgets/QtMoviePlayer.h"
#include "Widgets/QtTransformers.h"
#include "Widgets/ROTableView.h"
#include "ui_ReviewViewController.h"

namespace korvel {

// Row n is the controller's clips()[n]: column 0 the play icon, column 1 the clip's number
// and duration in its text colour.
class ReviewClipListModel : public QAbstractTableModel {
public:
    ReviewClipListModel(ReviewController& controller, QObject* parent)
        : QAbstractTableModel(parent), controller_(controller) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(controller_.clips().size());
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 2; }

    // An index that outlived a shrinking list gets an empty value instead of reading past the
    // clips. The row is cast to size_t only after isValid, since a negative row would turn into a
    // huge number.
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || size_t(index.row()) >= controller_.clips().size()) return {};
        const auto& clip = controller_.clips()[size_t(index.row())];
        if (index.column() == 0) {
            if (role == Qt::DecorationRole) return playIconFor(clip);
            if (role == Qt::AccessibleTextRole) return clip->playing() ? tr("Playing") : QString();
            // Column 0 ends here for the remaining roles, so FlaggedRole has an answer on column 1
            // only.
            return {};
        }
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            // Rows count from 0 and the shown numbers from 1: row 0 reads "Clip 1".
            return tr("Clip %1    %2").arg(index.row() + 1).arg(QString::fromStdString(clip->durationString()));
        case Qt::ForegroundRole: return clipListTextColorFor(clip);
        case ROTableView::FlaggedRole: return clip->flagged();
        default: return {};
        }
    }

    // Nothing happens between begin and end because the data lives in the controller and has
    // already changed there. A reset drops the view's selection without a selectionChanged signal,
    // so a row that should stay selected must be selected again.
    void reset() {
        beginResetModel();
        endResetModel();
    }
    // Rows outside the list are ignored. Both columns are announced, as the icon and the text can
    // each depend on the clip's state.
    void rowChanged(int row) {
        if (row >= 0 && row < rowCount()) emit dataChanged(index(row, 0), index(row, 1));
    }

private:
    ReviewController& controller_;
};

ReviewViewController::ReviewViewController(UndoManager& undoManager, AlertPresenter& alerts, MoviePlayer& player,
                                           QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ReviewViewController>()) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("ReviewViewController"));
    // The controller receives this screen as its view, so the widgets are set up before it is
    // made.
    controller_ = std::make_shared<ReviewController>(ReviewController::Seams{this, &player, &undoManager, &alerts});

    // The yellow gradient is a default, used only when the box has none after setupUi.
    if (!ui_->flagBox->gradient())
        ui_->flagBox->setGradient(QZGradientBox::Gradient{QColor(255, 226, 139), QColor(251, 196, 47)});

    model_ = new ReviewClipListModel(*controller_, this);
    ui_->clipsTableView->setModel(model_);
    ui_->clipsTableView->horizontalHeader()->hide();
    ui_->clipsTableView->verticalHeader()->hide();
    ui_->clipsTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    ui_->clipsTableView->horizontalHeader()->setStretchLastSection(true);
    // This must follow setModel, which gives the table a new selection model; a connection made
    // earlier would not reach it.
    connect(ui_->clipsTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { controller_->tableViewSelectionDidChange(); });
    connect(ui_->clipsTableView, &ROTableView::rowHoverChanged, this, [this](int row, bool over) {
        // A negative row means no row, and the cast to size_t below would make it a huge index.
        if (row < 0) return;
        controller_->rowHoverChanged(size_t(row), over);
        // The row is announced after the controller has taken the new hover state, so the repaint
        // reads the new icon and colour.
        model_->rowChanged(row);
    });

    timer_ = new QTimer(this);
    // The interval is in whole milliseconds. The timer does not run yet; startPlaybackTimer starts
    // it.
    timer_->setInterval(int(ReviewController::kPlaybackTimerSeconds * 1000));
    connect(timer_, &QTimer::timeout, this, [this] { controller_->updateTime(); });

    // The slider also emits valueChanged when code moves it, so the flag lets only the user's
    // moves seek. A value of 12500 seeks to 12.5 seconds.
    connect(ui_->scrubber, &QSlider::valueChanged, this, [this](int value) {
        if (!settingScrubber_) controller_->setCurrentTime(double(value) / 1000.0);
    });

    // Ties a button to a controller method that takes no arguments. The controller is looked up at
    // the click, not when the connection is made.
    auto on = [this](QPushButton* button, void (ReviewController::*action)()) {
        connect(button, &QPushButton::clicked, this, [this, action] { (controller_.get()->*action)(); });
    };
    on(ui_->playButton, &ReviewController::play);
    on(ui_->pauseButton, &ReviewController::pause);
    on(ui_->playPreviousButton, &ReviewController::playPreviousClip);
    on(ui_->playNextButton, &ReviewController::playNextClip);
    on(ui_->jumpToNextButton, &ReviewController::jumpToNext);
    on(ui_->splitButton, &ReviewController::splitClipAtPlaybackPosition);
    on(ui_->combinePreviousButton, &ReviewController::combineWithPreviousClip);
    on(ui_->combineNextButton, &ReviewController::combineWithNextClip);
    on(ui_->deleteButton, &ReviewController::deleteSelectedClip);
    on(ui_->undoButton, &ReviewController::undo);
    on(ui_->redoButton, &ReviewController::redo);
    on(ui_->cancelButton, &ReviewController::cancel);
    on(ui_->nextButton, &ReviewController::goNext);

    // Gives the buttons, labels and scrubber range their first state from the new controller.
    publishedStateChanged();
}

// The controller goes first: it stops its movie and observations while the widgets exist.
ReviewViewController::~ReviewViewController() { controller_.reset(); }

ScreenPtr ReviewViewController::make(UndoManager& undoManager, AlertPresenter& alerts, MoviePlayer& player) {
    auto* screen = new ReviewViewController(undoManager, alerts, player);
    // The deleter gets a ProjectReceiver, which is not a widget by type, so it casts across to
    // QWidget. deleteLater lets a handler of this screen that is still running finish first.
    return ScreenPtr(screen, [](ProjectReceiver* receiver) {
        if (auto* widget = dynamic_cast<QWidget*>(receiver)) widget->deleteLater();
    });
}

void ReviewViewController::setProject(std::shared_ptr<Project> project) {
    // The project is handed over before viewDidLoad, so that step already meets the new one.
    controller_->setProject(std::move(project));
    controller_->viewDidLoad();
}

void ReviewViewController::reloadClipList() { model_->reset(); }

// Repaints the visible rows from the current clips. Unlike reloadClipList it keeps the selection
// and the scroll position.
void ReviewViewController::redisplayClipList() { ui_->clipsTableView->viewport()->update(); }

void ReviewViewController::redisplayRow(size_t row) { model_->rowChanged(int(row)); }

// Gives the first selected row, or nothing when no row is selected.
std::optional<size_t> ReviewViewController::selectedRow() const {
    auto rows = ui_->clipsTableView->selectionModel()->selectedRows();
    if (rows.isEmpty()) return std::nullopt;
    return size_t(rows.front().row());
}

void ReviewViewController::selectRow(size_t row) {
    QModelIndex index = model_->index(int(row), 0);
    // A row outside the list gives an invalid index, and the selection stays as it was.
    if (!index.isValid()) return;
    // Replaces the whole selection. If that changes it, tableViewSelectionDidChange runs inside
    // this call, before the list scrolls.
    ui_->clipsTableView->selectionModel()->select(index,
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ui_->clipsTableView->scrollTo(index);
}

void ReviewViewController::deselectRow(size_t row) {
    QModelIndex index = model_->index(int(row), 0);
    if (index.isValid())
        ui_->clipsTableView->selectionModel()->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
}

void ReviewViewController::focusClipList() { ui_->clipsTableView->setFocus(); }

// Without tracking, Qt sends mouse moves only while a button is held. The viewport is the widget
// under the pointer, so it needs the setting as well as the table.
void ReviewViewController::setAcceptsMouseMovedEvents(bool accepts) {
    ui_->clipsTableView->setMouseTracking(accepts);
    ui_->clipsTableView->viewport()->setMouseTracking(accepts);
}

// Detaches the previous movie from the picture before the next one takes it. shownMovie_ is weak,
// so the screen does not keep a movie alive, and one that is already gone is skipped. A null movie
// only detaches.
void ReviewViewController::showMovie(const std::shared_ptr<Movie>& movie) {
    if (auto old = std::dynamic_pointer_cast<QtMovie>(shownMovie_.lock())) old->setVideoOutput(nullptr);
    shownMovie_ = movie;
    if (auto now = std::dynamic_pointer_cast<QtMovie>(movie)) now->setVideoOutput(ui_->movieView);
}

void ReviewViewController::paintVideoBackgroundBlack() {
    ui_->videoView->setStyleSheet(QStringLiteral("background-color: black;"));
}

void ReviewViewController::startPlaybackTimer() { timer_->start(); }

void ReviewViewController::stopPlaybackTimer() { timer_->stop(); }

void ReviewViewController::setEncodingLabel(const std::string& text) {
    QString label = QString::fromStdString(text);
    ui_->encodProgressTextField->setText(label);
    ui_->encodProgressTextField->setAccessibleDescription(label);
}

// Maps 0 to 1 onto 0 to 1000 and clamps what lies outside: 0.4567 gives 457, and 1.7 gives 1000.
void ReviewViewController::setEncodingProgress(double fraction) {
    ui_->encodeProgressIndicator->setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
}

// Reads the whole state afresh each time, so it can be called after any change and in any number.
void ReviewViewController::publishedStateChanged() {
    const ReviewController& c = *controller_;
    ui_->splitButton->setEnabled(c.canSplitClip());
    ui_->combinePreviousButton->setEnabled(c.canCombineWithPrevious());
    ui_->combineNextButton->setEnabled(c.canCombineWithNext());
    ui_->deleteButton->setEnabled(c.canDeleteClip());
    ui_->undoButton->setEnabled(c.canUndo());
    ui_->redoButton->setEnabled(c.canRedo());
    ui_->playPreviousButton->setEnabled(c.canPlayPrevious());
    ui_->playNextButton->setEnabled(c.canPlayNext());
    // Play and Pause are never enabled together, and without a movie both are disabled.
    ui_->playButton->setEnabled(c.movie() && !c.isPlaying());
    ui_->pauseButton->setEnabled(c.movie() && c.isPlaying());
    ui_->loadingLabel->setVisible(c.movieLoading());
    // A clip that cannot play says so where its picture would be.
    const QString problem = QString::fromStdString(c.movieProblem().value_or(ReviewController::kCannotPlayText));
    ui_->movieProblemLabel->setText(problem);
    ui_->movieProblemLabel->setAccessibleName(problem);
    // The label and the movie view take turns. Without a problem the label holds the default text
    // but stays hidden.
    ui_->movieProblemLabel->setVisible(c.movieProblem().has_value());
    ui_->movieView->setVisible(!c.movieProblem().has_value());
    QString count = QString::fromStdString(c.flaggedClipCountText());
    ui_->flagCountLabel->setText(count);
    ui_->flagCountLabel->setAccessibleDescription(count);
    // Narrowing the range can move the slider: at 3000, a new range of 5000 to 9000 pushes it to
    // 5000. The flag keeps that move from seeking the movie.
    settingScrubber_ = true;
    ui_->scrubber->setRange(int(QtMovie::playerTimeFromSeconds(c.markIn())),
                            int(QtMovie::playerTimeFromSeconds(c.markOut())));
    settingScrubber_ = false;
}

void ReviewViewController::currentTimeChanged() {
    settingScrubber_ = true;
    // The slider holds the value within the range set in publishedStateChanged, so a time outside
    // the marks rests at the nearer end.
    ui_->scrubber->setValue(int(QtMovie::playerTimeFromSeconds(controller_->currentTime())));
    settingScrubber_ = false;
}

void ReviewViewController::removeFlagBoxBeforeShown(int height) {
    ui_->flagBox->hide();
    // Takes the box's height off the screen, not below 0: 600 less 120 leaves 480.
    resize(width(), height > this->height() ? 0 : this->height() - height);
}

// Changes visibility only; the window's size is changed separately through resizeWindowContent.
void ReviewViewController::setFlagBoxInContainer(bool shown) { ui_->flagBox->setVisible(shown); }

// The window keeps its top-left corner when it is resized, so the top edge stays. Before
// the screen is in a window, the screen itself takes the change.
void ReviewViewController::resizeWindowContent(int widthChange, int heightChange, bool) {
    QWidget* host = window();
    // The changes may be negative, and the size stops at 0. It changes in one step, as the animate
    // argument is not used.
    host->resize(std::max(0, host->width() + widthChange), std::max(0, host->height() + heightChange));
}

void ReviewViewController::setVideoViewFixedWidth(std::optional<int> width) {
    if (width) {
        ui_->videoView->setFixedWidth(*width);
    } else {
        // setFixedWidth sets both the minimum and the maximum, so both are put back to let the
        // layout choose the width again.
        ui_->videoView->setMinimumWidth(0);
        ui_->videoView->setMaximumWidth(QWIDGETSIZE_MAX);
    }
}

}  // namespace korvel
