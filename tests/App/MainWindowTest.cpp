// The Qt window on the offscreen platform: screens fitted with the top edge kept, alerts as
// window-modal dialogs answered through their buttons, the badge in the title, the status
// line, and the close that asks the application instead of closing.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "Platform/DockBadge.h"
#include "Widgets/AppPlatform.h"
#include "Widgets/MainWindow.h"
#include "Widgets/PhasePlaceholderViewController.h"
#include "Widgets/TrelmApplication.h"

using namespace korvel;

namespace {

// Runs a fixed twenty passes of the event loop, because handling one event can post others, such
// as a layout request after a resize. It waits for no condition, so work that needs real time to
// pass may still be pending afterwards.
void settle() {
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

// The window is declared before the screens, so the screens are destroyed first. A QObject child
// that goes before its parent takes itself off the parent's list; the other order would let the
// window delete a widget that its smart pointer still holds.
TEST(MainWindow, ANewScreenSetsTheWindowSizeAndKeepsTheTopEdge) {
    MainWindow window;
    window.show();
    settle();
    auto first = PhasePlaceholderViewController::make("MainViewController", 1, "Import");
    auto* firstWidget = dynamic_cast<QWidget*>(first.get());
    firstWidget->resize(700, 500);
    window.attachScreen(*first);
    settle();
    // Read only after the first screen has settled, so the later comparison is about the swap
    // alone. The content grows from 500 to 640 high, so a window that kept its bottom edge would
    // move its top by 140.
    int top = window.geometry().top();
    QSize content = window.mainView()->size();
    EXPECT_EQ(content, QSize(700, 500));

    auto second = PhasePlaceholderViewController::make("ReviewViewController", 2, "Review");
    dynamic_cast<QWidget*>(second.get())->resize(600, 640);
    window.detachScreen(*first);
    window.attachScreen(*second);
    settle();
    EXPECT_EQ(window.mainView()->size(), QSize(600, 640)) << "narrower and taller";
    EXPECT_EQ(window.geometry().top(), top);
    EXPECT_EQ(firstWidget->parent(), nullptr) << "the old screen is out of the window";
}

TEST(MainWindow, AlertsAreWindowModalAndAnswerWithTheButtonIndex) {
    MainWindow window;
    window.show();
    settle();
    EXPECT_FALSE(window.isShowingSheetOrAlert());
    // Collects each answer instead of keeping the last one, so a callback that ran twice would
    // show up as two entries.
    std::vector<int> answers;
    window.runAlert({AlertStyle::Critical,
                     "Cancel and Quit",
                     "If you quit now, you will have to start over from the beginning.",
                     {"Cancel & Quit", "Continue"}},
                    [&](int button) { answers.push_back(button); });
    settle();
    auto boxes = window.findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    QMessageBox* box = boxes[0];
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(window.isShowingSheetOrAlert()) << "the publish watchdog must not restart under it";
    EXPECT_EQ(box->text(), "Cancel and Quit");
    QAbstractButton* cont = nullptr;
    // The button is looked up by its text because QMessageBox arranges its buttons by the
    // platform's layout, not by the order they were given in. The answer is still the index in the
    // alert's own list: "Cancel & Quit" is 0, "Continue" is 1.
    for (auto* b : box->buttons())
        if (b->text() == "Continue") cont = b;
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(cont->accessibleName(), "Continue");
    cont->click();
    settle();
    EXPECT_EQ(answers, std::vector<int>{1});
    EXPECT_FALSE(window.isShowingSheetOrAlert());
}

// Both texts hold tags because a label left on Qt's automatic format would take them for rich text
// and render them.
TEST(MainWindow, AlertTextsAreShownAsPlainTextNeverAsMarkup) {
    MainWindow window;
    window.show();
    settle();
    const std::string message = "Sorry, <b>Team</b> <a href=\"https://example.invalid/\">here</a>";
    const std::string informative = "<img src=\"file:///etc/passwd\"> <i>now</i>";
    window.runAlert({AlertStyle::Critical, message, informative, {"Ok"}}, [](int) {});
    settle();
    auto boxes = window.findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    int shown = 0;
    // A message box has labels of its own besides these two, so the loop picks them by their exact
    // text. The count afterwards matters: if the texts had been altered, no label would match and
    // the format check would never run.
    for (auto* label : boxes[0]->findChildren<QLabel*>()) {
        if (label->text() != QString::fromStdString(message) && label->text() != QString::fromStdString(informative))
            continue;
        ++shown;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_EQ(shown, 2) << "the message and the informative text, each as given";
    boxes[0]->buttons().front()->click();
    settle();
}

TEST(MainWindow, TheBadgeIsASuffixOfTheTitle) {
    MainWindow window;
    // The window exists before the label is set, so this covers a title that follows a change. The
    // badge is shared by the whole process; clearing it below also keeps the label out of later
    // tests.
    DockBadge::shared().setLabel("42%");
    settle();
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Korvel Velmoor \u2014 42%"));
    DockBadge::shared().setLabel(std::nullopt);
    settle();
    EXPECT_EQ(window.windowTitle(), "Korvel Velmoor");
}

TEST(MainWindow, TheStatusLineReadsAsItsTextAndHidesWhenCleared) {
    MainWindow window;
    // Qt reports a child of a hidden window as not visible, so without this call the later check
    // for a visible status line could not pass.
    window.show();
    settle();
    ASSERT_TRUE(window.statusLabel());
    EXPECT_FALSE(window.statusLabel()->isVisible());
    window.setStatusText(std::string("Finishing <b>now</b>"));
    settle();
    EXPECT_TRUE(window.statusLabel()->isVisible());
    EXPECT_EQ(window.statusLabel()->text(), "Finishing <b>now</b>");
    EXPECT_EQ(window.statusLabel()->accessibleName(), "Finishing <b>now</b>");
    EXPECT_EQ(window.statusLabel()->textFormat(), Qt::PlainText);
    window.setStatusText(std::nullopt);
    settle();
    EXPECT_FALSE(window.statusLabel()->isVisible());
}

TEST(MainWindow, ClosingAsksTheApplicationAndClosesOnlyOnceTheQuitIsDecided) {
    MainWindow window;
    int asked = 0;
    bool decided = false;
    // The actions are matched by position: the first is run when a close is requested, the last
    // tells whether the quit has been decided. The three between stay empty here.
    window.setActions({[&] { ++asked; }, {}, {}, {}, [&] { return decided; }});
    QCloseEvent first;
    QApplication::sendEvent(&window, &first);
    // A QCloseEvent starts out accepted, so a false here means the window itself turned the close
    // down.
    EXPECT_FALSE(first.isAccepted());
    EXPECT_EQ(asked, 1);
    decided = true;
    QCloseEvent second;
    QApplication::sendEvent(&window, &second);
    EXPECT_TRUE(second.isAccepted());
    EXPECT_EQ(asked, 1);
}

TEST(WebPages, PagesAreHttpsWithEncodedSegmentsAndOnlyWebLinksOpen) {
    EXPECT_EQ(TrelmApplication::helpPageURL(), "https://www.korvel.example/support/classic");
    // Each segment is encoded by itself: the slashes inside the second one become %2F and its
    // space %20, so three segments stay three and the dots cannot climb a level.
    EXPECT_EQ(webPageURL("www.korvel.example", {"teams", "12/../34 5", "schedule"}),
              "https://www.korvel.example/teams/12%2F..%2F34%205/schedule");
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {{"https://www.korvel.example/library/7", true},
                 {"http://www.korvel.example/x", true},
                 {"file:///etc/passwd", false},
                 {"javascript:alert(1)", false},
                 {"ftp://host/file", false},
                 {"https:///nohost", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(DesktopUrlOpener::isOpenableWebLink(c.url), c.opens) << c.url;
    EXPECT_FALSE(DesktopUrlOpener().openWebPage("file:///etc/passwd"));
}

}  // namespace
