// The review screen's widgets over its logic, on the offscreen platform, with a fake movie
// player and a real store in a temporary data folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QSlider>
#include <QTableView>
#include <QVBoxLayout>

#include "App/ReviewFakes.h"
#include "App/ShellFakes.h"
#include "Data/KorvelCoreData.h"
#include "Data/VideoFile.h"
#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Publish/PublishNotices.h"
#include "Utils/PreferenceController.h"
#include "Widgets/ReviewViewController.h"
#include "support/StoreFixture.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// Puts the real screen on a virtual clock, a real store and fakes for the player and the alerts.
// The window is declared after the objects the screen is built with, so it would be destroyed
// before them. The screen itself is a plain pointer: once in the layout it is a child of the
// window, which deletes it.
class ReviewScreenTest : public ::testing::Test {
protected:
    StoreFixture store;
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    FakeMoviePlayer player;
    UndoManager undo;
    FakeAlerts alerts;
    std::shared_ptr<Project> project;
    std::unique_ptr<QWidget> window;
    ReviewViewController* screen = nullptr;

    void SetUp() override {
        // Installed before any screen exists, so that the screen's delays wait for the test to
        // advance this clock.
        Scheduler::setSharedInstanceForTesting(clock);
        PreferenceController::registerStandardDefaults();
        project = Project::create(KorvelCoreData::mainContext());
    }
    void TearDown() override {
        // The order matters: the screen is deactivated while it still exists, then deleted with
        // its window, and work already queued runs out before the shared scheduler is reset and
        // the store settles. The pointer is null if show() was not called.
        if (screen) screen->viewInactive();
        window.reset();
        RunLoop::runUntilIdle();
        Scheduler::setSharedInstanceForTesting(nullptr);
        store.settle();
    }
    // Call this before show(), which saves the project and hands it to the screen. The file is 100
    // s long whatever the marks are, so a clip's span and its file's length can differ. The
    // default aspect ratio is the narrow one.
    std::shared_ptr<VideoClip> addClip(const char* path, double in, double out, bool flagged, double aspect = 1.33) {
        auto ctx = KorvelCoreData::mainContext();
        auto file = VideoFile::create(ctx);
        file->setFullName(std::string(path));
        file->setDuration(100);
        file->setFrameRate(25);
        file->setAspectRatio(aspect);
        auto clip = VideoClip::create(ctx);
        clip->setFile(file);
        clip->setMarkIn(in);
        clip->setMarkOut(out);
        clip->setFlagged(flagged);
        clip->setSourceType(VideoClipSourceSceneScan);
        project->addClipsObject(clip);
        return clip;
    }
    // As the window's controller does it: project, fit, show, activate.
    void show() {
        ASSERT_TRUE(project->save());
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ReviewViewController(undo, alerts, player);
        screen->setProject(project);
        // The window takes the size the screen has for this project before the layout manages it;
        // from then on the screen follows the window.
        window->resize(screen->size());
        layout->addWidget(screen);
        window->show();
        screen->viewActive();
    }
    // Finds a widget by its object name. The check is an EXPECT because an ASSERT cannot be used
    // in a function that returns a value; a missing widget is reported by name and comes back as
    // null.
    template <class T>
    T* child(const char* name) {
        auto* widget = screen->findChild<T*>(QString::fromUtf8(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    QTableView* list() { return child<QTableView>("clipsTableView"); }
};

TEST_F(ReviewScreenTest, EveryControlIsNamedAndTheListShowsTheClips) {
    addClip("/v/a.mov", 0, 10, false);
    addClip("/v/b.mov", 5, 75, true);
    show();
    // The screen's own controls; the toolkit's parts of a table have no name of ours.
    for (QWidget* w : screen->findChildren<QWidget*>()) {
        // Qt names internal parts of its own widgets with this prefix, for example the viewport of
        // a scroll area.
        if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w) || qobject_cast<QSlider*>(w) ||
            qobject_cast<QTableView*>(w) || qobject_cast<QProgressBar*>(w))
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
    ASSERT_EQ(list()->model()->rowCount(), 2);
    // The second row is numbered from one, and its marks 5 and 75 span 70 seconds, shown as 01:10.
    EXPECT_EQ(list()->model()->index(1, 1).data().toString(), "Clip 2    01:10");
    EXPECT_EQ(list()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(list()->selectionModel()->selectedRows().front().row(), 0);
    // A widget has the focus only in an active window, so the check asks for it only where the
    // platform activated the window.
    EXPECT_TRUE(list()->hasFocus() || !window->isActiveWindow());
    EXPECT_EQ(child<QLabel>("flagCountLabel")->text(), "1 clip");
    EXPECT_TRUE(child<QWidget>("flagBox")->isVisibleTo(screen));
    // Only the selected clip is opened; the other one waits until its row is chosen.
    EXPECT_EQ(player.opened, std::vector<std::string>{"/v/a.mov"});
    auto* slider = child<QSlider>("scrubber");
    EXPECT_EQ(slider->minimum(), 0);
    // The scrubber counts thousandths of a second, so the clip from 0 to 10 s reaches 10000, and
    // 4000 below is a seek to 4.0 s.
    EXPECT_EQ(slider->maximum(), 10000);

    slider->setValue(4000);
    EXPECT_EQ(player.last->time, 4.0) << "the scrubber seeks the movie";

    // Clicking the second row plays it.
    list()->selectRow(1);
    EXPECT_EQ(player.opened.back(), "/v/b.mov");
    // The range follows the clip's marks, 5 to 75 s, and not the 100 s of its file.
    EXPECT_EQ(slider->minimum(), 5000);
    EXPECT_EQ(slider->maximum(), 75000);

    // A clip the player cannot decode says so in the movie view, and Pause stays off.
    auto* problem = child<QLabel>("movieProblemLabel");
    EXPECT_FALSE(problem->isVisibleTo(screen));
    // The same rate is reported before and after the error, as the later report must not bring
    // Pause back for a clip that failed.
    player.last->reportRate(1.0);
    player.last->reachLoadState(Movie::kLoadStateError);
    player.last->reportRate(1.0);
    EXPECT_TRUE(problem->isVisibleTo(screen));
    EXPECT_EQ(problem->accessibleName(), QString::fromUtf8("This clip can\u2019t be played here."));
    EXPECT_FALSE(child<QAbstractButton>("pauseButton")->isEnabled());
    // The message belongs to the failed clip, so choosing another row clears it.
    list()->selectRow(0);
    EXPECT_FALSE(problem->isVisibleTo(screen));
}

// Follows one deletion through the buttons and the shared undo manager. The virtual clock makes
// the half second exact and costs no real waiting.
TEST_F(ReviewScreenTest, DeleteUndoAndTheHalfSecondLockOnTheButtons) {
    addClip("/v/a.mov", 0, 10, false);
    addClip("/v/a2.mov", 0, 20, false);
    show();
    auto* deleteButton = child<QAbstractButton>("deleteButton");
    auto* undoButton = child<QAbstractButton>("undoButton");
    auto* redoButton = child<QAbstractButton>("redoButton");
    EXPECT_FALSE(undoButton->isEnabled());
    deleteButton->click();
    EXPECT_EQ(list()->model()->rowCount(), 1);
    EXPECT_FALSE(deleteButton->isEnabled()) << "the last clip stays";
    // The lock does not follow a deletion: Undo must be enabled at once here, since click() on a
    // disabled button does nothing.
    EXPECT_TRUE(undoButton->isEnabled());
    EXPECT_EQ(undo.undoActionName(), "Remove Clip");

    undoButton->click();
    EXPECT_EQ(list()->model()->rowCount(), 2);
    EXPECT_FALSE(undoButton->isEnabled());
    // The undone deletion could be redone already, but after a click on Undo the button stays off
    // until half a second has passed.
    EXPECT_FALSE(redoButton->isEnabled());
    clock->advanceSeconds(0.5);
    // Work that the expired delay passed to the run loop must be done before the button is
    // checked.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(redoButton->isEnabled());

    // The window's Undo menu reaches the same history; the buttons follow it.
    undo.redo();
    EXPECT_EQ(list()->model()->rowCount(), 1);
    // Redoing through the manager itself sets no lock, so the buttons are right without advancing
    // the clock.
    EXPECT_TRUE(undoButton->isEnabled());
    EXPECT_FALSE(redoButton->isEnabled());
}

TEST_F(ReviewScreenTest, LayoutStepsMoveTheWindow) {
    addClip("/v/narrow.mov", 0, 10, false);
    addClip("/v/wide.mov", 0, 10, false, 1.78);
    // A temporary screen without a project gives the designed height, which spares the test a
    // fixed number that would change with the layout.
    int designedHeight = ReviewViewController(undo, alerts, player).height();
    show();
    EXPECT_FALSE(child<QWidget>("flagBox")->isVisibleTo(screen));
    EXPECT_EQ(window->height(), designedHeight - 41) << "no flagged clip: the window is fitted 41 shorter";
    int width = window->width();
    list()->selectRow(1);
    // Going from aspect ratio 1.33 to 1.78 adds 165, and going back removes the same amount, so
    // switching between clips does not make the window drift.
    EXPECT_EQ(window->width(), width + 165);
    EXPECT_EQ(child<QWidget>("videoView")->width(), 661);
    list()->selectRow(0);
    EXPECT_EQ(window->width(), width);

    // The notice names its clip by object id; the screen turns the second clip's id into "Clip 2"
    // and the fraction 0.5 into 500 on the bar.
    PublishNotices::post(
        PublishNotices::ClipEncodingProgress{0.5, 10, true, screen->controller().clips()[1]->objectId()});
    RunLoop::runUntilIdle();
    EXPECT_EQ(child<QLabel>("encodProgressTextField")->text(), "Encoding Clip 2...");
    EXPECT_EQ(child<QProgressBar>("encodeProgressIndicator")->value(), 500);

    child<QAbstractButton>("cancelButton")->click();
    // Cancel asks first: the alert is left unanswered here, and only its appearance is checked.
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.message, "Cancel and Start Over");
}

}  // namespace
