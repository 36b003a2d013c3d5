/*
 * Drives the screen shown while a project is encoded and uploaded: publish notices become fields
 * of state_, and notify reports the change. setProject fills in what shows first, viewActive adds
 * the observers and viewInactive takes them away. Notices may arrive on other threads, so the
 * observers pass through onMain, which runs the effect on the main thread and only while the
 * screen is active. Errors raise one alert at a time, and starting over or cancelling is announced
 * as a project notice for others to act on.
 */
#include "Shell/UploadScreen.h"

#include <set>

#include "Data/EncodedVideo.h"
#include "Data/PublishSettings.h"
#include "Data/PublishedFile.h"
#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Publish/PublishNotices.h"
#include "Shell/SupportPages.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/KorvelClient.h"
#include "Utils/PreferenceController.h"
#include "Utils/ProjectNotices.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {

void logWorkflowEvent(const char* event) { KLOG_INFO("{}", logWorkflow(event, Dict{})); }

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again: "a/b/c" gives "a%2Fb%2Fc". from must not be empty, since an empty one is found at every
// position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The return code of an alert's second button.
constexpr int kSecondButton = 1;

}  // namespace

// The callbacks below use weak_from_this, which yields a live pointer only when a shared_ptr owns
// the screen.
std::shared_ptr<UploadScreen> UploadScreen::make(Seams seams) {
    return std::shared_ptr<UploadScreen>(new UploadScreen(std::move(seams)));
}

// center must be set, as it is dereferenced here. The fallback for serverAddress comes before the
// title, because hostName calls it.
UploadScreen::UploadScreen(Seams seams) : seams_(std::move(seams)), observations_(*seams_.center) {
    if (!seams_.serverAddress) seams_.serverAddress = [] { return PreferenceController::serverAddress(); };
    state_.viewOnlineTitle = "View these Clips now on " + hostName();
}

UploadScreen::~UploadScreen() { viewInactive(); }

std::string UploadScreen::hostName() const { return seams_.serverAddress().value_or(""); }

void UploadScreen::notify() {
    if (changed_) changed_();
}

// On the main thread f runs at once, elsewhere it is queued. active_ is looked at when f is about
// to run, so an event queued before viewInactive and reached after it is dropped.
void UploadScreen::onMain(std::function<void(UploadScreen&)> f) {
    if (isMainThread()) {
        if (active_) f(*this);
        return;
    }
    std::weak_ptr<UploadScreen> weak = weak_from_this();
    DispatchQueue::main()->async([weak, f = std::move(f)] {
        auto self = weak.lock();
        if (self && self->active_) f(*self);
    });
}

AlertSpec UploadScreen::encodingErrorAlert() const {
    return {AlertStyle::Warning,
            "Sorry, there was a problem encoding your video.",
            "We will automatically retry every few seconds. If you continue to have trouble please contact support: " +
                SupportPages::supportPage(),
            {"OK"}};
}

AlertSpec UploadScreen::uploadingErrorAlert() const {
    return {AlertStyle::Warning,
            "Sorry, there was a problem uploading your video.",
            "Check your internet connection and firewall settings. We will automatically retry the upload "
            "every few seconds. You can also restart Korvel Velmoor by pressing Ctrl+Shift+R. If you "
            "continue to have trouble please visit support: " +
                SupportPages::supportPage() + ".",
            {"OK", "Restart Velmoor"}};
}

bool UploadScreen::alertShowHelp() { return seams_.urls && seams_.urls->openWebPage(SupportPages::firewallHelpPage()); }

AlertSpec UploadScreen::cancelAlert() {
    return {AlertStyle::Critical,
            "Cancel and Start Over",
            "If you cancel now, you will have to start over from the beginning.",
            {"Cancel & Start Over", "Continue with Upload"}};
}

// A slash in the playlist's name is escaped so that it does not read as one more level: season
// "S", game "G", category "C" and playlist "a/b" give "/S/G/C/a%2Fb", or "/a%2Fb" when exchange
// only. Unset names leave empty levels.
std::string UploadScreen::libraryPathOf(const PublishSettings& settings) {
    std::string playlist = replaceAll(settings.playlistName().value_or(""), "/", "%2F");
    if (settings.isExchangeOnly()) return "/" + playlist;
    return "/" + settings.seasonName().value_or("") + "/" + settings.gameName().value_or("") + "/" +
           settings.categoryName().value_or("") + "/" + playlist;
}

