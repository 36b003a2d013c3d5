/*
 * Sets the application's identity, offers the log upload and help actions, and watches key
 * presses. Its event filter reports each press to the key monitor and then lets the event
 * continue.
 */
#include "Widgets/TrelmApplication.h"

#include <QKeyEvent>

#include "BuildConfig.h"
#include "Utils/KorvelClient.h"
#include "Widgets/AppPlatform.h"

namespace korvel {

TrelmApplication::TrelmApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Korvel Velmoor"));
    setApplicationDisplayName(QStringLiteral("Korvel Velmoor"));
    setDesktopFileName(QStringLiteral("korvel-velmoor"));
    setOrganizationName(QStringLiteral("Korvel"));
    // The quit is decided by the application's delegate, never by the last window closing.
    setQuitOnLastWindowClosed(false);
    // A filter on the application object sees events for all objects of the GUI thread before they
    // do.
    installEventFilter(this);
}

void TrelmApplication::uploadLogs() { KorvelClient::sharedInstance()->uploadLogFile(); }

std::string TrelmApplication::helpPageURL() { return webPageURL(KORVEL_WEB_HOST, {"support", "classic"}); }

void TrelmApplication::showHelp() { DesktopUrlOpener().openWebPage(helpPageURL()); }

bool TrelmApplication::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && keyMonitor_) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A key press travels up the widget chain; the monitor sees it once.
        if (event != lastKeyEvent_ || key->timestamp() != lastKeyTimestamp_) {
            // The address alone is not enough, as a later event can reuse it, so the timestamp is
            // compared too. The stored pointer is never followed.
            lastKeyEvent_ = event;
            lastKeyTimestamp_ = key->timestamp();
            bool command = key->modifiers() & Qt::ControlModifier;
            bool shift = key->modifiers() & Qt::ShiftModifier;
            std::string characters;
            // Letters come from the key code because with Ctrl held the text is a control
            // character. Ctrl+Shift+Z gives "Z", and Ctrl+Z gives "z".
            if (key->key() >= Qt::Key_A && key->key() <= Qt::Key_Z) {
                char c = char('a' + (key->key() - Qt::Key_A));
                characters = std::string(1, shift ? char(c - 'a' + 'A') : c);
            } else {
                characters = key->text().toStdString();
            }
            keyMonitor_(command, shift, characters);
        }
    }
    return QApplication::eventFilter(watched, event);
}

}  // namespace korvel
