/*
 * Connects the organise screen's widgets to its controller in both directions. Widget signals
 * become controller calls, and the controller answers through stateDidChange and selectRow, which
 * redraw from its current state instead of keeping a copy here. The updating_ flag marks redraws
 * so that list and combo changes made by code are not reported as the coach's choices. Sheets live
 * in one slot per kind; emptying the slot before closing a dialog is what makes each sheet report
 * its end only once.
 */
#include "Widgets/OrganizeViewController.h"

#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include "BuildConfig.h"
#include "Utils/PreferenceController.h"
#include "ui_OrganizeViewController.h"

namespace korvel {

namespace {

QString q(const std::optional<std::string>& s) { return QString::fromStdString(s.value_or("")); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// Joins the name, the opponent and the short date, leaving out what the game lacks: a game without
// opponent or date shows just its name. The day is taken in the local time zone, so a game at
// 23:30 UTC shows the next day's date on a machine one hour ahead of UTC.
QString gameText(const Game& game) {
    QString text = q(game.name());
    if (game.opponent()) text += QStringLiteral(" — ") + q(game.opponent());
    if (game.date()) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(game.date()->time_since_epoch()).count();
        text += QStringLiteral("  ") +
                QLocale::system().toString(QDateTime::fromSecsSinceEpoch(secs).date(), QLocale::ShortFormat);
    }
    return text;
}

// Fills a list with texts, keeping the row the controller reports selected.
void fill(QListWidget* list, const QStringList& texts) {
    QStringList now;
    for (int i = 0; i < list->count(); ++i) now << list->item(i)->text();
    // An unchanged list is left alone, because clearing it would drop the current row and the
    // scroll position on every state change.
    if (now == texts) return;
    list->clear();
    for (const QString& t : texts) {
        auto* item = new QListWidgetItem(t, list);
        item->setData(Qt::AccessibleTextRole, t);
    }
}

}  // namespace

// The order matters: the view and the default seams are filled in before the seams are moved into
// the controller, and the controller exists before any signal is connected or state is read.
OrganizeViewController::OrganizeViewController(OrganizeController::Seams seams, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::OrganizeViewController>()) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("OrganizeViewController"));
    seams.view = this;
    // Defaults apply only where the caller left a seam empty, so a caller can supply its own date
    // format or web host.
    if (!seams.shortDate)
        seams.shortDate = [](const Date& d) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count();
            return QLocale::system()
                .toString(QDateTime::fromSecsSinceEpoch(secs).date(), QLocale::ShortFormat)
                .toStdString();
        };
    if (seams.webHost.empty()) seams.webHost = KORVEL_WEB_HOST;
    controller_ = std::make_unique<OrganizeController>(std::move(seams));

    // The categories are fixed, so they are filled once here and refreshLists leaves them out.
    // This happens before the lists are connected, so filling them reports no selection.
    QStringList categories;
    for (const auto& c : OrganizeController::fixedCategories()) categories << q(c.name());
    fill(ui_->categoryTable, categories);

    auto& c = *controller_;
    // The activated signal comes from the user's choice, even when the same row is picked again,
    // and not from setCurrentIndex.
    connect(ui_->teamCombo, qOverload<int>(&QComboBox::activated), this, [this](int row) {
        if (!updating_) controller_->chooseTeam(row);
    });
    connect(ui_->groupCombo, qOverload<int>(&QComboBox::activated), this, [this](int row) {
        if (!updating_) controller_->chooseGroup(row);
    });
    const std::pair<QListWidget*, OrganizeTable> tables[] = {{ui_->categoryTable, OrganizeTable::Category},
                                                             {ui_->seasonTable, OrganizeTable::Season},
                                                             {ui_->gameTable, OrganizeTable::Game},
                                                             {ui_->campTable, OrganizeTable::Camp}};
    for (auto [list, kind] : tables) {
        // Unlike activated, currentRowChanged also fires when code clears or refills a list, so
        // without the flag a redraw would reach the controller as a new selection.
        connect(list, &QListWidget::currentRowChanged, this, [this, kind = kind](int row) {
            if (!updating_) controller_->tableSelectionDidChange(kind, row);
        });
    }
    // textEdited fires for typing but not for setText, so the redraw in stateDidChange does not
    // feed back into the controller. A cleared field is passed on as no name, not as an empty one.
    connect(ui_->playlistNameEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
        controller_->setPlaylistName(text.isEmpty() ? std::nullopt : std::optional(text.toStdString()));
    });
    // These handlers refer to the controller object itself, not to the local name, so they stay
    // valid after the constructor returns, for as long as controller_ keeps that object.
    connect(ui_->nextButton, &QPushButton::clicked, this, [&c] { c.goNext(); });
    connect(ui_->backButton, &QPushButton::clicked, this, [&c] { c.goBackToReview(); });
    connect(ui_->cancelButton, &QPushButton::clicked, this, [&c] { c.cancel(); });
    connect(ui_->switchUserButton, &QPushButton::clicked, this, [&c] { c.switchUser(); });
    connect(ui_->manageScheduleButton, &QPushButton::clicked, this, [&c] { c.goToManageSchedule(); });
    connect(ui_->eventsButton, &QPushButton::clicked, this, [&c] { c.goToUpload(); });
    // Draws the initial state, since no change has been announced yet.
    stateDidChange();
}

