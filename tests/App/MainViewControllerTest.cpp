// The import screen's widgets on the offscreen platform: names, tabs, the drop feedback, and
// the progress sheet of a real drop with its cancel.
#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>

#include "App/ShellFakes.h"
#include "Data/Project.h"
#include "Platform/RunLoop.h"
#include "Utils/Notifications.h"
#include "Widgets/MainViewController.h"
#include "Widgets/QZDropBox.h"
#include "support/MediaFixtures.h"
#include "support/StoreFixture.h"

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// Runs the real screen and its real controller, with fakes for the alerts, the volumes and the
// workspace notices. The screen gets pointers to alerts and workspace, which are declared before
// it and so outlive it.
class MainViewControllerTest : public ::testing::Test {
protected:
    StoreFixture store;
    FakeAlerts alerts;
    NotificationCenter workspace;
    MediaTempDir media{"korvel-import-widgets"};
    std::vector<std::string> cancels;
    NotificationObservations watch;
    std::unique_ptr<MainViewController> screen;

    void SetUp() override {
        watch.add(Notice::ProjectDidCancel, [this](const Notification& n) { cancels.push_back(n.name); });
        MainViewController::Seams seams;
        seams.alerts = &alerts;
        seams.supportPageURL = "https://support.example/";
        // Finds no volumes, so discs mounted on the machine running the tests cannot change which
        // tab opens.
        seams.findVolumes = [](bool) { return std::vector<std::string>{}; };
        seams.isValidVolume = [](const std::string&) { return false; };
        seams.workspace = &workspace;
        screen = std::make_unique<MainViewController>(std::move(seams));
        // Nothing hosts the screen here, so the fixture makes this call itself and pairs it with
        // viewInactive() in TearDown.
        screen->viewActive();
        screen->show();
    }
    void TearDown() override {
        auto controller = screen->controller();
        screen->viewInactive();
        // An import may still be working in the background, and the screen and the store must stay
        // until its session is idle. EXPECT rather than ASSERT, so that the rest of the clean-up
        // runs even if the wait fails.
        EXPECT_TRUE(RunLoop::runUntil([&] { return controller->session()->isIdle(); }));
        screen.reset();
        QApplication::processEvents();
        RunLoop::runUntilIdle();
        store.settle();
    }
    template <class T>
    T* child(const char* name) {
        // Matches type and object name together and gives null if either differs, so a renamed
        // widget shows up as a null pointer in the test.
        return screen->findChild<T*>(name);
    }
    // Sends a drag of the paths with the allowed actions to the drop view.
    bool drag(const std::vector<std::string>& paths, Qt::DropActions actions) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
        data.setUrls(urls);
        QWidget* target = child<QWidget>("dropView");
        QDragEnterEvent enter(QPoint(5, 5), actions, &data, Qt::LeftButton, Qt::NoModifier);
        // sendEvent() returns after the handlers have run, so the mime data may live on the stack
        // as long as no handler keeps the pointer.
        QApplication::sendEvent(target, &enter);
        // Qt creates drag and drop events as ignored, so this is true only if a handler accepted
        // the drag.
        return enter.isAccepted();
    }
    // Sends the drop alone; a test that wants the drag before it, as with a real mouse, calls
    // drag() first.
    void drop(const std::vector<std::string>& paths) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
        data.setUrls(urls);
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(child<QWidget>("dropView"), &event);
    }
};

