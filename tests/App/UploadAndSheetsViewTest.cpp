// The upload screen's and the sheets' widgets on the offscreen platform: what they draw of
// their logic's state, their buttons reaching the logic, window-modal sheets over the
// window, Help leaving its alert up, and an accessible name on every control.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>

#include "App/ShellFakes.h"
#include "Platform/RunLoop.h"
#include "Publish/PublishNotices.h"
#include "Utils/ProjectNotices.h"
#include "Widgets/LoginViewController.h"
#include "Widgets/MainWindow.h"
#include "Widgets/StatsViewController.h"
#include "Widgets/UploadViewController.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// Runs the real widgets over their logic: a test builds a window or view, feeds it notices or
// clicks, calls settle and then reads widgets looked up by object name. Settling takes several
// rounds because handling one event can post another, and it ends with the application's own run
// loop. Fakes take the place of alerts, browser pages and the network, so the effect of a button
// is read from what they recorded. The login and score sheets come from sharedInstance, and their
// dialogs are found as children of the window passed to it.
void settle() {
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    // With no event loop running, processEvents leaves deleteLater requests pending. Sending them
    // here means a widget that is due to go can no longer be found by a later findChild.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    RunLoop::runUntilIdle();
}

class FakeNetwork : public Observable {
public:
    void set(bool v) {
        reachable = v;
        // The field changes before observers are told, so one that reads reachable from its
        // callback gets the new value.
        didChange("isNetworkReachable");
    }
    bool reachable = true;
};

// Every control the coach can reach says what it is.
void expectAccessibleNames(QWidget* root) {
    // The search covers the whole tree and includes hidden widgets, so parts that are not on
    // screen yet are checked too.
    for (auto* w : root->findChildren<QWidget*>()) {
        bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                       qobject_cast<QProgressBar*>(w) || qobject_cast<QLabel*>(w);
        if (control && !qobject_cast<QLabel*>(w)) {
            // The object name goes into the failure message, as the widget has no other name to
            // report when this fails.
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
        }
    }
}

// Looks a widget up by type and object name. A miss is recorded as a failure but still returns
// null, because ASSERT_NE would need a function that returns void.
template <typename T>
T* child(QWidget* root, const char* name) {
    auto* w = root->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// The window's login sheet, shown without handlers of interest.
std::pair<std::shared_ptr<LoginSheet>, LoginViewController*> showLoginSheet(MainWindow& window, FakeUrls& urls) {
    auto sheet = LoginViewController::sharedInstance(&window, &urls);
    sheet->showLoginScreenWithAction([](const std::string&, const std::string&) {}, [] {});
    settle();
    // The caller has to hold on to the shared pointer while it uses the dialog, because the dialog
    // is destroyed with its sheet.
    return {sheet, window.findChild<LoginViewController*>()};
}

}  // namespace

TEST(UploadView, DrawsTheTotalsTheBannerAndTheCompletedState) {
    FakeAlerts alerts;
    FakeUrls urls;
    FakeNetwork network;
    // The seams hold plain pointers and references to the fakes, which are declared before the
    // view and so are destroyed after it.
    UploadScreen::Seams seams;
    seams.alerts = &alerts;
    seams.urls = &urls;
    seams.network = &network;
    seams.networkKey = "isNetworkReachable";
    seams.isNetworkReachable = [&] { return network.reachable; };
    seams.serverAddress = [] { return std::optional<std::string>("www.korvel.example"); };
    UploadViewController view(seams);
    view.show();
    // Showing the widget does not start the screen. The notices posted further down reach it only
    // once it has been made active.
    view.viewActive();
    settle();
    expectAccessibleNames(&view);
    auto* encode = child<QProgressBar>(&view, "encodeProgress");
    auto* upload = child<QProgressBar>(&view, "uploadProgress");
    auto* banner = child<QWidget>(&view, "noInternetBox");
    auto* startOver = child<QAbstractButton>(&view, "startOverButton");
    auto* cancel = child<QAbstractButton>(&view, "cancelButton");
    auto* online = child<QAbstractButton>(&view, "viewOnlineButton");
    EXPECT_FALSE(banner->isVisible());
    EXPECT_FALSE(startOver->isVisible());
    // No clip is online yet, so the button is off and its title carries no number.
    EXPECT_FALSE(online->isEnabled());
    EXPECT_EQ(online->text(), "View these Clips now on www.korvel.example");
    auto* title = child<QLabel>(&view, "titleLabel");
    EXPECT_EQ(title->text(), "Publishing your clips");

    PublishNotices::post(PublishNotices::TotalEncodingProgress{1.0});
    PublishNotices::post(PublishNotices::TotalUploadingProgress{0.5});
    network.set(false);
    settle();
    EXPECT_EQ(encode->value(), encode->maximum());
    // Half is worked out from the bar's own maximum, so the test does not depend on the scale the
    // bar uses.
    EXPECT_EQ(upload->value(), upload->maximum() / 2);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(child<QLabel>(&view, "noInternetText")->text(),
              QString::fromUtf8("We can\u2019t upload your clips to www.korvel.example until you reconnect."));

    network.set(true);
    ProjectNotices::post(ProjectNotices::PublishDidComplete{});
    settle();
    EXPECT_FALSE(banner->isVisible());
    EXPECT_TRUE(startOver->isVisible());
    EXPECT_FALSE(cancel->isVisible());
    // The title at the top says it is done, where a sheet over the screen's middle (the
    // score) cannot hide it.
    EXPECT_EQ(title->text(), "Your clips are published.");
    EXPECT_EQ(title->accessibleName(), "Your clips are published");

    // click() asks only whether a button is enabled, not whether it is visible, so the hidden
    // Cancel still reaches the logic and raises its one question.
    cancel->click();
    EXPECT_EQ(alerts.shown.size(), 1u);
    view.viewInactive();
}

