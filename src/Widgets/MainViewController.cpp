/*
 * Draws the import screen and passes the coach's actions to its controller, which holds the
 * selection and decides what is allowed. State comes back by rebuilding: the lists are cleared and
 * filled again from the controller when the sources change or one of them announces progress. A
 * flag marks selections made by the code, so that a rebuild is not reported as a choice of the
 * coach. The progress sheet, the quality question and the file panel open without blocking, and
 * their results arrive through signals.
 */
#include "Widgets/MainViewController.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "Shell/MainWindowController.h"
#include "Utils/PreferenceController.h"
#include "Widgets/AlertBox.h"
#include "Widgets/QZDropBox.h"
#include "ui_MainViewController.h"

namespace korvel {

namespace {

// Where the open panel starts: the coach's videos folder, or home when it does not exist.
QString videosFolder() {
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (!videos.isEmpty() && QFileInfo(videos).isDir()) return videos;
    return QDir::homePath();
}

// The bar counts in thousandths: byte counts do not fit its integer range.
constexpr int kBarSteps = 1000;

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

MainViewController::MainViewController(Seams seams, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::MainViewController>()) {
    ui_->setupUi(this);
    setObjectName(ScreenClass::Import);
    // Has to be set before the seams are moved into the controller, which learns of its view
    // through them.
    seams.view = this;
    controller_ = ImportScreenController::create(std::move(seams));
    ui_->dropView->setDelegate(this);

    // Qt sends these change signals for changes made by code too. Without the test of refreshing_,
    // clearing or filling a list would overwrite the controller's selection.
    connect(ui_->sourceTabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (!refreshing_) controller_->setSelectedTabIndex(index);
    });
    connect(ui_->dvdsTable, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!refreshing_) controller_->dvdsTableSelectionDidChange(row);
    });
    connect(ui_->drivesTable, &QListWidget::currentRowChanged, this, [this](int row) {
        if (refreshing_) return;
        controller_->drivesTableSelectionDidChange(row);
        // The groups belong to the selected drive, so they are rebuilt only after the controller
        // has been told of the new row.
        refreshGroups();
    });
    connect(ui_->recordingGroupsTable, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!refreshing_) controller_->recordingGroupsTableSelectionDidChange(row);
    });
    connect(ui_->nextButton, &QPushButton::clicked, this, [this] { controller_->goNext(); });
    connect(ui_->chooseFilesButton, &QPushButton::clicked, this, [this] { controller_->chooseFile(); });
    connect(ui_->chooseFolderButton, &QPushButton::clicked, this, [this] { controller_->chooseFolder(); });
}

MainViewController::~MainViewController() {
    // The observers hold a plain pointer to this screen, so they are removed before anything else
    // is taken down.
    removeSourceObservations();
    controller_->viewInactive();
    controller_->detachView();
    if (progressSheet_) progressSheet_->deleteLater();
}

ScreenPtr MainViewController::make(Seams seams) {
    auto* page = new MainViewController(std::move(seams));
    return ScreenPtr(page, [](ProjectReceiver* receiver) {
        // The cast goes across from the receiver interface to the widget base, and deletion is
        // left to the event loop, so a handler of the page that is still running can return first.
        if (auto* widget = dynamic_cast<QWidget*>(receiver)) widget->deleteLater();
    });
}

std::string MainViewController::screenClassName() const { return ScreenClass::Import; }

void MainViewController::viewActive() {
    // The controller goes first, as the refresh below shows the state it holds.
    controller_->viewActive();
    sourcesChanged();
}

void MainViewController::viewInactive() {
    controller_->viewInactive();
    removeSourceObservations();
}

// ---- Lists ----