TEST_F(MainViewControllerTest, EveryControlIsNamedAndTheFilesTabOpensWithNothingMounted) {
    for (auto* w : screen->findChildren<QWidget*>()) {
        // qobject_cast gives null for other classes, so the rule covers these five kinds of widget
        // and passes over plain containers. The object name in the message tells which one lacks
        // its name.
        if (qobject_cast<QLabel*>(w) || qobject_cast<QPushButton*>(w) || qobject_cast<QListWidget*>(w) ||
            qobject_cast<QTabWidget*>(w) || qobject_cast<QZDropBox*>(w))
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
    EXPECT_EQ(screen->accessibleName(), "Phase 1: Import");
    EXPECT_EQ(child<QTabWidget>("sourceTabs")->currentIndex(), ImportScreenController::kTabFiles);
    // isHidden() asks about the button's own state, not whether its parents are on screen, which
    // is what matters for a button the tab switches on and off.
    EXPECT_TRUE(child<QPushButton>("nextButton")->isHidden());
    EXPECT_TRUE(child<QPushButton>("chooseFilesButton")->isEnabled());
    // Choosing the DVD tab shows Next, disabled until a DVD is chosen.
    child<QTabWidget>("sourceTabs")->setCurrentIndex(ImportScreenController::kTabDvd);
    screen->sourcesChanged();
    EXPECT_FALSE(child<QPushButton>("nextButton")->isHidden());
    EXPECT_FALSE(child<QPushButton>("nextButton")->isEnabled());
}

// The same file is dragged twice, and only the allowed actions differ. A source that offers Move
// alone is refused and changes nothing on the screen; one that offers Copy as well is accepted.
// Leaving undoes both the grey and the disabled button.
TEST_F(MainViewControllerTest, ACopyableFileDragGreysTheDropBox) {
    const std::string file = media / "game.mov";
    // One byte is no playable movie, yet the second drag is accepted: the answer to a drag does
    // not depend on reading the video.
    MediaWriteFile(file, {1});
    auto* box = child<QZDropBox>("dropBox");
    EXPECT_FALSE(drag({file}, Qt::MoveAction));
    EXPECT_EQ(box->fillColor(), QColor(Qt::transparent));
    EXPECT_TRUE(child<QPushButton>("chooseFilesButton")->isEnabled());

    EXPECT_TRUE(drag({file}, Qt::CopyAction | Qt::MoveAction));
    EXPECT_EQ(box->fillColor(), QColor(200, 200, 200));
    EXPECT_FALSE(child<QPushButton>("chooseFilesButton")->isEnabled());
    QDragLeaveEvent leave;
    QApplication::sendEvent(child<QWidget>("dropView"), &leave);
    EXPECT_EQ(box->fillColor(), QColor(Qt::transparent));
    EXPECT_TRUE(child<QPushButton>("chooseFilesButton")->isEnabled());
}

TEST_F(MainViewControllerTest, ADropOpensTheProgressSheetAndItsCancelEndsTheProject) {
    const std::string file = media / "game.mov";
    // A real movie of 2 seconds at 25 frames, 50 small pictures in all, gives the import something
    // to read. The "file:" prefix makes ffmpeg take the rest as a path, even if it holds a colon.
    ASSERT_TRUE(MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25", "-c:v", "mpeg4", "-f",
                                "mov", "file:" + file}));
    EXPECT_TRUE(drag({file}, Qt::CopyAction));
    drop({file});
    // No leave event follows a drop, so the drop itself has to clear the grey.
    EXPECT_EQ(child<QZDropBox>("dropBox")->fillColor(), QColor(Qt::transparent));
    // The sheet is not opened within the drop event's handling as far as the test relies on it;
    // the wait lets the run loop bring it up.
    ASSERT_TRUE(RunLoop::runUntil([&] { return screen->progressSheet() != nullptr; }));
    QDialog* sheet = screen->progressSheet();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    QPushButton* cancel = nullptr;
    for (auto* b : sheet->findChildren<QPushButton*>())
        if (b->text() == "Cancel") cancel = b;
    ASSERT_TRUE(cancel);
    // click() calls the connected handlers directly, and no loop turn follows. The sheet, the
    // notice and the project must therefore be dealt with inside the click, and the empty alert
    // list shows that no question is asked first.
    cancel->click();
    EXPECT_FALSE(screen->progressSheet());
    EXPECT_EQ(cancels.size(), 1u);
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_FALSE(screen->controller()->project());
}

// The open panel the coach gets from either button, and where it starts.
QFileDialog* openPanelOf(QWidget* screen) {
    // Lets the click's events through so that the panel exists. The last panel found is returned,
    // since one from an earlier click may still be a child of the screen; with none at all the
    // result is null.
    QApplication::processEvents();
    auto panels = screen->findChildren<QFileDialog*>();
    return panels.isEmpty() ? nullptr : panels.back();
}

// The order of the rows matters: "Videos" is created in the second row and stays. The first row so
// starts its panel in the home folder, the second in home/Videos.
TEST_F(MainViewControllerTest, TheButtonsOpenPanelsForFilesOrAFolderOfVideos) {
    struct Case {
        const char* button;
        QFileDialog::FileMode mode;
        bool videosFolderExists;
    };
    const Case cases[] = {
        {"chooseFilesButton", QFileDialog::ExistingFiles, false},
        {"chooseFolderButton", QFileDialog::Directory, true},
    };
    const fs::path home = media / "home";
    fs::create_directories(home);
    const QByteArray savedHome = qgetenv("HOME");
    // Points the home folder into the temporary folder, so the panels' starting place is the
    // test's to decide and not the machine's.
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        if (c.videosFolderExists) fs::create_directories(home / "Videos");
        auto* button = child<QPushButton>(c.button);
        ASSERT_TRUE(button);
        EXPECT_FALSE(button->accessibleName().isEmpty());
        button->click();
        QFileDialog* panel = openPanelOf(screen.get());
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->fileMode(), c.mode);
        EXPECT_EQ(fs::path(panel->directory().absolutePath().toStdString()),
                  c.videosFolderExists ? home / "Videos" : home);
        const QString filter = panel->nameFilters().join(' ');
        // One pattern in small letters and one in capitals, because a filter may be matched by
        // case and cameras write names both ways.
        EXPECT_TRUE(filter.contains("*.mov")) << filter.toStdString();
        EXPECT_TRUE(filter.contains("*.MP4")) << filter.toStdString();
        // Closes this row's panel before the next button is pressed.
        panel->reject();
        QApplication::processEvents();
    }
    qputenv("HOME", savedHome);
}

TEST_F(MainViewControllerTest, AFolderChosenInThePanelImportsItsVideos) {
    const fs::path folder = media / "Saturday";
    fs::create_directories(folder);
    ASSERT_TRUE(MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25", "-c:v", "mpeg4", "-f",
                                "mov", "file:" + (folder / "game.mov").string()}));
    child<QPushButton>("chooseFolderButton")->click();
    QFileDialog* panel = openPanelOf(screen.get());
    ASSERT_TRUE(panel);
    // The coach opens the folder in the panel and chooses it.
    panel->setDirectory(QString::fromStdString(folder.string()));
    // accept() is protected in QFileDialog but public in QDialog, hence the cast. It is virtual,
    // so the file dialog's own version still runs.
    static_cast<QDialog*>(panel)->accept();  // what the panel's Choose button does
    // The project appears some time after the panel closes, so the test waits for it before asking
    // for its source type.
    ASSERT_TRUE(RunLoop::runUntil([&] { return screen->controller()->project() != nullptr; }));
    EXPECT_EQ(screen->controller()->project()->videoSourceType(), VideoSourceFiles);
}

}  // namespace