// To be called before viewActive, which reads the publish settings once, on activation.
void UploadScreen::setProject(std::shared_ptr<Project> project) {
    project_ = std::move(project);
    // What the view shows before activation: the bars empty, the banner's first text, and
    // the clips already online.
    clipComplete();
}

void UploadScreen::viewActive() {
    if (active_) return;
    active_ = true;
    logWorkflowEvent("Transitioned to Phase 4");
    logWorkflowEvent("UploadStart");
    // The review screen's edits can no longer be undone.
    if (seams_.clearUndoHistory) seams_.clearUndoHistory();

    std::weak_ptr<UploadScreen> weak = weak_from_this();
    if (seams_.network) {
        networkToken_ = seams_.network->addObserver(seams_.networkKey, [weak](const std::string&) {
            if (auto self = weak.lock()) self->onMain([](UploadScreen& s) { s.reachabilityChanged(); });
        });
    }
    state_.isErrorVisible = false;

    auto observe = [this, weak](const char* name, std::function<void(UploadScreen&, const Notification&)> handle) {
        observations_.add(name, [weak, handle](const Notification& n) {
            auto self = weak.lock();
            if (!self) return;
            // Read on the posting thread; the effect runs on the main thread.
            auto copy = std::make_shared<Notification>(n);
            self->onMain([handle, copy](UploadScreen& s) { handle(s, *copy); });
        });
    };
    observe(Notice::TotalEncodingProgress, [](UploadScreen& s, const Notification& n) {
        if (auto p = PublishNotices::readTotalEncodingProgress(n)) s.encodeProgress(p->progressPercentage);
    });
    observe(Notice::TotalUploadingProgress, [](UploadScreen& s, const Notification& n) {
        if (auto p = PublishNotices::readTotalUploadingProgress(n)) s.uploadProgress(p->progressPercentage);
    });
    observe(Notice::PublishDidComplete, [](UploadScreen& s, const Notification&) { s.publishComplete(); });
    observe(Notice::ClipDidComplete, [](UploadScreen& s, const Notification&) { s.clipComplete(); });
    observe(Notice::ClipDidErrorEncoding, [](UploadScreen& s, const Notification&) { s.encodingError(); });
    observe(Notice::ClipDidErrorUploading, [](UploadScreen& s, const Notification&) { s.uploadingError(); });

    if (project_) {
        if (auto settings = project_->publishSettings()) {
            state_.libraryPath = libraryPathOf(*settings);
            if (settings->showStatsSheet() && seams_.showScoreSheet)
                seams_.showScoreSheet(settings->statsUrl(), settings->gameId(), settings->sportId());
        }
    }
    // The banner's first report.
    reachabilityChanged();
    // reachabilityChanged reports only a change of the banner, so the new library path needs its
    // own report.
    notify();
}

// May run twice, as the destructor calls it too; the token is zeroed so that the observer is
// removed once.
void UploadScreen::viewInactive() {
    active_ = false;
    if (seams_.network && networkToken_) {
        seams_.network->removeObserver(networkToken_);
        networkToken_ = 0;
    }
    observations_.removeAll();
}

void UploadScreen::encodeProgress(double value) {
    state_.encodeProgress = value;
    changeInternetWarningText();
    notify();
}

void UploadScreen::uploadProgress(double value) {
    state_.uploadProgress = value;
    notify();
}

// The text switches when encoding reaches 1.0 (0.99 leaves it as it was), and no branch here sets
// it back.
void UploadScreen::changeInternetWarningText() {
    if (state_.encodeProgress >= 1.0)
        state_.noInternetText = "We can\u2019t upload your clips to " + hostName() + " until you reconnect.";
}

// Counts videos by object id, so one shared by two clips counts once. With video 7 attached in
// both clips and video 8 not yet attached in the second, the result is 1. States after attached
// count as well.
long UploadScreen::completedClipCount() const {
    if (!project_) return 0;
    std::set<ObjectId> counted;
    long count = 0;
    for (const auto& clip : project_->clips()) {
        for (const auto& video : clip->encodedVideos()) {
            if (!counted.insert(video->objectId()).second) continue;
            if (video->publishState() >= PublishStateAttached) ++count;
        }
    }
    return count;
}