OrganizeViewController::~OrganizeViewController() {
    // The controller goes first: its late callbacks then find nothing to call.
    controller_.reset();
    // Sheets are parented to the top-level window, not to this screen, so deleting the screen
    // would leave them behind.
    for (auto& s : sheets_)
        if (s) s->deleteLater();
}

// The deleter posts the deletion to the event loop instead of deleting at once, so a screen
// released from within one of its own button handlers survives until that handler has returned.
// The cast is needed because the pointer is held as a ProjectReceiver, which is not itself a
// widget.
ScreenPtr OrganizeViewController::make(OrganizeController::Seams seams) {
    auto* page = new OrganizeViewController(std::move(seams));
    return ScreenPtr(page, [](ProjectReceiver* receiver) {
        if (auto* widget = dynamic_cast<QWidget*>(receiver)) widget->deleteLater();
    });
}

QListWidget* OrganizeViewController::table(OrganizeTable t) const {
    switch (t) {
    case OrganizeTable::Category: return ui_->categoryTable;
    case OrganizeTable::Season: return ui_->seasonTable;
    case OrganizeTable::Game: return ui_->gameTable;
    case OrganizeTable::Camp: return ui_->campTable;
    }
    return nullptr;
}

// Rebuilds the combos and lists from the controller. Callers set updating_ around it, because
// clearing and refilling emits row changes. Only the combos get their row back here; the rows of
// the lists are set by selectRow.
void OrganizeViewController::refreshLists() {
    const auto& c = *controller_;
    QStringList teams, groups, seasons, games, camps;
    for (const auto& t : c.shownTeams()) teams << q(t->description());
    for (const auto& g : c.groups()) groups << q(g.name());
    for (const auto& s : c.shownSeasons()) seasons << q(s.name());
    for (const auto& g : c.shownGames()) games << gameText(g);
    for (const auto& camp : c.shownCamps()) camps << q(camp.name());

    QStringList nowTeams, nowGroups;
    for (int i = 0; i < ui_->teamCombo->count(); ++i) nowTeams << ui_->teamCombo->itemText(i);
    for (int i = 0; i < ui_->groupCombo->count(); ++i) nowGroups << ui_->groupCombo->itemText(i);
    // Refilling only on a real difference keeps a combo intact while the coach has it open and
    // nothing has changed.
    if (nowTeams != teams) {
        ui_->teamCombo->clear();
        ui_->teamCombo->addItems(teams);
    }
    if (nowGroups != groups) {
        ui_->groupCombo->clear();
        ui_->groupCombo->addItems(groups);
    }
    ui_->teamCombo->setCurrentIndex(c.selectedTeamRow());
    ui_->groupCombo->setCurrentIndex(c.selectedGroupRow());
    fill(ui_->seasonTable, seasons);
    fill(ui_->gameTable, games);
    fill(ui_->campTable, camps);
}

