#include "Widgets/AlertBox.h"

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <vector>

namespace korvel {

void openAlertBox(QWidget* window, const AlertSpec& alert, std::function<void(int)> answered,
                  std::function<void()> help) {
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    switch (alert.style) {
    case AlertStyle::Critical: box->setIcon(QMessageBox::Critical); break;
    case AlertStyle::Informational: box->setIcon(QMessageBox::Information); break;
    case AlertStyle::Warning: box->setIcon(QMessageBox::Warning); break;
    }
    box->setWindowTitle(QStringLiteral("Korvel Velmoor"));
    box->setText(QString::fromStdString(alert.message));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    // The texts may carry what the service or a file name said: never read as markup, which
    // could make a link or an image of it.
    box->setTextFormat(Qt::PlainText);
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    box->setAccessibleName(QString::fromStdString(alert.message));
    std::vector<QPushButton*> buttons;
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        // A title's ampersand is shown as it is written ("Cancel & Start Over"), not taken
        // for a shortcut.
        auto* b = box->addButton(QString::fromStdString(alert.buttons[i]).replace('&', QStringLiteral("&&")),
                                 i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        b->setAccessibleName(QString::fromStdString(alert.buttons[i]));
        buttons.push_back(b);
    }
    if (!buttons.empty()) box->setDefaultButton(buttons.front());
    QPushButton* helpButton = nullptr;
    if (help) {
        helpButton = box->addButton(QObject::tr("Help"), QMessageBox::HelpRole);
        helpButton->setAccessibleName(QObject::tr("Help"));
    }
    QPointer<QWidget> parent(window);
    QObject::connect(box, &QMessageBox::finished, window,
                     [parent, box, buttons, helpButton, alert, answered, help](int) {
                         // A message box closes on every button: after Help the same alert comes back,
                         // waiting for the same answer.
                         if (helpButton && box->clickedButton() == helpButton) {
                             help();
                             if (parent) openAlertBox(parent, alert, answered, help);
                             return;
                         }
                         int index = -1;
                         for (size_t i = 0; i < buttons.size(); ++i)
                             if (box->clickedButton() == buttons[i]) index = int(i);
                         if (answered) answered(index);
                     });
    box->open();
}

void standClearOfOtherSheets(QDialog* sheet) {
    QWidget* parent = sheet ? sheet->parentWidget() : nullptr;
    if (!parent) return;
    constexpr int kGap = 12;
    QRect frame = sheet->frameGeometry();
    const int startTop = frame.top();
    // One pass in the order the window holds them: each sheet met below moves this one on.
    for (QDialog* other : parent->window()->findChildren<QDialog*>()) {
        if (other == sheet || !other->isVisible() || other->isAncestorOf(sheet) || sheet->isAncestorOf(other)) continue;
        const QRect o = other->frameGeometry();
        if (o.intersects(frame)) frame.moveTop(o.bottom() + kGap);
    }
    if (frame.top() != startTop) sheet->move(sheet->x(), sheet->y() + (frame.top() - startTop));
}

}  // namespace korvel
