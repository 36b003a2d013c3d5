#pragma once
// The application's delegate: the start-up before and after launch, files opened with the
// application, the quit question and the save at quit, the restart through the relaunch
// helper, the answers to the crash reporter, the updater and the publish coordinator (its
// watchdog's restart, whether a sheet is up), the log excerpt and the log of every change of
// internet connectivity.
//
// Widget-free: everything outside it is a seam of Environment (the window, its alerts, the
// store's save, the child process of the restart, the end of the process), so that tests
// record the order of the start-up and drive the quit with fakes.
//
// Thread-safety: main thread only, like the platform's calls into it. Its callbacks from
// alerts and timers hold a weak reference to it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Data/Project.h"
#include "Platform/CrashReporter.h"
#include "Platform/FileLogger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Observable.h"
#include "Platform/Updater.h"
#include "Publish/PublishApplicationDelegate.h"
#include "Shell/AppSeams.h"

namespace korvel {

class MainWindowController;

// The last maxUnits UTF-16 code units of the files' text, read in the order given (oldest
// first); empty and unreadable files are skipped, bytes that are not UTF-8 read as U+FFFD.
// The result is UTF-8 and never starts inside a surrogate pair.
std::string logExcerptOfFiles(const std::vector<std::filesystem::path>& oldestFirst, size_t maxUnits);

class TrelmAppDelegate : public CrashReportDelegate, public UpdaterDelegate, public PublishApplicationDelegate {
public:
    struct Environment {
        std::function<void()> registerDefaults;
        std::function<std::shared_ptr<FileLogger>()> makeFileLogger;
        Updater* updater = nullptr;
        std::function<std::string()> updateFeedURL;
        PublishCoordinatorSeam* coordinator = nullptr;
        std::function<void()> createSleepPreventer;
        // Configures and starts the crash reporter with this delegate (sends old reports).
        std::function<void(CrashReportDelegate&)> startCrashReporter;
        // Makes the main window key and brings it to the front.
        std::function<void()> showWindow;
        MainWindowController* mainController = nullptr;
        std::function<void()> uploadLogFile;
        // The observable reachability and its current value.
        Observable* network = nullptr;
        std::string networkKey;
        std::function<bool()> isNetworkReachable;
        AlertPresenter* alerts = nullptr;
        // Whether the window shows a sheet or an alert (of this delegate or of any screen).
        std::function<bool()> isShowingSheetOrAlert;
        // The synchronous save of the store at quit; an error when it failed.
        std::function<std::optional<Error>()> saveStore;
        // Starts the relaunch helper detached with these arguments; false when it could not.
        std::function<bool(const std::vector<std::string>& arguments)> startRelaunch;
        // The absolute path of the application's executable, handed to the relaunch helper.
        std::string applicationPath;
        // Ends the process's event loop; called once the quit is decided and saved.
        std::function<void()> terminate;
        // The window's status line: a text to show, or none to clear it.
        std::function<void(const std::optional<std::string>& text)> showStatus;
        // How long a quit waits for the publish coordinator: its cancel with the service, or
        // its calls in flight at a session's end or a restart.
        double cancelSettleSeconds = kPublishExitSettleSeconds;
    };

    explicit TrelmAppDelegate(Environment environment);
    ~TrelmAppDelegate() override;
    TrelmAppDelegate(const TrelmAppDelegate&) = delete;
    TrelmAppDelegate& operator=(const TrelmAppDelegate&) = delete;

    // The window's controller, made after the publish coordinator (so the coordinator sees a
    // project's cancel first), before applicationDidFinishLaunching.
    void setMainController(MainWindowController* controller) { env_.mainController = controller; }

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    // Before launch the list waits for the window; after it, it is posted at once.
    void openFiles(const std::vector<std::string>& paths);

    enum class TerminateReply { Now, Cancel };
    // The one quit decision, for the window's close and the application's quit alike: asks
    // when a project below the published state is open (a restart instead lets the publish's
    // calls in flight answer), saves the store, and answers. On Now the environment's terminate has been called.
    void applicationShouldTerminate(std::function<void(TerminateReply)> reply = {});
    // SIGTERM and SIGINT (logout, kill): stops the publish, lets the service calls already
    // sent answer (cancelSettleSeconds at most), saves and quits without the question.
    void terminateWithoutQuestion();
    // Logs "Application Terminating" and stops observing the project notifications.
    void applicationWillTerminate();

    // Restarts the application: no quit question, and the relaunch helper is started only
    // once the store is saved. userDriven is what the log says (both callers say yes).
    void restartApp(bool userDriven);

    // PublishApplicationDelegate (the publish watchdog's restart is logged as user driven too)
    void restartApp() override { restartApp(true); }
    bool isShowingSheetOrAlert() const override;

    std::string getLogFilesContentWithMaxSize(size_t maxUnits);

    // CrashReportDelegate
    std::string crashReportUserName() override;
    std::string crashReportUserId() override;
    std::optional<std::string> crashReportApplicationLog() override;

    // UpdaterDelegate
    void updaterDidFindUpdate(const UpdateItem& update) override;
    void updaterWillInstallUpdate(const UpdateItem& update) override;
    void updaterWillInstallUpdateOnQuit(const UpdateItem& update, std::function<void()> installNow) override;

    const std::shared_ptr<FileLogger>& fileLogger() const { return fileLogger_; }
    const std::shared_ptr<Project>& project() const { return project_; }
    bool isLaunched() const { return launched_; }
    bool isRestarting() const { return restarting_; }
    bool isQuitting() const { return quitting_; }
    bool hasPendingUpdateInstall() const { return bool(updateInvocation_); }

    static AlertSpec saveFailedAlert();
    // The window's status while a quit waits for the publish's calls in flight.
    static constexpr const char* kFinishingStatus =
        "Finishing: waiting for the video service to answer before quitting";

private:
    void showMainApplicationWindow();
    void projectCancel();
    void logConnectivity();
    void cancelAndQuit(std::function<void(TerminateReply)> reply);
    // Stops the publish for an exit and runs next once the coordinator's calls in flight
    // are answered, or after cancelSettleSeconds at the latest.
    void stopPublishThen(std::function<void()> next);
    // Runs next once, main thread: when start's callback is called or cancelSettleSeconds
    // have passed, whichever comes first; nothing once the delegate is gone. The window says
    // it is finishing meanwhile.
    void afterSettledOrTimeout(const std::function<void(std::function<void()>)>& start, std::function<void()> next);
    void saveAndReply(std::function<void(TerminateReply)> reply);
    void finishTerminate(std::function<void(TerminateReply)> reply);

    Environment env_;
    std::shared_ptr<FileLogger> fileLogger_;
    std::shared_ptr<Project> project_;
    std::function<void()> updateInvocation_;
    std::optional<std::vector<std::string>> loadFiles_;
    bool launched_ = false;
    bool restarting_ = false;
    bool quitting_ = false;       // the quit is decided
    bool asking_ = false;         // a quit question or a quit's wait is under way
    bool endingSession_ = false;  // terminateWithoutQuestion is waiting for the publish
    NotificationObservations projectObservations_;
    Observable::Token networkToken_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel
