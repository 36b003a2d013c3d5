/*
 * Runs the start-up in a fixed order, tracks the open project through its notices, and brings the
 * ways of quitting to one end, finishTerminate. A quit or a restart enters at
 * applicationShouldTerminate, which may ask or wait and then saves the store; a session's end
 * enters at terminateWithoutQuestion, which asks nothing. Waits for the publish coordinator go
 * through afterSettledOrTimeout, which puts a time limit on them. These paths share the flags
 * asking_, restarting_, endingSession_ and quitting_, and as alerts and waits answer later, their
 * callbacks look at quitting_ again before acting.
 */
#include "Shell/TrelmAppDelegate.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Data/Project.h"
#include "Platform/Dispatch.h"
#include "Platform/FileLogger.h"
#include "Platform/Log.h"
#include "Shell/MainWindowController.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {

// A macro, so that the line names the delegate's own operation.
#define LOG_WORKFLOW_EVENT(event, ...) KLOG_INFO("{}", logWorkflow(event, Dict{__VA_ARGS__}))

// Appends text to out as valid UTF-8, each malformed byte replaced by U+FFFD.
void appendValidUtf8(const std::string& text, std::string& out) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    size_t i = 0, n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the sequence's length, and 0 marks a byte that cannot
        // start one. For E2 82 AC the length is 3 and cp grows from 2 to 0x82 to 0x20AC, which
        // passes the checks and is copied whole.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = length != 0 && i + length <= n;
        uint32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < length; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            // Overlong forms, surrogates and values beyond Unicode are malformed too.
            static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
        }
        if (ok) {
            out.append(text, i, length);
            i += length;
        } else {
            out += kReplacement;
            // One byte is skipped, not the whole sequence, so a valid character right after a
            // broken lead byte is still found. The overlong C0 80 thus gives two replacements.
            ++i;
        }
    }
}

}  // namespace

std::string logExcerptOfFiles(const std::vector<std::filesystem::path>& oldestFirst, size_t maxUnits) {
    std::string all;
    for (const auto& path : oldestFirst) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::ostringstream content;
        content << in.rdbuf();
        std::string text = content.str();
        if (text.empty()) continue;
        appendValidUtf8(text, all);
    }
    // Walk back over whole code points, counting the UTF-16 units each takes.
    size_t units = 0;
    // start moves back from the end one code point at a time. With maxUnits 2, a letter followed
    // by a four-byte emoji keeps the emoji alone (2 units), since the letter would make 3; with
    // maxUnits 1 the result is empty.
    size_t start = all.size();
    while (start > 0) {
        size_t lead = start - 1;
        while (lead > 0 && (static_cast<unsigned char>(all[lead]) & 0xC0) == 0x80) --lead;
        size_t width = (start - lead) == 4 ? 2 : 1;
        if (units + width > maxUnits) break;
        units += width;
        start = lead;
    }
    return all.substr(start);
}

TrelmAppDelegate::TrelmAppDelegate(Environment environment) : env_(std::move(environment)) {}

// Pending alert and timer callbacks hold alive_ weakly, so after this they find it expired and
// return before touching the delegate.
TrelmAppDelegate::~TrelmAppDelegate() {
    *alive_ = false;
    if (env_.network && networkToken_) env_.network->removeObserver(networkToken_);
}

AlertSpec TrelmAppDelegate::saveFailedAlert() {
    return {AlertStyle::Warning,
            "Could not save changes while quitting. Quit anyway?",
            "Quitting now will lose any changes you have made since the last successful save",
            {"Quit anyway", "Cancel"}};
}