void MainViewController::sourcesChanged() {
    // The flag is a plain bool, not a count. It covers just the tab change here, because
    // refreshLists raises and clears it for itself.
    refreshing_ = true;
    ui_->sourceTabs->setCurrentIndex(controller_->selectedTabIndex());
    refreshing_ = false;
    refreshLists();
    ui_->nextButton->setEnabled(controller_->canGoNext());
    ui_->nextButton->setVisible(!controller_->nextHidden());
    ui_->chooseFilesButton->setEnabled(controller_->canSelectFiles());
    ui_->chooseFolderButton->setEnabled(controller_->canSelectFiles());
    observeSources();
}

void MainViewController::refreshLists() {
    refreshing_ = true;
    ui_->dvdsTable->clear();
    // Clearing the list loses its selection, so the row is found again by comparing each entry
    // with the controller's selected one. If the third DVD is selected, dvdRow becomes 2; if none
    // is, it stays -1, which leaves no current row.
    int dvdRow = -1;
    const auto& dvds = controller_->dvds();
    for (size_t i = 0; i < dvds.size(); ++i) {
        QString line = text(dvds[i]->name());
        if (dvds[i]->isParsing())
            line += tr(" (reading…)");
        else if (auto duration = dvds[i]->duration())
            line += " — " + text(*duration);
        // Constructing the item with the list as parent appends it and gives the list ownership.
        auto* item = new QListWidgetItem(line, ui_->dvdsTable);
        item->setData(Qt::AccessibleTextRole, line);
        if (dvds[i] == controller_->selectedDvd()) dvdRow = int(i);
    }
    ui_->dvdsTable->setCurrentRow(dvdRow);

    ui_->drivesTable->clear();
    int driveRow = -1;
    const auto& drives = controller_->drives();
    for (size_t i = 0; i < drives.size(); ++i) {
        QString line = text(drives[i]->name());
        if (drives[i]->searching()) line += tr(" (searching…)");
        auto* item = new QListWidgetItem(line, ui_->drivesTable);
        item->setData(Qt::AccessibleTextRole, line);
        if (drives[i] == controller_->selectedDrive()) driveRow = int(i);
    }
    ui_->drivesTable->setCurrentRow(driveRow);
    refreshing_ = false;
    refreshGroups();
}

void MainViewController::refreshGroups() {
    refreshing_ = true;
    ui_->recordingGroupsTable->clear();
    int groupRow = -1;
    // With no drive selected the table stays empty and the row -1.
    if (auto drive = controller_->selectedDrive()) {
        auto groups = drive->recordingGroups();
        for (size_t i = 0; i < groups.size(); ++i) {
            const auto& date = groups[i]->date();
            QString day = date ? QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(*date))
                                     .date()
                                     .toString(QLocale().dateFormat(QLocale::LongFormat))
                               : tr("No date");
            // tr fills %n from the count, then arg puts in both texts in a single pass, so a "%2"
            // inside the first text would not be replaced. Untranslated, three videos read "(3
            // video(s))".
            QString line = tr("%1 — %2 (%n video(s))", nullptr, int(groups[i]->videos().size()))
                               .arg(day, text(groups[i]->duration()));
            auto* item = new QListWidgetItem(line, ui_->recordingGroupsTable);
            item->setData(Qt::AccessibleTextRole, line);
            if (groups[i] == controller_->selectedRecordingGroup()) groupRow = int(i);
        }
    }
    ui_->recordingGroupsTable->setCurrentRow(groupRow);
    refreshing_ = false;
    // Set here as well as in sourcesChanged, because a progress notice or a new drive row reaches
    // this method without going through that one.
    ui_->nextButton->setEnabled(controller_->canGoNext());
}

