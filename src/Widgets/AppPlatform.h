#pragma once
// The application's Linux implementations of the shell's seams: web pages and folders
// through the desktop's handlers, the detached start of the relaunch helper, the session's
// end signals (SIGTERM, SIGINT) brought onto the event loop, the speed test of the service
// client.
//
// Thread-safety: GUI thread only, except the signal handler, which only writes one byte to
// a pipe.
#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "Shell/AppSeams.h"

class QSocketNotifier;

namespace korvel {

class DesktopUrlOpener : public UrlOpener {
public:
    bool openWebPage(const std::string& url) override;
    bool revealFolder(const std::string& path) override;
    // Whether a link the service handed over may be opened: http or https only.
    static bool isOpenableWebLink(const std::string& url);
};

// "https://<host><path>" with each path segment percent-encoded (ids included).
std::string webPageURL(const std::string& host, const std::vector<std::string>& pathSegments);

// Starts the program detached from this process: its own session, standard streams on
// /dev/null, no death signal from the parent, not waited for. False when it could not start.
bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments);

// The absolute path of this process's executable.
std::string currentExecutablePath();

// The path of a helper program: beside the application's executable, else among the
// resources.
std::string helperProgramPath(const std::string& name);

// Turns SIGTERM and SIGINT into a call on the GUI thread.
class SessionEndSignals : public QObject {
    Q_OBJECT
public:
    explicit SessionEndSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~SessionEndSignals() override;

private:
    std::function<void()> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

// The upload speed test of the service client. The request is the SpeedTestRequiredInfo
// the organise screen posts; any other object is a failed test.
class ServiceSpeedTestRunner : public SpeedTestRunner {
public:
    void performS3UploadSpeedTest(const std::any& request, Completion completion) override;
};

}  // namespace korvel