// The logger is made here so that it exists when the crash reporter, started after launch, asks
// for the log. The updater gets its delegate, automatic downloads and feed address first, so that
// the first check already runs with them.
void TrelmAppDelegate::applicationWillFinishLaunching() {
    if (env_.registerDefaults) env_.registerDefaults();
    if (env_.makeFileLogger) fileLogger_ = env_.makeFileLogger();
    if (env_.updater) {
        env_.updater->setDelegate(this);
        env_.updater->setAutomaticallyDownloadsUpdates(true);
        if (env_.updateFeedURL) env_.updater->setFeedURL(env_.updateFeedURL());
        env_.updater->checkForUpdatesInBackground();
    }
    if (env_.coordinator) env_.coordinator->createSharedInstance();
    if (env_.createSleepPreventer) env_.createSleepPreventer();
    projectObservations_.add(Notice::ProjectDidStart,
                             [this](const Notification& n) { project_ = WorkflowNotices::projectOf(n); });
    projectObservations_.add(Notice::ProjectDidComplete, [this](const Notification&) { projectCancel(); });
    projectObservations_.add(Notice::ProjectDidCancel, [this](const Notification&) { projectCancel(); });
}

void TrelmAppDelegate::applicationDidFinishLaunching() {
    if (env_.startCrashReporter) env_.startCrashReporter(*this);
    showMainApplicationWindow();
    if (env_.uploadLogFile) env_.uploadLogFile();
    // The S3 client of this program reports its failures through its callbacks only, so
    // there is no exception mode to switch off.
    if (env_.network) {
        std::weak_ptr<bool> alive = alive_;
        networkToken_ = env_.network->addObserver(env_.networkKey, [this, alive](const std::string&) {
            if (!alive.expired()) logConnectivity();
        });
        logConnectivity();
    }
    LOG_WORKFLOW_EVENT("Application Launched");
}

void TrelmAppDelegate::logConnectivity() {
    bool reachable = env_.isNetworkReachable ? env_.isNetworkReachable() : false;
    LOG_WORKFLOW_EVENT("InternetConnectivityChanged", {"HasInternet", reachable ? 1 : 0});
}

// The first screen is loaded before the waiting files are posted, so that it is there to take
// them. launched_ turns true last: files opened while the screen loads are still stored by
// openFiles and go out with this one post.
void TrelmAppDelegate::showMainApplicationWindow() {
    if (env_.showWindow) env_.showWindow();
    if (env_.mainController) env_.mainController->loadInitialScreen();
    if (loadFiles_) WorkflowNotices::postAppDidStartWithFiles(*loadFiles_);
    launched_ = true;
}

void TrelmAppDelegate::openFiles(const std::vector<std::string>& paths) {
    loadFiles_ = paths;
    if (!launched_) return;
    // Only the import screen, with no project under way, takes opened files: while a project
    // is open (a second start forwards its files during a publish) the coach hears why
    // nothing happens.
    if (project_ && !project_->isDeleted() && env_.alerts) {
        std::string names;
        for (const auto& path : paths) {
            if (!names.empty()) names += ", ";
            names += std::filesystem::path(path).filename().string();
        }
        env_.alerts->runAlert({AlertStyle::Informational,
                               "Your video is still being prepared and published",
                               "Finish or cancel it before you open more video. Not opened: " + names + ".",
                               {"OK"}},
                              [](int) {});
        return;
    }
    WorkflowNotices::postAppDidStartWithFiles(paths);
}

// project_ goes first, so that an install which asks to quit finds no open project and raises no
// question. The stored closure is moved out and cleared before it runs, so a second notice
// arriving during the install cannot run it again.
void TrelmAppDelegate::projectCancel() {
    project_.reset();
    if (auto install = std::move(updateInvocation_)) {
        updateInvocation_ = nullptr;
        install();
    }
}

