/*
 * Shows the login dialog and forwards its buttons, Escape and window close to the sheet's logic,
 * which decides when the dialog ends. The logic owns the view, while the dialog refers back only
 * weakly, so the two do not keep each other alive.
 */
#include "Widgets/LoginViewController.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include "Widgets/AlertBox.h"
#include "ui_LoginViewController.h"

namespace korvel {

LoginViewController::LoginViewController(QWidget* window)
    : QDialog(window), ui_(std::make_unique<Ui::LoginViewController>()) {
    ui_->setupUi(this);
    setObjectName(QStringLiteral("LoginViewController"));
    setWindowModality(Qt::WindowModal);
    connect(ui_->loginButton, &QPushButton::clicked, this, [this] {
        // Locking keeps the logic alive for the length of the call; once it is gone, a click does
        // nothing.
        if (auto logic = logic_.lock()) logic->login();
    });
    connect(ui_->cancelButton, &QPushButton::clicked, this, [this] {
        if (auto logic = logic_.lock()) logic->cancelLogin();
    });
}

LoginViewController::~LoginViewController() { clearPassword(); }

void LoginViewController::beginSheet() {
    open();
    // Comes after open, since the move is worked out from the geometry of the shown dialog.
    standClearOfOtherSheets(this);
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

void LoginViewController::keyPressEvent(QKeyEvent* event) {
    // QDialog would reject the sheet at once on Escape, without the logic being asked.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (auto logic = logic_.lock()) logic->cancelLogin();
        return;
    }
    QDialog::keyPressEvent(event);
}

void LoginViewController::closeEvent(QCloseEvent* event) {
    // Spontaneous means that the close came from the window system. It is ignored, so the sheet
    // stays up until the logic ends it.
    if (event->spontaneous()) {
        event->ignore();
        if (auto logic = logic_.lock()) logic->cancelLogin();
        return;
    }
    QDialog::closeEvent(event);
}

std::shared_ptr<LoginSheet> LoginViewController::sharedInstance(QWidget* window, UrlOpener* urls) {
    QPointer<LoginViewController> dialog = new LoginViewController(window);
    // The parent window may delete the dialog first; the QPointer is then null and nothing is
    // deleted twice. Otherwise the dialog disappears at once, but its deletion waits for the event
    // loop, so a handler still running on it can finish.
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