// Every DVD and drive shown announces its progress (parsing, searching, the days found) on
// its own thread: the refresh runs on the GUI thread, and not at all once the screen is gone.
void MainViewController::observeSources() {
    std::vector<std::shared_ptr<Observable>> shown;
    for (const auto& d : controller_->dvds()) shown.push_back(d);
    for (const auto& d : controller_->drives()) shown.push_back(d);
    for (const auto& source : shown) {
        // Sources are known by address, so calling this again adds observers only for new ones.
        // The entry also holds a shared pointer, which keeps the address from being reused by
        // another source while it is listed.
        if (observed_.count(source.get())) continue;
        std::vector<Observable::Token> tokens;
        for (const char* key : {"isParsing", "duration", "searching", "recordingGroups", "type"}) {
            // The name of the changed key is ignored: any of the five leads to a full rebuild from
            // current values.
            tokens.push_back(source->addObserver(key, [this](const std::string&) {
                QMetaObject::invokeMethod(
                    this, [this] { refreshLists(); }, Qt::QueuedConnection);
            }));
        }
        observed_[source.get()] = {source, std::move(tokens)};
    }
}

void MainViewController::removeSourceObservations() {
    // Tokens are handed back while the entries still hold their sources; clearing the map may
    // release the last reference to one.
    for (auto& [key, entry] : observed_)
        for (auto token : entry.second) entry.first->removeObserver(token);
    observed_.clear();
}

void MainViewController::selectDvdRow(size_t row) {
    // Rebuilding first makes sure the row exists. It also leaves refreshing_ false, so the flag
    // must be raised after it, or the selection below would be reported to the controller.
    refreshLists();
    refreshing_ = true;
    ui_->dvdsTable->setCurrentRow(int(row));
    refreshing_ = false;
}

void MainViewController::selectDriveRow(size_t row) {
    // This fills the groups from the controller's selected drive, not from the row passed in, so
    // the controller's selection has to be set beforehand for the two tables to agree.
    refreshLists();
    refreshing_ = true;
    ui_->drivesTable->setCurrentRow(int(row));
    refreshing_ = false;
}

void MainViewController::setDropHighlighted(bool highlighted) {
    ui_->dropBox->setFillColor(highlighted ? QColor(200, 200, 200) : QColor(Qt::transparent));
}

// ---- Sheets ----

void MainViewController::openProgressSheet() {
    // A second request while a sheet is up keeps that sheet and its progress.
    if (progressSheet_) return;
    auto* sheet = new QDialog(this);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(tr("Preparing your video"));
    sheet->setAccessibleName(tr("Preparing your video"));
    auto* layout = new QVBoxLayout(sheet);
    auto* label = new QLabel(tr("Preparing your video…"), sheet);
    label->setAccessibleName(label->text());
    auto* bar = new QProgressBar(sheet);
    bar->setAccessibleName(tr("Import progress"));
    bar->setMinimumWidth(360);
    auto* cancel = new QPushButton(tr("Cancel"), sheet);
    cancel->setAccessibleName(tr("Cancel"));
    layout->addWidget(label);
    layout->addWidget(bar);
    layout->addWidget(cancel, 0, Qt::AlignRight);
    // The button only asks the controller to cancel; it does not close the sheet itself.
    connect(cancel, &QPushButton::clicked, this, [this] { controller_->cancelPrep(); });
    // Escape or the window's close button cancel as the button does.
    connect(sheet, &QDialog::rejected, this, [this] {
        // closeProgressSheet ends the sheet through reject as well. The flag tells the two apart,
        // so closing after a finished import does not cancel it.
        if (!closingSheet_) controller_->cancelPrep();
    });
    progressSheet_ = sheet;
    progressBar_ = bar;
    // Clears what an earlier import left, so the new sheet starts indeterminate.
    maximum_ = 0;
    value_ = 0;
    showBar();
    sheet->open();
    standClearOfOtherSheets(sheet);
}

void MainViewController::showBar() {
    // Progress may be reported while no sheet is open; the numbers are kept, but there is nothing
    // to draw.
    if (!progressBar_) return;
    if (maximum_ <= 0) {
        progressBar_->setRange(0, 0);  // indeterminate until the total is known
        return;
    }
    progressBar_->setRange(0, kBarSteps);
    // A value of 1.5e9 out of 6e9 gives 0.25 and so step 250. Clamping holds a value beyond the
    // maximum at 1000, and the test above rules out a division by zero.
    progressBar_->setValue(int(std::clamp(value_ / maximum_, 0.0, 1.0) * kBarSteps));
}