TEST(UploadView, HelpLeavesTheUploadingAlertUpAndOpensThePage) {
    MainWindow window;
    window.show();
    settle();
    std::vector<int> answers;
    int helps = 0;
    // Help and the answer have separate callbacks. The answer is the index into the alert's button
    // list, so OK arrives as 0, and Help never arrives as an answer.
    window.runAlertWithHelp(
        {AlertStyle::Warning, "Sorry, there was a problem uploading your video.", "", {"OK"}}, [&] { ++helps; },
        [&](int b) { answers.push_back(b); });
    settle();
    // The search runs afresh on each call and skips hidden boxes. A QMessageBox closes on any
    // button click, so after Help the earlier box or button pointer must not be relied on.
    auto findButton = [&](const QString& text) -> QAbstractButton* {
        for (auto* box : window.findChildren<QMessageBox*>())
            if (box->isVisible())
                for (auto* b : box->buttons())
                    if (b->text() == text) return b;
        return nullptr;
    };
    ASSERT_NE(findButton("Help"), nullptr);
    findButton("Help")->click();
    // The alert has to come back up before OK can be looked for again, and that happens while
    // events are processed.
    settle();
    EXPECT_EQ(helps, 1);
    EXPECT_TRUE(answers.empty());
    ASSERT_NE(findButton("OK"), nullptr) << "the alert is up again";
    findButton("OK")->click();
    settle();
    EXPECT_EQ(answers, (std::vector<int>{0}));
}

TEST(LoginView, TheSheetIsWindowModalHandsOnTheTypedTextAndEscapeAsks) {
    MainWindow window;
    window.show();
    settle();
    FakeUrls urls;
    auto sheet = LoginViewController::sharedInstance(&window, &urls);
    // The dialog exists as a child of the window as soon as the shared instance is asked for,
    // before anything is shown.
    auto* dialog = window.findChild<LoginViewController*>();
    ASSERT_NE(dialog, nullptr);
    expectAccessibleNames(dialog);

    std::vector<std::pair<std::string, std::string>> attempts;
    // The name is set before the sheet is shown and turns up in the field below, so the coach has
    // only the password to type.
    sheet->setUsername(std::string("coach"));
    sheet->showLoginScreenWithAction([&](const std::string& u, const std::string& p) { attempts.emplace_back(u, p); },
                                     [] {});
    settle();
    EXPECT_TRUE(dialog->isVisible());
    // Window modality blocks the parent window and leaves the application's other windows usable.
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->isWindowVisible());
    auto* usernameField = child<QLineEdit>(dialog, "usernameField");
    auto* passwordField = child<QLineEdit>(dialog, "passwordField");
    EXPECT_EQ(usernameField->text(), "coach");
    EXPECT_EQ(passwordField->echoMode(), QLineEdit::Password);
    passwordField->setText("secret");
    auto* login = child<QAbstractButton>(dialog, "loginButton");
    login->click();
    EXPECT_EQ(attempts, (std::vector<std::pair<std::string, std::string>>{{"coach", "secret"}}));
    // The button goes off after one attempt, so a second click cannot send the same login again
    // while the first is being answered.
    EXPECT_FALSE(login->isEnabled());

    // Escape asks over the sheet; the sheet stays.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent hands the key straight to the dialog and returns when it has been handled, so the
    // test does not depend on which widget has the focus.
    QApplication::sendEvent(dialog, &escape);
    settle();
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_EQ(dialog->findChildren<QMessageBox*>().size(), 1);
    // The button reads as its title: the ampersand is shown, not taken for a shortcut.
    QAbstractButton* startOver = nullptr;
    // The button is matched by its accessible name, which holds a single ampersand. Its text holds
    // two, because Qt draws a doubled ampersand as one and takes a lone one as the mark of a
    // shortcut.
    for (auto* b : dialog->findChild<QMessageBox*>()->buttons())
        if (b->accessibleName() == "Cancel & Start Over") startOver = b;
    ASSERT_NE(startOver, nullptr);
    EXPECT_EQ(startOver->text(), "Cancel && Start Over");
    EXPECT_TRUE(QKeySequence::mnemonic(startOver->text()).isEmpty());

    // The sheet is hidden while the question raised by Escape is still open, so hiding has to work
    // with a message box on top.
    sheet->hideLoginScreen();
    settle();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), LoginSheet::kLoginReturnCode);
    // The typed password is wiped on hiding, so it is not there the next time the sheet is shown.
    EXPECT_TRUE(passwordField->text().isEmpty());
    sheet.reset();
    settle();
    EXPECT_EQ(window.findChild<LoginViewController*>(), nullptr) << "the dialog goes with its sheet";
}

