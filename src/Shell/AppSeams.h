#pragma once
// The seams between the application's widget-free logic and what lies outside it: the
// window and its alerts, the browser and file viewer, and the parts of the core that other
// subsystems supply (the publish coordinator, the upload speed test). Each seam has a Qt or
// core implementation in the application and a fake in the tests.
//
// Thread-safety: every seam is called on the main thread only, and calls its callbacks on
// the main thread, later (never from inside the call that started it).
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Shell/ProjectReceiver.h"

namespace korvel {

enum class AlertStyle { Warning, Informational, Critical };

struct AlertSpec {
    AlertStyle style = AlertStyle::Warning;
    std::string message;
    std::string informativeText;
    // Left to right as the coach reads them; the first is the default button.
    std::vector<std::string> buttons;
};

// Alerts and sheets: window-modal dialogs on the main window, shown without blocking the
// event loop; the answer arrives through the callback as the index of the chosen button
// (-1 when the dialog was dismissed another way).
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual void runAlert(const AlertSpec& alert, std::function<void(int button)> answered) = 0;
    // The same with a Help button besides: pressing it calls help and leaves the alert up.
    virtual void runAlertWithHelp(const AlertSpec& alert, std::function<void()> help,
                                  std::function<void(int button)> answered) {
        (void)help;
        runAlert(alert, std::move(answered));
    }
    // A sheet whose answer nobody waits for (error sheets, the slow-line warning).
    void showSheet(const AlertSpec& alert) {
        runAlert(alert, [](int) {});
    }
};

// The main window as the window's controller sees it.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Takes the current screen's view out of the window (nothing when there is none).
    virtual void detachScreen(ProjectReceiver& screen) = 0;
    // Fits the window to the new screen's size (width taken, top edge kept in place) and
    // puts its view into the content area, filling it.
    virtual void attachScreen(ProjectReceiver& screen) = 0;
    // Empties the window's undo history.
    virtual void clearUndoHistory() = 0;
};

// Opens web pages in the browser and folders in the file manager.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Only http and https links are opened; anything else is refused (false).
    virtual bool openWebPage(const std::string& url) = 0;
    virtual bool revealFolder(const std::string& path) = 0;
};

// The upload speed test as the window starts it. The request is the notification's object
// as the organise screen posts it; the result is the average speed in kbit/s, or an error.
class SpeedTestRunner {
public:
    virtual ~SpeedTestRunner() = default;
    using Completion = std::function<void(std::optional<double> averageSpeedKbps, std::optional<Error> error)>;
    virtual void performS3UploadSpeedTest(const std::any& request, Completion completion) = 0;
};

// What the application shell needs of the publish coordinator.
class PublishCoordinatorSeam {
public:
    virtual ~PublishCoordinatorSeam() = default;
    // Makes the process-wide coordinator, so that it observes the workflow notifications
    // before anything else does (its cancel then runs first when a project is cancelled).
    virtual void createSharedInstance() = 0;
    // Called after a cancel was posted at quit: done runs once the coordinator's own cancel
    // steps with the service have finished (at once when there were none). The caller gives
    // up waiting after a few seconds.
    virtual void whenCancelSettled(std::function<void()> done) = 0;
    // Before an exit that leaves the publish for the next start to resume (a session's end,
    // a restart): the coordinator starts no more calls, and done runs on the main queue once
    // the calls it had already sent have been answered and their ids saved (at once when
    // there were none), so the next start makes none of them twice. The caller gives up
    // waiting after a few seconds.
    virtual void stopForExit(std::function<void()> done) = 0;
};

}  // namespace korvel
