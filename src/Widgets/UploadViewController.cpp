/*
 * Draws the publishing screen from the state of UploadScreen, which the screen owns. Buttons call
 * the logic, the logic reports a change through its handler, and render shows the whole state
 * again. No widget holds state that the logic lacks.
 */
#include "Widgets/UploadViewController.h"

#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "ui_UploadViewController.h"

namespace korvel {

namespace {
// Maps a fraction onto 0 to 1000 with rounding: 0.256 gives 256, and -0.1 gives 0.
int barValue(double fraction) { return int(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)); }
}  // namespace

UploadViewController::UploadViewController(UploadScreen::Seams seams, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::UploadViewController>()), logic_(UploadScreen::make(std::move(seams))) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("UploadViewController"));
    ui_->noInternetBox->setGradient(QZGradientBox::Gradient{QColor(155, 154, 153), QColor(92, 92, 92)});
    connect(ui_->viewOnlineButton, &QPushButton::clicked, this, [this] { logic_->viewPlaylistOnline(); });
    connect(ui_->startOverButton, &QPushButton::clicked, this, [this] { logic_->startOver(); });
    connect(ui_->cancelButton, &QPushButton::clicked, this, [this] { logic_->cancel(); });
    // Called on this thread only (the logic hops here first); the screen outlives its logic's
    // calls because it owns the logic.
    logic_->setChangedHandler([this] { render(); });
    // The handler reports later changes only, so the first state is drawn here.
    render();
}

UploadViewController::~UploadViewController() {
    // The handler is removed before viewInactive, so a change made while stopping cannot render on
    // a screen that is being destroyed.
    logic_->setChangedHandler(nullptr);
    logic_->viewInactive();
}

void UploadViewController::render() {
    const auto& s = logic_->state();
    ui_->encodeProgress->setValue(barValue(s.encodeProgress));
    ui_->uploadProgress->setValue(barValue(s.uploadProgress));
    QString path = QString::fromStdString(s.libraryPath);
    ui_->libraryPath->setText(path);
    // An empty path would leave the field without a name for screen readers, so a general one
    // stands in.
    ui_->libraryPath->setAccessibleName(path.isEmpty() ? tr("Library path") : path);
    QString title = QString::fromStdString(s.viewOnlineTitle);
    ui_->viewOnlineButton->setText(title);
    ui_->viewOnlineButton->setAccessibleName(title);
    ui_->viewOnlineButton->setEnabled(s.canViewOnline);
    // Start Over and Cancel take turns: the first shows once the project is complete, the second
    // until then.
    ui_->startOverButton->setVisible(s.isProjectComplete);
    // Once done, the title at the top says so: a sheet over the screen's middle (the score)
    // cannot hide it there.
    const QString heading = s.isProjectComplete ? tr("Your clips are published.") : tr("Publishing your clips");
    ui_->titleLabel->setText(heading);
    ui_->titleLabel->setAccessibleName(s.isProjectComplete ? tr("Your clips are published") : heading);
    ui_->cancelButton->setVisible(!s.isProjectComplete);
    // Without a new text the box keeps its last one; whether it shows depends on a separate flag.
    if (s.noInternetText) {
        QString text = QString::fromStdString(*s.noInternetText);
        ui_->noInternetText->setText(text);
        ui_->noInternetText->setAccessibleName(text);
    }
    ui_->noInternetBox->setVisible(s.noInternetWarningVisible);
}

ScreenPtr UploadViewController::make(UploadScreen::Seams seams) {
    auto* page = new UploadViewController(std::move(seams));
    // The screen is deleted through the event loop, so a click handler that leads to its removal
    // can still return.
    return ScreenPtr(page, [](ProjectReceiver* receiver) {
        if (auto* widget = dynamic_cast<QWidget*>(receiver)) widget->deleteLater();
    });
}

}  // namespace korvel
