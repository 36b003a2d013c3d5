/*
 * Shows the login sheet as a window-modal dialog and leaves the decisions to a LoginSheet. Button
 * clicks and Escape go to that logic, while the view methods here give access to the fields,
 * alerts and closing. sharedInstance joins the two: the dialog reaches the logic through a weak
 * pointer, so once the logic is gone the clicks do nothing.
 */
#include "Controllers/LoginViewController.h"

#include <QLineEdit>
#include <QPushButton>

#include "Controllers/AlertBox.h"
#include "ui_LoginViewController.h"

namespace korvel {

LoginViewController::LoginViewController(QWidget* window)
    : QDialog(window), ui_(std::make_unique<Ui::LoginViewController>()) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("LoginViewController"));
    setWindowModality(Qt::WindowModal);
    connect(ui_->loginButton, &QPushButton::clicked, this, [this] {
        if (auto logic = logic_.lock()) logic->login();
    });
    connect(ui_->cancelButton, &QPushButton::clicked, this, [this] {
        if (auto logic = logic_.lock()) logic->cancelLogin();
    });
}

LoginViewController::~LoginViewController() { clearPassword(); }

// open() returns without waiting for an answer, so code after this call runs while the sheet is
// still showing.
void LoginViewController::beginSheet() {
    open();
    ui_->usernameField->setFocus();
}

void LoginViewController::endSheet(int returnCode) { done(returnCode); }

void LoginViewController::setLoginEnabled(bool enabled) { ui_->loginButton->setEnabled(enabled); }

void LoginViewController::setUsernameText(const std::string& username) {
    ui_->usernameField->setText(QString::fromStdString(username));
}

std::string LoginViewController::usernameText() const { return ui_->usernameField->text().toStdString(); }

std::string LoginViewController::passwordText() const { return ui_->passwordField->text().toStdString(); }

void LoginViewController::clearPassword() {
    // The field's own buffer is Qt's to free; ours (the copies handed to the login) are
    // wiped by the sheet's logic.
    ui_->passwordField->clear();
}

void LoginViewController::runAlert(const AlertSpec& alert, std::function<void(int)> answered) {
    openAlertBox(this, alert, std::move(answered));
}

void LoginViewController::runAlertWithHelp(const AlertSpec& alert, std::function<void()> help,
                                           std::function<void(int)> answered) {
    openAlertBox(this, alert, std::move(answered), std::move(help));
}

void LoginViewController::reject() {
    // Escape asks as the Cancel button does; the sheet closes only through the logic.
    if (auto logic = logic_.lock()) logic->cancelLogin();
}

// Each call builds a new dialog and a new logic; nothing is kept here between calls.
std::shared_ptr<LoginSheet> LoginViewController::sharedInstance(QWidget* window, UrlOpener* urls) {
    QPointer<LoginViewController> dialog = new LoginViewController(window);
    // Releasing the last view reference hides the dialog at once but leaves its deletion to the
    // event loop, so the release may happen inside one of the dialog's own signal handlers. The
    // QPointer turns null if the parent window has already destroyed the dialog, which prevents a
    // second delete.
    std::shared_ptr<LoginSheetView> view(dialog.data(), [dialog](LoginSheetView*) {
        if (dialog) {
            dialog->hide();
            dialog->deleteLater();
        }
    });
    auto logic = LoginSheet::make(view, {urls, {}});
    dialog->setLogic(logic);
    return logic;
}

}  // namespace korvel