void UploadScreen::clipComplete() {
    long n = completedClipCount();
    state_.viewOnlineTitle = n != 0 ? "View these " + std::to_string(n) + " Clips now on " + hostName()
                                    : "View these Clips now on " + hostName();
    state_.canViewOnline = n > 0;
    notify();
}

void UploadScreen::publishComplete() {
    logWorkflowEvent("UploadComplete");
    state_.isProjectComplete = true;
    notify();
}

// Acts only when the banner has to change, so repeated reports of the same state cause no notify.
// After completion no new warning comes up, but one already showing is still cleared. Without a
// probe the network counts as reachable.
void UploadScreen::reachabilityChanged() {
    bool reachable = seams_.isNetworkReachable ? seams_.isNetworkReachable() : true;
    if (reachable && state_.noInternetWarningVisible) {
        state_.noInternetWarningVisible = false;
        notify();
    } else if (!reachable && !state_.noInternetWarningVisible && !state_.isProjectComplete) {
        state_.noInternetWarningVisible = true;
        notify();
    }
}

// isErrorVisible is shared with uploadingError, so errors repeated by the retries raise no second
// alert while one is up. It is set before runAlert, so that an answer given at once is not
// overwritten.
void UploadScreen::encodingError() {
    if (state_.isErrorVisible || !seams_.alerts) return;
    state_.isErrorVisible = true;
    std::weak_ptr<UploadScreen> weak = weak_from_this();
    seams_.alerts->runAlert(encodingErrorAlert(), [weak](int) {
        if (auto self = weak.lock()) self->alertDidEnd(false);
    });
    notify();
}

void UploadScreen::uploadingError() {
    bool reachable = seams_.isNetworkReachable ? seams_.isNetworkReachable() : true;
    // Offline failures raise no alert: the no-internet banner stands for them.
    if (!reachable || state_.isErrorVisible || !seams_.alerts) return;
    state_.isErrorVisible = true;
    std::weak_ptr<UploadScreen> weak = weak_from_this();
    seams_.alerts->runAlertWithHelp(
        uploadingErrorAlert(),
        [weak] {
            if (auto self = weak.lock()) self->alertShowHelp();
        },
        [weak](int button) {
            if (auto self = weak.lock()) self->alertDidEnd(button == kSecondButton);
        });
    notify();
}

void UploadScreen::alertDidEnd(bool restart) {
    if (restart && seams_.restartApp) seams_.restartApp();
    state_.isErrorVisible = false;
    notify();
}

void UploadScreen::viewPlaylistOnline() {
    if (!project_ || !seams_.urls) return;
    auto settings = project_->publishSettings();
    if (!settings) return;
    const std::string server = hostName();
    // The service's ids are escaped, so none can change the address's path or query.
    const std::string team = KorvelClient::pathSegment(settings->teamId().value_or(""));
    // An exchange is addressed by team alone, a library playlist by team and playlist: team 12 and
    // playlist 34 give the path /library/12?playlist=34, the exchange /exchange/12.
    std::string url;
    if (settings->isExchangeOnly())
        url = "https://" + server + "/exchange/" + team;
    else
        url = "https://" + server + "/library/" + team +
              "?playlist=" + KorvelClient::percentEscape(settings->playlistId().value_or(""));
    seams_.urls->openWebPage(url);
}

// The application's delegate observes this notice and lets go of the project, which also runs an
// update install held back for it.
void UploadScreen::startOver() {
    logWorkflowEvent("WorkflowComplete");
    WorkflowNotices::postProjectNotice(Notice::ProjectDidComplete, nullptr);
}

// The notice is posted from the alert's answer, not here, and not at all once the screen is gone.
void UploadScreen::cancel() {
    if (!seams_.alerts) return;
    std::weak_ptr<UploadScreen> weak = weak_from_this();
    seams_.alerts->runAlert(cancelAlert(), [weak](int button) {
        if (!weak.lock()) return;
        // Anything but "Continue with Upload" cancels; Escape picks that button.
        if (button != kSecondButton) ProjectNotices::post(ProjectNotices::ProjectDidCancel{});
    });
}

}  // namespace korvel