// The reply may come long after this returns, from the callback of an alert or a wait. Until then
// asking_ is true and further requests are answered Cancel.
void TrelmAppDelegate::applicationShouldTerminate(std::function<void(TerminateReply)> reply) {
    if (!reply) reply = [](TerminateReply) {};
    // finishTerminate sets quitting_ before it calls terminate, so a request made from there is
    // let through and not asked again.
    if (quitting_) {
        reply(TerminateReply::Now);
        return;
    }
    // A question (or a quit's wait) is already up: this second request changes nothing.
    if (asking_) {
        reply(TerminateReply::Cancel);
        return;
    }
    // Reads project_ anew at each call, because the publish may advance or the project go away
    // while an alert is up.
    auto openBelowPublished = [this] {
        return project_ && !project_->isDeleted() && project_->progressState() < ProjectProgressPublished;
    };
    if (restarting_ && openBelowPublished()) {
        // The next start resumes the publish: what the service was already asked is let
        // answer first, or it would be asked again.
        asking_ = true;
        stopPublishThen([this, reply] {
            asking_ = false;
            if (quitting_) return;
            saveAndReply(reply);
        });
        return;
    }
    if (restarting_ || !openBelowPublished() || !env_.alerts) {
        saveAndReply(std::move(reply));
        return;
    }
    asking_ = true;
    std::weak_ptr<bool> alive = alive_;
    env_.alerts->runAlert(MainWindowController::quitAlert(), [this, alive, reply, openBelowPublished](int button) {
        if (alive.expired()) return;
        asking_ = false;
        if (quitting_) return;  // the session ended while the question was up
        if (button != 0) {
            reply(TerminateReply::Cancel);
            return;
        }
        // The publish may have completed while the coach read the question.
        if (!openBelowPublished()) {
            saveAndReply(reply);
            return;
        }
        cancelAndQuit(reply);
    });
}

// Posts the cancel, gives it time to settle with the service and only then saves. asking_ is
// raised before the notice goes out, so a quit requested by one of its observers is answered
// Cancel.
void TrelmAppDelegate::cancelAndQuit(std::function<void(TerminateReply)> reply) {
    asking_ = true;
    WorkflowNotices::postProjectNotice(Notice::ProjectDidCancel, nullptr);
    afterSettledOrTimeout(
        [this](std::function<void()> settled) {
            if (env_.coordinator) {
                env_.coordinator->whenCancelSettled(std::move(settled));
            } else {
                DispatchQueue::main()->async(std::move(settled));
            }
        },
        [this, reply] {
            asking_ = false;
            if (quitting_) return;
            saveAndReply(reply);
        });
}

// Goes on to finishTerminate only when the save succeeded or the coach accepted its failure.
// Without alerts nobody can accept it, so the quit is called off.
void TrelmAppDelegate::saveAndReply(std::function<void(TerminateReply)> reply) {
    std::optional<Error> error = env_.saveStore ? env_.saveStore() : std::nullopt;
    if (!error) {
        finishTerminate(std::move(reply));
        return;
    }
    KLOG_ERROR("could not save the store while quitting: {}", error->text());
    if (!env_.alerts) {
        reply(TerminateReply::Cancel);
        return;
    }
    asking_ = true;
    std::weak_ptr<bool> alive = alive_;
    env_.alerts->runAlert(saveFailedAlert(), [this, alive, reply](int button) {
        if (alive.expired()) return;
        asking_ = false;
        if (quitting_) return;
        if (button == 0) {
            // Nothing was saved: a restart would resume from an older state, so none is made.
            restarting_ = false;
            finishTerminate(reply);
            return;
        }
        // The application keeps running; a later quit asks again as usual.
        restarting_ = false;
        reply(TerminateReply::Cancel);
    });
}

// The last step of a quit, passed once: quitting_ is raised first, so calls that come back in from
// reply or terminate end early. The reply is given before terminate, which ends the event loop.
void TrelmAppDelegate::finishTerminate(std::function<void(TerminateReply)> reply) {
    if (quitting_) return;
    quitting_ = true;
    if (restarting_ && env_.startRelaunch) {
        if (!env_.startRelaunch({env_.applicationPath, std::to_string(::getpid())}))
            KLOG_ERROR("could not start the relaunch helper; the application will not start again by itself");
    }
    applicationWillTerminate();
    if (reply) reply(TerminateReply::Now);
    if (env_.terminate) env_.terminate();
}

// asking_ is not consulted: the session's end goes ahead even under an open question, and an
// answer given after the quit is decided finds quitting_ set and does nothing. endingSession_
// stays true, so a second signal during the wait starts nothing.
void TrelmAppDelegate::terminateWithoutQuestion() {
    if (quitting_ || endingSession_) return;
    endingSession_ = true;
    LOG_WORKFLOW_EVENT("Termination Requested");
    stopPublishThen([this] {
        if (quitting_) return;
        if (env_.saveStore) {
            if (auto error = env_.saveStore())
                KLOG_ERROR("could not save the store at the end of the session: {}", error->text());
        }
        // Cleared so that finishTerminate does not start the relaunch helper for a restart that
        // was still pending.
        restarting_ = false;
        finishTerminate({});
    });
}

