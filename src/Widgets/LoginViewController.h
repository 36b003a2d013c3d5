#pragma once
// The login sheet as the coach sees it: a window-modal dialog over the main window with the
// user name and password fields and the Login and Cancel buttons; a thin view over
// LoginSheet, which holds the logic. Escape is the Cancel button (it asks first).
//
// Thread-safety: GUI thread only.
#include <QDialog>
#include <QPointer>
#include <memory>

#include "Shell/AppSeams.h"
#include "Shell/LoginSheet.h"

namespace korvel {

namespace Ui {
class LoginViewController;
}

class LoginViewController : public QDialog, public LoginSheetView, public AlertPresenter {
    Q_OBJECT
public:
    explicit LoginViewController(QWidget* window);
    ~LoginViewController() override;

    void setLogic(std::weak_ptr<LoginSheet> logic) { logic_ = std::move(logic); }

    // LoginSheetView
    void beginSheet() override;
    void endSheet(int returnCode) override;
    bool isSheetVisible() const override { return isVisible(); }
    void setLoginEnabled(bool enabled) override;
    void setUsernameText(const std::string& username) override;
    std::string usernameText() const override;
    std::string passwordText() const override;
    void clearPassword() override;
    AlertPresenter& sheetAlerts() override { return *this; }

    // AlertPresenter: over the sheet.
    void runAlert(const AlertSpec& alert, std::function<void(int)> answered) override;
    void runAlertWithHelp(const AlertSpec& alert, std::function<void()> help,
                          std::function<void(int)> answered) override;

    // A new sheet over the window for every login attempt (nothing is cached); the logic
    // owns its dialog, which goes through the event loop when the logic goes.
    static std::shared_ptr<LoginSheet> sharedInstance(QWidget* window, UrlOpener* urls);
    // Forgets the session and the stored user (the organise screen's switch user).
    static void logout() { LoginSheet::logout(); }

protected:
    // Escape, and a close the coach asked for, ask as the Cancel button does; a close of the
    // application's own (its quit) closes the sheet.
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Ui::LoginViewController> ui_;
    std::weak_ptr<LoginSheet> logic_;
};

}  // namespace korvel
