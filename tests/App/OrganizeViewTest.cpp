// The organise screen's widget on the offscreen platform, over the real controller and the
// fake service: what the coach reads and presses, and the screen's sheets.
#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/OrganizeHarness.h"
#include "Widgets/OrganizeViewController.h"

using namespace korvel;
using namespace korvel::testing;
using Fault = FakeVideoService::Fault;

namespace {

// Puts the real widget in the place of the harness's fake view. The harness's own open() is not
// used, so its controller member stays null and tests go through screen->controller().
class OrganizeViewTest : public OrganizeHarness {
protected:
    std::unique_ptr<QWidget> window;
    // Owned by window as its Qt parent, so it is valid only until window is reset.
    OrganizeViewController* screen = nullptr;

    void openScreen() {
        client->setAccessToken("token-of-coach");
        // Only the alerts, pages and network are faked here; the other seams are left as a new
        // Seams has them.
        OrganizeController::Seams seams;
        seams.alerts = &alerts;
        seams.urls = &urls;
        seams.network = &network;
        seams.isNetworkReachable = [this] { return network.reachable; };
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        screen = new OrganizeViewController(seams, window.get());
        layout->addWidget(screen);
        window->show();
        screen->setProject(project);
        screen->viewActive();
    }
    void TearDown() override {
        // The screen is made inactive and destroyed while the client and the shared fakes are
        // still installed; the base class then takes those away.
        if (screen) screen->viewInactive();
        window.reset();
        OrganizeHarness::TearDown();
    }
    template <class T>
    T* child(const char* name) {
        // Looks up by object name and type together, and gives null when either does not match.
        return screen->findChild<T*>(QString::fromLatin1(name));
    }
    // Compares the raw button text, in which Qt writes a visible ampersand as two. The first match
    // wins, and null means no such button.
    QPushButton* button(QDialog* dialog, const QString& title) {
        for (auto* b : dialog->findChildren<QPushButton*>())
            if (b->text() == title) return b;
        return nullptr;
    }
};

}  // namespace

TEST_F(OrganizeViewTest, ControlsAreNamedAndFollowTheController) {
    // Replaces the default project of 6 September with one recorded on the 13th, a day that has a
    // game.
    project = makeProject({{localDate(2013, 9, 13, 8), 10}});
    openScreen();
    settle();
    // Covers what a coach can press, pick or type in; labels and plain containers are passed over.
    for (QWidget* w : screen->findChildren<QWidget*>()) {
        if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w) && !qobject_cast<QListWidget*>(w) &&
            !qobject_cast<QLineEdit*>(w))
            continue;
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
    auto* teams = child<QComboBox>("teamCombo");
    ASSERT_EQ(teams->count(), 2);
    EXPECT_EQ(teams->itemText(0), "NHS - Junior Varsity");
    // The chosen team is the second entry, so a combo box merely left on its first row would fail
    // here.
    EXPECT_EQ(teams->currentIndex(), 1);
    auto* categories = child<QListWidget>("categoryTable");
    ASSERT_EQ(categories->count(), 6);
    EXPECT_EQ(categories->item(5)->text(), "Misc");
    // The recording day's game chose Game Footage and its game.
    EXPECT_EQ(categories->currentRow(), 0);
    EXPECT_EQ(child<QListWidget>("gameTable")->currentRow(), 0);
    EXPECT_TRUE(child<QPushButton>("nextButton")->isEnabled());
    EXPECT_TRUE(child<QLineEdit>("playlistNameEdit")->isReadOnly());
    EXPECT_EQ(child<QLineEdit>("playlistNameEdit")->text().toStdString(), *screen->controller().playlistName());

    // The coach picks Clinic: no game, an editable empty name, Next waits for a name.
    categories->setCurrentRow(3);
    settle();
    EXPECT_FALSE(screen->controller().selectedGame());
    EXPECT_FALSE(child<QLineEdit>("playlistNameEdit")->isReadOnly());
    EXPECT_FALSE(child<QPushButton>("nextButton")->isEnabled());
    // setText does not emit textEdited, which Qt keeps for typing, so the signal is sent by hand.
    // Its argument differs from the field's text and carries the name that Next was waiting for.
    child<QLineEdit>("playlistNameEdit")->setText("x");
    emit child<QLineEdit>("playlistNameEdit")->textEdited("Team dinner");
    EXPECT_TRUE(child<QPushButton>("nextButton")->isEnabled());
}