void TrelmAppDelegate::stopPublishThen(std::function<void()> next) {
    afterSettledOrTimeout(
        [this](std::function<void()> settled) {
            if (env_.coordinator) {
                env_.coordinator->stopForExit(std::move(settled));
            } else {
                settled();
            }
        },
        std::move(next));
}

// The timer and start each get a copy of proceed, and the copies share once: whichever calls first
// runs next, the other returns. With a limit of 5 seconds and an answer after 1, next runs at 1
// second and the timer finds once true at 5.
void TrelmAppDelegate::afterSettledOrTimeout(const std::function<void(std::function<void()>)>& start,
                                             std::function<void()> next) {
    auto once = std::make_shared<bool>(false);
    std::weak_ptr<bool> alive = alive_;
    auto showStatus = env_.showStatus;
    auto proceed = [alive, once, showStatus, next = std::move(next)] {
        if (alive.expired() || *once) return;
        *once = true;
        if (showStatus) showStatus(std::nullopt);
        next();
    };
    // Shown, and the timer set, before start is called: start may call back at once, and the
    // status would otherwise appear after it was cleared and stay.
    if (showStatus) showStatus(std::string(kFinishingStatus));
    Scheduler::shared()->schedule(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(env_.cancelSettleSeconds)),
        DispatchQueue::main(), proceed);
    start(proceed);
}

void TrelmAppDelegate::applicationWillTerminate() {
    LOG_WORKFLOW_EVENT("Application Terminating");
    projectObservations_.removeAll();
}

// Only marks the restart and requests a quit; finishTerminate starts the helper if restarting_ is
// still set by then, which an answer to the save-failed alert clears.
void TrelmAppDelegate::restartApp(bool userDriven) {
    LOG_WORKFLOW_EVENT("Restarting", {"UserDriven", userDriven ? "YES" : "NO"});
    restarting_ = true;
    applicationShouldTerminate();
}

bool TrelmAppDelegate::isShowingSheetOrAlert() const {
    // A quit under way (its question, its wait or the save-failed alert) counts as well: a
    // restart then would cut it short.
    if (asking_) return true;
    return env_.isShowingSheetOrAlert && env_.isShowingSheetOrAlert();
}

std::string TrelmAppDelegate::getLogFilesContentWithMaxSize(size_t maxUnits) {
    if (!fileLogger_) return {};
    // Writes out buffered lines first, so the excerpt holds the latest ones. The current file goes
    // last because the excerpt is cut from the end of the list.
    Logger::shared().flush();
    auto files = fileLogger_->closedLogFiles();
    if (auto current = fileLogger_->currentLogFile()) files.push_back(*current);
    return logExcerptOfFiles(files, maxUnits);
}

std::string TrelmAppDelegate::crashReportUserName() { return PreferenceController::userName().value_or(""); }

std::string TrelmAppDelegate::crashReportUserId() { return PreferenceController::userId().value_or(""); }

std::optional<std::string> TrelmAppDelegate::crashReportApplicationLog() {
    auto text = getLogFilesContentWithMaxSize(20000);
    if (text.empty()) return std::nullopt;
    return text;
}

void TrelmAppDelegate::updaterDidFindUpdate(const UpdateItem& update) {
    LOG_WORKFLOW_EVENT("Found Update", {"Version", update.version});
}

void TrelmAppDelegate::updaterWillInstallUpdate(const UpdateItem& update) {
    LOG_WORKFLOW_EVENT("Installing Update", {"Version", update.version});
}

// With a project open the install is held until projectCancel runs it, so that it does not cut
// into the publish; a second update replaces the held closure.
void TrelmAppDelegate::updaterWillInstallUpdateOnQuit(const UpdateItem& update, std::function<void()> installNow) {
    if (!project_) {
        if (installNow) installNow();
        return;
    }
    updateInvocation_ = std::move(installNow);
}

}  // namespace korvel
