// The entry point: core files turned off first, then the single-instance check, the
// application object, the window and its controller, the delegate's start-up before and
// after launch, and the event loop, which also pumps the core's main queue.
#include <unistd.h>

#include <QCommandLineParser>
#include <QMetaObject>
#include <QPointer>
#include <cstdio>
#include <cstdlib>

#include "BuildConfig.h"
#include "Data/KorvelCoreData.h"
#include "Pipeline/ImportChain.h"
#include "Platform/CoreDumps.h"
#include "Platform/CrashReporter.h"
#include "Platform/Dispatch.h"
#include "Platform/FileLogger.h"
#include "Platform/Log.h"
#include "Platform/Updater.h"
#include "Platform/VolumeNotifier.h"
#include "Publish/PublishApplicationDelegate.h"
#include "Services/LoginAction.h"
#include "Shell/MainWindowController.h"
#include "Shell/SharedPublishCoordinator.h"
#include "Shell/TrelmAppDelegate.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/ApplicationLog.h"
#include "Utils/KorvelClient.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/PreferenceController.h"
#include "Utils/SleepPreventer.h"
#include "Widgets/AppPlatform.h"
#include "Widgets/LoginViewController.h"
#include "Widgets/MainViewController.h"
#include "Widgets/MainWindow.h"
#include "Widgets/OrganizeViewController.h"
#include "Widgets/PhasePlaceholderViewController.h"
#include "Widgets/QtMoviePlayer.h"
#include "Widgets/ReviewViewController.h"
#include "Widgets/SingleInstance.h"
#include "Widgets/StatsViewController.h"
#include "Widgets/TrelmApplication.h"
#include "Widgets/UploadViewController.h"
#include "Workflow/ServiceSession.h"

using namespace korvel;

namespace {

std::string settingOr(const char* environmentName, const char* buildValue) {
    const char* value = std::getenv(environmentName);
    return value && *value ? std::string(value) : std::string(buildValue);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything can read a password, a token or storage credentials: no core file may
    // carry them. Not fatal: the application still runs, and the reason is told once.
    if (auto error = disableCoreDumps()) std::fprintf(stderr, "Korvel Velmoor: %s\n", error->description.c_str());
    TrelmApplication app(argc, argv);
    QStringList arguments = app.arguments();
    arguments.removeFirst();
    QStringList opened = SingleInstance::absolutePaths(arguments);

    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Role::Secondary:
        if (instance.forward(opened)) return 0;
        std::fprintf(stderr, "Korvel Velmoor is already running but did not answer.\n");
        return 1;
    case SingleInstance::Role::Failed:
        std::fprintf(stderr, "Korvel Velmoor could not listen on %s.\n", qPrintable(instance.socketPath()));
        return 1;
    case SingleInstance::Role::Primary: break;
    }

    // The core's main queue runs on this thread, pumped by the event loop.
    setMainQueueWakeup([] {
        QMetaObject::invokeMethod(
            qApp, [] { drainMainQueue(); }, Qt::QueuedConnection);
    });

    // The one owner of the session token: the client's renewer, the publish's answer to a
    // refused session and the screens' logout, installed from up here.
    ServiceSession::install();

    MainWindow window;
    DesktopUrlOpener urls;
    // Every login attempt brings its own sheet over the window.
    LoginAction::setControllerFactory([&window, &urls] { return LoginViewController::sharedInstance(&window, &urls); });
    QtMoviePlayer moviePlayer;
    SharedPublishCoordinator coordinator;
    ServiceSpeedTestRunner speedTest;
    FeedUpdater updater(KORVEL_SHORT_VERSION);
    CrashReporter crashReporter(CrashReporter::Config{KORVEL_CRASH_REPORT_APP_ID,
                                                      KORVEL_SHORT_VERSION,
                                                      settingOr("KORVEL_CRASH_REPORT_URL", KORVEL_CRASH_REPORT_URL),
                                                      ApplicationHelper::logsDirectory() / "Crash Reports",
                                                      {}});
    const std::string updateHost = settingOr("KORVEL_UPDATE_HOST", KORVEL_UPDATE_HOST);

