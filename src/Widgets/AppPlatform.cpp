/*
 * Carries out the application's requests to the desktop and the operating system: opening links
 * and folders, starting and finding helper programs, and running the speed test. Signals take a
 * path of their own: the handler writes a byte to a process-wide pipe, and a socket notifier reads
 * it in the event loop and makes the callback there. The pipe has to exist before the handlers are
 * installed.
 */
#include "Widgets/AppPlatform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QSocketNotifier>
#include <QUrl>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/UrlText.h"
#include "Services/SpeedTestService.h"
#include "Utils/ApplicationHelper.h"

extern char** environ;

namespace korvel {

namespace {

// Read end, then write end; -1 means the pipe has not been made yet.
int gSignalPipe[2] = {-1, -1};

void sessionEndHandler(int) {
    char byte = 1;
    // A signal handler may call only async-signal-safe functions, and write is one. Calling the
    // callback from here could interrupt a lock or an allocation halfway.
    [[maybe_unused]] auto n = ::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

bool DesktopUrlOpener::isOpenableWebLink(const std::string& url) {
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

bool DesktopUrlOpener::openWebPage(const std::string& url) {
    if (!isOpenableWebLink(url)) {
        KLOG_ERROR("refused to open a link that is not http or https: {}", url);
        return false;
    }
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

bool DesktopUrlOpener::revealFolder(const std::string& path) {
    // fromLocalFile treats the text as a path, so a "#" or "%" in a folder's name is not read as
    // URL syntax.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

std::string webPageURL(const std::string& host, const std::vector<std::string>& pathSegments) {
    std::string url = "https://" + host;
    // The slash is added outside the encoding, so it stays a separator. With no segments the
    // result has no trailing slash.
    for (const auto& segment : pathSegments) url += "/" + percentEncodePathSegment(segment);
    return url;
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Its own session: it survives the end of ours. The death signal is never inherited
    // through exec by a child that does not ask for it, and none is asked for here.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    // Exec keeps ignored signals ignored, so both are set back to their default action for the
    // child. The mask set above is empty for a similar reason: a blocked signal would stay
    // blocked.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv0{program};
    argv0.insert(argv0.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in argv0, which must not change or go away before
    // posix_spawn returns.
    for (auto& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        // posix_spawn returns its error number directly, so rc is used here and not errno.
        KLOG_ERROR("could not start {}: {}", program, std::strerror(rc));
        return false;
    }
    return true;
}

std::string currentExecutablePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

std::string helperProgramPath(const std::string& name) {
    auto folder = std::filesystem::path(currentExecutablePath()).parent_path();
    // In the build tree the helper lies beside the application; installed, in libexec.
    for (const auto& candidate : {folder / name, folder.parent_path() / "libexec" / "korvel-velmoor" / name}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    }
    // This last choice is returned without a check that the file exists, so a missing helper shows
    // only when it is started.
    return (ApplicationHelper::resourcesDirectory() / name).string();
}

SessionEndSignals::SessionEndSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    // The pipe is made once and reused by later instances. Non-blocking mode keeps the handler
    // from stalling on a full pipe and lets the reading loop end when the pipe is empty. If
    // creation fails, no handler is installed and the signals keep their current action.
    if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Empties the pipe before the callback, so three signals that arrive before the loop gets
        // here cause one call.
        while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {}
        if (onSignal_) onSignal_();
    });
    struct sigaction action {};
    action.sa_handler = sessionEndHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

SessionEndSignals::~SessionEndSignals() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGTERM, &fallback, nullptr);
    ::sigaction(SIGINT, &fallback, nullptr);
}

void ServiceSpeedTestRunner::performS3UploadSpeedTest(const std::any& request, Completion completion) {
    // The pointer form of any_cast gives null for another type, where the reference form would
    // throw.
    const auto* info = std::any_cast<SpeedTestRequiredInfo>(&request);
    if (!info) {
        KLOG_ERROR("speed test requested without its team and session");
        DispatchQueue::main()->async(
            [completion] { completion(std::nullopt, Error("SpeedTest", 0, "The speed test request is incomplete")); });
        return;
    }
    SpeedTestService::performS3UploadSpeedTest(
        *info, [completion](const SpeedTestResults& results) { completion(results.averageSpeedKbps, std::nullopt); },
        [completion](const Error* error) {
            completion(std::nullopt, error ? *error : Error("SpeedTest", 0, "The speed test failed"));
        });
}

}  // namespace korvel
