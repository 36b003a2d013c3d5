#pragma once
// The application object: the Qt application with the two menu actions of the Help menu
// and the key-down monitor that hands every key press to the window's controller once
// (the event goes on unchanged).
//
// Thread-safety: GUI thread only.
#include <QApplication>
#include <functional>

namespace korvel {

class TrelmApplication : public QApplication {
    Q_OBJECT
public:
    TrelmApplication(int& argc, char** argv);

    // Asks the service client to upload the log files.
    void uploadLogs();
    // Opens the maker's help page in the browser.
    void showHelp();

    // command is Ctrl; characters are the key's text with Shift applied.
    using KeyMonitor = std::function<void(bool command, bool shift, const std::string& characters)>;
    void setKeyMonitor(KeyMonitor monitor) { keyMonitor_ = std::move(monitor); }

    static std::string helpPageURL();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KeyMonitor keyMonitor_;
    const QEvent* lastKeyEvent_ = nullptr;
    quint64 lastKeyTimestamp_ = 0;
};

}  // namespace korvel