// Redraws everything but the list selections from the controller's current state, so it can be
// called after any change and as often as needed.
void OrganizeViewController::stateDidChange() {
    const auto& c = *controller_;
    updating_ = true;
    refreshLists();
    updating_ = false;

    QString user = c.username() ? tr("Logged in as %1").arg(q(c.username())) : QString();
    ui_->userLabel->setText(user);
    ui_->userLabel->setAccessibleName(user.isEmpty() ? tr("Logged in user") : user);
    // Any one of the pending requests is enough to show the indicator. The controls below are
    // locked more narrowly: the team combo stays usable while groups or the schedule load, so the
    // coach can switch teams without waiting.
    const bool busy =
        c.loggingIn() || c.loadingTeams() || c.loadingGroups() || c.loadingSchedule() || c.gettingCategory();
    ui_->busyIndicator->setVisible(busy);
    ui_->nextButton->setEnabled(c.canGoNext() && !c.gettingCategory());
    ui_->teamCombo->setEnabled(!c.loggingIn() && !c.gettingCategory());
    ui_->groupCombo->setEnabled(!c.loadingGroups() && !c.gettingCategory());
    const QString name = c.playlistName() ? q(c.playlistName()) : QString();
    // Setting the text moves the cursor to the end, so a name that already matches is not written
    // again; otherwise typing in the middle of a name would throw the cursor to its end.
    if (ui_->playlistNameEdit->text() != name) ui_->playlistNameEdit->setText(name);
    ui_->playlistNameEdit->setReadOnly(!c.isPlaylistEditable());
    ui_->manageScheduleButton->setEnabled(c.selectedTeam() != nullptr);
    ui_->eventsButton->setEnabled(c.selectedTeam() != nullptr);
    // Exchange-only teams have one current season and no camps; non-camp games no camp table.
    ui_->seasonColumnLabel->setVisible(!c.usesExchangeOnlyLayout());
    ui_->seasonTable->setVisible(!c.usesExchangeOnlyLayout());
    ui_->campColumnLabel->setVisible(c.isCampGameSelected());
    ui_->campTable->setVisible(c.isCampGameSelected());
    // The controller decides the height and zero means no warning. Fractions are cut off, so 42.7
    // allows 42 pixels.
    ui_->basketballWarning->setMaximumHeight(int(c.basketballWarningHeight()));
    ui_->basketballWarning->setVisible(c.basketballWarningHeight() > 0);
}

// Shows a selection made by the controller without reporting it back. The lists are refreshed
// first, because the wanted row may belong to entries not yet displayed. A negative row clears the
// selection, and a row past the end scrolls nowhere.
void OrganizeViewController::selectRow(OrganizeTable t, int row, bool giveFocus) {
    QListWidget* list = table(t);
    if (!list) return;
    updating_ = true;
    refreshLists();
    {
        // Blocks this list's signals during the change, in addition to the flag that the row
        // handler checks.
        QSignalBlocker block(list);
        list->setCurrentRow(row);
        if (row < 0) list->clearSelection();
    }
    updating_ = false;
    if (row >= 0 && list->item(row)) list->scrollToItem(list->item(row));
    if (giveFocus) list->setFocus();
}

// Builds the dialog for one kind of sheet without showing it; beginSheet stores and opens it. The
// dialog deletes itself once closed, and its slot is a QPointer, so the slot turns null by itself
// if the dialog is destroyed another way.
QDialog* OrganizeViewController::makeSheet(OrganizeSheet sheet) {
    auto* dialog = new QDialog(window());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(dialog);
    auto* texts = new QVBoxLayout;
    auto* message = new QLabel(dialog);
    auto* informative = new QLabel(dialog);
    message->setWordWrap(true);
    informative->setWordWrap(true);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    texts->addWidget(message);
    texts->addWidget(informative);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    layout->addLayout(row);
    // The box's own accepted and rejected signals are not connected, so the roles only affect how
    // buttons are placed. A button closes the sheet only if its action does.
    auto* buttons = new QDialogButtonBox(dialog);
    layout->addWidget(buttons);

    auto add = [&](const QString& title, QDialogButtonBox::ButtonRole role, std::function<void()> action) {
        // The title's ampersand is shown as written, not taken for a shortcut.
        QPushButton* b = buttons->addButton(QString(title).replace('&', QStringLiteral("&&")), role);
        b->setAccessibleName(title);
        connect(b, &QPushButton::clicked, dialog, [action = std::move(action)] { action(); });
        return b;
    };
    // The coach's button ends the sheet with its code, once.
    auto ends = [this, dialog, sheet](int code) {
        return [this, dialog, sheet, code] {
            if (sheets_[int(sheet)] != dialog) return;
            // The slot is emptied before the close because closing a visible dialog emits
            // rejected. For Back, the rejected handler then finds the slot no longer holds this
            // dialog and returns, and sheetDidEnd runs once, with code 0.
            sheets_[int(sheet)] = nullptr;
            dialog->close();
            controller_->sheetDidEnd(sheet, code);
        };
    };

    AlertSpec spec;
    switch (sheet) {
    case OrganizeSheet::ConnectionError: {
        // The alert names the server address from the preferences, or an empty one if none is set,
        // while the support page is built from the configured web host.
        const std::string host = PreferenceController::serverAddress().value_or("");
        spec = OrganizeController::connectionAlert(host, OrganizeController::supportPage(KORVEL_WEB_HOST));
        // Help leaves the sheet open, so the coach can read the page and still answer afterwards.
        add(tr("Help"), QDialogButtonBox::HelpRole, [this] { controller_->alertShowHelp(); });
        add(q(spec.buttons[0]), QDialogButtonBox::AcceptRole, ends(OrganizeSheetCode::FirstButton));
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48));
        break;
    }
    case OrganizeSheet::NoInternet:
        spec = OrganizeController::noInternetAlert();
        add(q(spec.buttons[0]), QDialogButtonBox::AcceptRole, ends(OrganizeSheetCode::FirstButton));
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(48));
        break;
    case OrganizeSheet::OutOfSpace: {
        spec.message = "Your team is out of storage space";
        spec.informativeText = "Free some space on the web site. We check again every few seconds and go on as "
                               "soon as there is room for this video.";
        // The sheet stays up while the coach manages storage; it goes away through Back, a
        // dismissal or endSheet.
        add(tr("Manage Storage"), QDialogButtonBox::ActionRole, [this] { controller_->manageVideo(); });
        add(tr("Back"), QDialogButtonBox::RejectRole, ends(0));
        auto* spinner = new QProgressBar(dialog);
        // setStorageSpinnerRunning finds the bar by this object name, so the two strings must stay
        // the same.
        spinner->setObjectName(QStringLiteral("storageCheckSpinner"));
        spinner->setAccessibleName(tr("Checking storage"));
        // An empty range makes Qt draw a busy animation instead of a percentage.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        texts->addWidget(spinner);
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48));
        break;
    }
    case OrganizeSheet::WillGoOver:
        spec.message = "This video will take your team over its storage limit";
        spec.informativeText = "You can free some space on the web site first, or upload anyway.";
        add(tr("Manage Storage"), QDialogButtonBox::ActionRole, [this] { controller_->manageVideo(); });
        add(tr("Back"), QDialogButtonBox::RejectRole, ends(0));
        // Unlike Back, this button does not close the sheet or report an end itself; it hands over
        // to the controller. The slot check ignores a click on a dialog that is no longer the
        // current one.
        add(tr("Upload Anyway"), QDialogButtonBox::AcceptRole, [this, dialog] {
            if (sheets_[int(OrganizeSheet::WillGoOver)] == dialog) controller_->manageContinue();
        });
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48));
        break;
    }
    message->setText(q(spec.message));
    message->setAccessibleName(q(spec.message));
    informative->setText(q(spec.informativeText));
    informative->setAccessibleName(q(spec.informativeText));
    dialog->setAccessibleName(q(spec.message));
    dialog->setWindowTitle(QStringLiteral(KORVEL_APP_NAME));
    // Escape, the window manager's close or the application's quit dismiss the sheet without
    // an answer (code 0): nothing is cancelled or completed that way.
    connect(dialog, &QDialog::rejected, this, [this, dialog, sheet] {
        if (sheets_[int(sheet)] != dialog) return;
        sheets_[int(sheet)] = nullptr;
        controller_->sheetDidEnd(sheet, 0);
    });
    return dialog;
}

