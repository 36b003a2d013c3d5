#pragma once
// The login sheet as the login flow sees it, held by the test: it keeps the handlers of the
// attempt it shows so the test can press Login (or cancel) when it chooses.
// Thread-safety: main thread only, as the flow uses its sheet.
#include <optional>
#include <string>

#include "Services/LoginViewControllerInterface.h"

namespace korvel {

class HeldLoginSheet : public LoginViewControllerInterface {
public:
    bool isWindowVisible() const override { return visible; }
    void hideLoginScreen() override { visible = false; }
    void cancelLoginScreen() override { visible = false; }
    void showError(const Error&) override {}
    void setUsername(const std::optional<std::string>&) override {}
    void showLoginScreenWithAction(LoginHandler l, CancelHandler c) override {
        visible = true;
        ++shown;
        login = std::move(l);
        cancel = std::move(c);
    }
    bool visible = false;
    int shown = 0;
    LoginHandler login;
    CancelHandler cancel;
};

}  // namespace korvel