// A login sheet that comes up over another sheet (the import's progress, when the log upload
// asks for a login) stands clear of it, so the coach still sees the progress.
TEST(LoginView, TheSheetStandsClearOfASheetAlreadyUp) {
    MainWindow window;
    // The window is made large enough to leave room for the login sheet beside the 380 by 120
    // progress sheet.
    window.resize(900, 700);
    window.show();
    settle();
    QDialog progress(&window);
    progress.setWindowModality(Qt::WindowModal);
    progress.resize(380, 120);
    progress.open();
    settle();
    FakeUrls urls;
    auto [sheet, dialog] = showLoginSheet(window, urls);
    ASSERT_TRUE(dialog && dialog->isVisible());
    // Both are top-level windows, so their frame rectangles share screen coordinates and can be
    // compared directly, title bars included.
    EXPECT_FALSE(dialog->frameGeometry().intersects(progress.frameGeometry()))
        << "login at " << dialog->frameGeometry().y() << ", progress at " << progress.frameGeometry().y();
    sheet->hideLoginScreen();
    progress.reject();
    settle();
}

TEST(LoginView, TheApplicationsQuitClosesTheSheetWithoutAsking) {
    MainWindow window;
    window.show();
    settle();
    FakeUrls urls;
    auto [sheet, dialog] = showLoginSheet(window, urls);
    ASSERT_TRUE(dialog && dialog->isVisible());
    // close() returns true only when the dialog accepts the close event. This path must not raise
    // the question that Escape does, as a refused close would hold up the quit.
    EXPECT_TRUE(dialog->close());  // as the quit closes every window
    settle();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->findChildren<QMessageBox*>().empty());
}

TEST(StatsView, OneSheetForTheProcessWithItsPartsHidden) {
    MainWindow window;
    window.show();
    settle();
    FakeUrls urls;
    auto sheet = StatsViewController::sharedInstance(&window, &urls);
    EXPECT_EQ(StatsViewController::sharedInstance(&window, &urls), sheet);
    auto* dialog = window.findChild<StatsViewController*>();
    ASSERT_NE(dialog, nullptr);
    expectAccessibleNames(dialog);
    // The first argument is left empty, and for that case the sheet hides statsPart and shows
    // statsAndDataPart.
    sheet->displaySheet(std::nullopt, std::string("g1"), std::string("1"));
    settle();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(child<QWidget>(dialog, "statsPart")->isVisible());
    EXPECT_TRUE(child<QWidget>(dialog, "statsAndDataPart")->isVisible());
    child<QAbstractButton>(dialog, "tagAGameButton")->click();
    // The click opened one page through the fake, so no real browser is started.
    EXPECT_EQ(urls.pages.size(), 1u);
    dialog->reject();  // Escape dismisses
    settle();
    EXPECT_FALSE(dialog->isVisible());
    // Dismissing through reject() still has to end with the sheet's own return code.
    EXPECT_EQ(dialog->result(), ScoreSheet::kReturnCode);
    // The process-wide sheet outlives this window: take it out before the window goes.
    dialog->setParent(nullptr);
}