void MainViewController::setProgressMaximum(double maximum) {
    // Maximum and value are stored apart and may come in either order; a value that arrives first
    // shows once the maximum is known.
    maximum_ = maximum;
    showBar();
}

void MainViewController::setProgressValue(double value) {
    value_ = value;
    showBar();
}

void MainViewController::closeProgressSheet() {
    if (!progressSheet_) return;
    // reject sends its signal before it returns, so the flag needs to be up only around this call.
    closingSheet_ = true;
    progressSheet_->reject();
    closingSheet_ = false;
    progressSheet_->deleteLater();
    // Cleared at once, though the deletion is deferred, so that the next openProgressSheet builds
    // a new sheet.
    progressSheet_ = nullptr;
    progressBar_ = nullptr;
}

void MainViewController::askVideoQuality(std::function<void(bool hd)> answered) {
    // Over the progress sheet when it is open, so that the sheet never hides the question.
    QWidget* parent = progressSheet_ ? static_cast<QWidget*>(progressSheet_.data()) : this;
    auto* box = new QMessageBox(parent);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Question);
    box->setText(tr("Publish your HD video in HD or SD?"));
    box->setInformativeText(tr("HD looks sharper but takes longer to upload. Your choice is kept for later imports."));
    box->setAccessibleName(box->text());
    auto* hd = box->addButton(tr("HD"), QMessageBox::AcceptRole);
    hd->setAccessibleName(tr("HD"));
    auto* sd = box->addButton(tr("SD"), QMessageBox::RejectRole);
    sd->setAccessibleName(tr("SD"));
    box->setDefaultButton(hd);
    connect(box, &QMessageBox::finished, this, [box, hd, answered = std::move(answered)](int) {
        // Only the HD button answers true; SD, Escape and closing the box all answer false. With
        // this screen as the connection's context, no answer comes after it is destroyed.
        answered(box->clickedButton() == hd);
        box->deleteLater();
    });
    box->open();
}

void MainViewController::chooseFiles(ImportChoice choice, std::function<void(std::vector<std::string>)> chosen) {
    const bool folder = choice == ImportChoice::Folder;
    const QString title = folder ? tr("Choose a folder of video files") : tr("Choose video files");
    auto* panel = new QFileDialog(this, title, videosFolder());
    panel->setWindowModality(Qt::WindowModal);
    panel->setAccessibleName(title);
    // The accepted extensions in either case, as cameras and computers name them both ways.
    QStringList patterns;
    for (const std::string& ext : PreferenceController::supportedExtensions()) {
        const QString upper = QString::fromStdString(ext);
        // An entry "MOV" gives "*.mov" and "*.MOV". The second pattern is the entry as stored, so
        // the list has to be in upper case for both forms to appear.
        patterns << "*." + upper.toLower() << "*." + upper;
    }
    panel->setNameFilter(tr("Video files (%1)").arg(patterns.join(' ')));
    // A folder panel lists the videos too, so the coach sees what a folder holds.
    panel->setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFiles);
    connect(panel, &QFileDialog::finished, this, [panel, chosen = std::move(chosen)](int result) {
        // On cancel, or with nothing selected, chosen is not called at all, so the caller cannot
        // count on a reply.
        if (result == QDialog::Accepted) {
            std::vector<std::string> paths;
            for (const QString& p : panel->selectedFiles()) paths.push_back(p.toStdString());
            if (!paths.empty()) chosen(paths);
        }
        // The panel is the sender of the signal being handled, so it is deleted later and not
        // here.
        panel->deleteLater();
    });
    panel->open();
}

}  // namespace korvel