// A second request for a kind whose slot is taken is ignored, so there is at most one sheet of
// each kind. The slot is filled at once, before the dialog is visible, so endSheet can already
// cancel it.
void OrganizeViewController::beginSheet(OrganizeSheet sheet) {
    if (sheets_[int(sheet)]) return;
    QDialog* dialog = makeSheet(sheet);
    sheets_[int(sheet)] = dialog;
    // Opened from the event loop: a sheet asked for while the window is still being set up
    // (the no-internet sheet at the first screen) waits until the window is on screen.
    QPointer<QDialog> later(dialog);
    QMetaObject::invokeMethod(
        this,
        [this, later, sheet] {
            // If the sheet was ended or replaced before this call runs, the slot no longer matches
            // and the dialog is not opened.
            if (later && sheets_[int(sheet)] == later) later->open();
        },
        Qt::QueuedConnection);
}

// Ends a sheet from the controller's side. The slot is emptied before closing, as with the
// buttons, so the given code is reported and the rejected handler adds no second end with code 0.
// Without a sheet of that kind nothing is reported.
void OrganizeViewController::endSheet(OrganizeSheet sheet, int returnCode) {
    QDialog* dialog = sheets_[int(sheet)];
    if (!dialog) return;
    sheets_[int(sheet)] = nullptr;
    dialog->close();
    controller_->sheetDidEnd(sheet, returnCode);
}

// Does nothing when the out-of-space sheet is not there, so the controller may call it at any
// point in its storage checks.
void OrganizeViewController::setStorageSpinnerRunning(bool running) {
    if (QDialog* d = sheets_[int(OrganizeSheet::OutOfSpace)])
        if (auto* spinner = d->findChild<QProgressBar*>(QStringLiteral("storageCheckSpinner")))
            spinner->setVisible(running);
}

// Returns the dialog from the moment beginSheet stores it, which is before the event loop has
// opened it, and null once the sheet has ended.
QDialog* OrganizeViewController::sheetForTesting(OrganizeSheet sheet) const { return sheets_[int(sheet)]; }

}  // namespace korvel
