/*
 * Builds a page whose label, banner and accessible names all carry one translated title made from
 * the phase number and phase title. The screen class name becomes the object name and is what the
 * page answers as its screen class. A project set on the page is only kept and handed back.
 */
#include "Widgets/PhasePlaceholderViewController.h"

#include "ui_PhasePlaceholderViewController.h"

namespace korvel {

PhasePlaceholderViewController::PhasePlaceholderViewController(std::string screenClassName, int phaseNumber,
                                                               QString phaseTitle, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::PhasePlaceholderViewController>()),
      className_(std::move(screenClassName)) {
    ui_->setupUi(this);
    setObjectName(QString::fromStdString(className_));
    // The title goes in last, so a percent sign in it is not taken for a place marker; 1 and
    // "Import" give "Phase 1: Import".
    QString title = tr("Phase %1: %2").arg(phaseNumber).arg(phaseTitle);
    ui_->phaseLabel->setText(title);
    ui_->phaseLabel->setAccessibleName(title);
    ui_->banner->setAccessibleName(title);
    setAccessibleName(title);
}

PhasePlaceholderViewController::~PhasePlaceholderViewController() = default;

// A placeholder observes nothing and logs no phase of its own.
void PhasePlaceholderViewController::viewActive() {}

ScreenPtr PhasePlaceholderViewController::make(std::string screenClassName, int phaseNumber, QString phaseTitle) {
    auto* page = new PhasePlaceholderViewController(std::move(screenClassName), phaseNumber, std::move(phaseTitle));
    // The deleter gets the receiver side of the object, so it casts across to the widget side to
    // reach deleteLater, which leaves the page alive until control returns to the event loop.
    return ScreenPtr(page, [](ProjectReceiver* receiver) {
        if (auto* widget = dynamic_cast<QWidget*>(receiver)) widget->deleteLater();
    });
}

}  // namespace korvel