    std::shared_ptr<TrelmAppDelegate> delegate;
    TrelmAppDelegate::Environment env;
    env.registerDefaults = [] { PreferenceController::registerStandardDefaults(); };
    env.makeFileLogger = [] { return startApplicationFileLogger(); };
    env.updater = &updater;
    env.updateFeedURL = [updateHost] {
        return updateFeedURL(updateHost, KORVEL_UPDATE_PATH, PreferenceController::serverAddress().value_or(""),
                             KORVEL_UPDATE_FEED_FILE);
    };
    env.coordinator = &coordinator;
    env.createSleepPreventer = [] { SleepPreventer::sharedInstance(); };
    env.startCrashReporter = [&crashReporter](CrashReportDelegate& d) {
        crashReporter.installHandler();
        crashReporter.sendPendingReports(d, {});
    };
    env.showWindow = [&window] {
        window.show();
        window.raise();
        window.activateWindow();
    };
    env.uploadLogFile = [&delegate] {
        auto client = KorvelClient::sharedInstance();
        client->setLogFileSource(logFilesOf(delegate->fileLogger()));
        client->uploadLogFile();
    };
    env.network = &NetworkMonitor::sharedInstance();
    env.networkKey = NetworkMonitor::kIsNetworkReachable;
    env.isNetworkReachable = [] { return NetworkMonitor::sharedInstance().isNetworkReachable(); };
    env.alerts = &window;
    env.isShowingSheetOrAlert = [&window] { return window.isShowingSheetOrAlert(); };
    env.saveStore = []() -> std::optional<Error> {
        Error error;
        if (KorvelCoreData::sharedInstance()->saveContextChanges(&error)) return std::nullopt;
        return error;
    };
    env.startRelaunch = [](const std::vector<std::string>& args) {
        return spawnDetached(helperProgramPath("relaunch"), args);
    };
    env.applicationPath = currentExecutablePath();
    env.showStatus = [&window](const std::optional<std::string>& text) { window.setStatusText(text); };
    env.terminate = [] {
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    };
    delegate = std::make_shared<TrelmAppDelegate>(std::move(env));
    // The publish watchdog restarts through the delegate, unless a sheet or alert is up.
    PublishApplicationDelegate::install(delegate);

    delegate->applicationWillFinishLaunching();

    // Made after the publish coordinator, so the coordinator sees a cancel first.
    MainWindowController controller({&window, &window, &urls, &speedTest});
    // The import screen follows the volumes mounted and unmounted while it shows.
    VolumeNotifier volumes;
    if (!volumes.start())
        KLOG_ERROR("volume changes cannot be followed; mounted volumes show when the import screen opens");
    controller.registerScreen(ScreenClass::Import, [&window] {
        MainViewController::Seams seams;
        seams.alerts = &window;
        seams.supportPageURL = webPageURL(KORVEL_WEB_HOST, {"support"});
        return MainViewController::make(std::move(seams));
    });
    controller.registerScreen(ScreenClass::Review, [&window, &moviePlayer] {
        return ReviewViewController::make(window.undoManager(), window, moviePlayer);
    });
    controller.registerScreen(ScreenClass::Organize, [&window, &urls] {
        OrganizeController::Seams seams;
        seams.alerts = &window;
        seams.urls = &urls;
        seams.network = &NetworkMonitor::sharedInstance();
        seams.isNetworkReachable = [] { return NetworkMonitor::sharedInstance().isNetworkReachable(); };
        seams.logout = [] { LoginViewController::logout(); };
        return OrganizeViewController::make(std::move(seams));
    });
    controller.registerScreen(ScreenClass::Upload, [&window, &urls, &delegate] {
        UploadScreen::Seams seams;
        seams.alerts = &window;
        seams.urls = &urls;
        seams.network = &NetworkMonitor::sharedInstance();
        seams.networkKey = NetworkMonitor::kIsNetworkReachable;
        seams.isNetworkReachable = [] { return NetworkMonitor::sharedInstance().isNetworkReachable(); };
        seams.restartApp = [&delegate] { delegate->restartApp(); };
        seams.showScoreSheet = [&window, &urls](const std::optional<std::string>& statsUrl,
                                                const std::optional<std::string>& gameId,
                                                const std::optional<std::string>& sportId) {
            StatsViewController::sharedInstance(&window, &urls)->displaySheet(statsUrl, gameId, sportId);
        };
        seams.clearUndoHistory = [&window] { window.clearUndoHistory(); };
        return UploadViewController::make(std::move(seams));
    });
    delegate->setMainController(&controller);

    window.setActions({
        [&delegate] { delegate->applicationShouldTerminate(); },
        [&delegate] { delegate->restartApp(); },
        [&app] { app.uploadLogs(); },
        [&app] { app.showHelp(); },
        [&delegate] { return delegate->isQuitting(); },
    });
    app.setKeyMonitor([&controller](bool command, bool shift, const std::string& characters) {
        controller.handleKeyDown(command, shift, characters);
    });

    QStringList accepted = SingleInstance::acceptablePaths(opened);
    if (!accepted.isEmpty()) {
        std::vector<std::string> paths;
        for (const QString& p : accepted) paths.push_back(p.toStdString());
        delegate->openFiles(paths);
    }
    QObject::connect(&instance, &SingleInstance::filesReceived, &window, [&delegate, &window](const QStringList& list) {
        std::vector<std::string> paths;
        for (const QString& p : list) paths.push_back(p.toStdString());
        delegate->openFiles(paths);
        window.raise();
        window.activateWindow();
    });
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window] {
        window.raise();
        window.activateWindow();
    });
    SessionEndSignals sessionEnd([&delegate] { delegate->terminateWithoutQuestion(); });

    // What a copy or rip of an earlier session left half written goes (the files of a
    // process still running are kept).
    ImportChain::removeLeftoversOfInterruptedImports();
    delegate->applicationDidFinishLaunching();
    int status = app.exec();

    // The store is saved and the log written; the worker threads are not waited for, so
    // nothing of them runs into the teardown of static objects.
    window.hide();
    Logger::shared().flush();
    std::fflush(nullptr);
    ::_exit(status);
}