TEST_F(OrganizeViewTest, TheConnectionSheetHasHelpAndGoesWithTheNextSuccess) {
    // Only the first request for the teams fails, so the delayed repeat can succeed.
    service.failNext("GET", "/api/v2/teams", Fault::withStatus(500), 1);
    openScreen();
    settle();
    QDialog* sheet = screen->sheetForTesting(OrganizeSheet::ConnectionError);
    ASSERT_TRUE(sheet);
    // Lets Qt deliver its pending events before the sheet's visibility is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->accessibleName().toStdString(), "Sorry, there was a problem connecting to korvel.example");
    ASSERT_TRUE(button(sheet, "Help"));
    button(sheet, "Help")->click();
    ASSERT_EQ(urls.pages.size(), 1u);
    // Help opens a page but must leave the sheet up.
    EXPECT_TRUE(screen->sheetForTesting(OrganizeSheet::ConnectionError));
    // Ten virtual seconds bring on the repeat; its good answer closes the sheet and fills the
    // teams.
    clock->advanceSeconds(10);
    settle();
    EXPECT_FALSE(screen->sheetForTesting(OrganizeSheet::ConnectionError));
    EXPECT_EQ(child<QComboBox>("teamCombo")->count(), 2);
}

TEST_F(OrganizeViewTest, TheOutOfSpaceSheetsBackButtonEndsIt) {
    // All 100 of the 100 available are used, so the team has no room left.
    service.withState([](FakeVideoService::State& s) { s.usage["t1"] = Dict{{"current", 100}, {"available", 100}}; });
    openScreen();
    settle();
    child<QListWidget>("categoryTable")->setCurrentRow(2);  // Practice
    settle();
    child<QListWidget>("campTable")->setCurrentRow(0);  // the recording day's game is a camp
    ASSERT_TRUE(child<QPushButton>("nextButton")->isEnabled());
    child<QPushButton>("nextButton")->click();
    settle();
    QDialog* sheet = screen->sheetForTesting(OrganizeSheet::OutOfSpace);
    ASSERT_TRUE(sheet);
    // Next stays off while the sheet is up and comes back once Back has ended it.
    EXPECT_FALSE(child<QPushButton>("nextButton")->isEnabled());
    button(sheet, "Manage Storage")->click();
    ASSERT_EQ(urls.pages.size(), 1u);
    EXPECT_EQ(urls.pages[0], "https://korvel.example/manage/storage/t1");
    button(sheet, "Back")->click();
    EXPECT_FALSE(screen->sheetForTesting(OrganizeSheet::OutOfSpace));
    EXPECT_TRUE(child<QPushButton>("nextButton")->isEnabled());
    // None of the three watched notices was sent: the sheet's Back returns to this screen and does
    // not leave it.
    EXPECT_TRUE(posted.empty());
}

TEST_F(OrganizeViewTest, EscapeOnTheNoInternetSheetBringsItBackWhileOffline) {
    // Written directly, without a notice, because the screen does not exist yet and is to find
    // itself offline when it opens.
    network.reachable = false;
    openScreen();
    settle();
    QCoreApplication::processEvents();
    QDialog* sheet = screen->sheetForTesting(OrganizeSheet::NoInternet);
    ASSERT_TRUE(sheet && sheet->isVisible());
    // Its one button reads as its title: the ampersand is shown, not taken for a shortcut.
    QPushButton* startOver = button(sheet, "Cancel && Start Over");
    ASSERT_TRUE(startOver);
    // An accessible name has no shortcut marks, so here the ampersand is single.
    EXPECT_EQ(startOver->accessibleName(), "Cancel & Start Over");
    // Escape on a QDialog ends in reject(), so this stands for the key.
    sheet->reject();
    settle();
    QCoreApplication::processEvents();
    QDialog* again = screen->sheetForTesting(OrganizeSheet::NoInternet);
    ASSERT_TRUE(again);
    // A new dialog, not the old one shown again. The old pointer is only compared and never
    // followed, since that dialog may already be deleted.
    EXPECT_NE(again, sheet);
    EXPECT_TRUE(screen->controller().isNoInternetAlertVisible());
    // No cancel question and no cancel.
    EXPECT_EQ(alerts.waiting(), 0u);
    EXPECT_TRUE(posted.empty());
    // Back online, the sheet goes for good.
    network.set(true);
    settle();
    EXPECT_FALSE(screen->sheetForTesting(OrganizeSheet::NoInternet));
}
