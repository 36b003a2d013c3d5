#pragma once
// The upload screen's logic (phase 4), apart from its widgets: the two totals the publish
// coordinator posts, where the clips go in the coach's library, how many clips are online,
// the completed state, the offline banner, the encoding and uploading error sheets (one at a
// time), the restart offered from the uploading sheet, the score sheet on entry, and the
// actions view online, start over and cancel.
//
// The view reads state() whenever `changed` is called and draws it; it owns nothing else.
//
// Thread-safety: made, used and destroyed on the main thread. The notices it observes may be
// posted on any thread (the upload total is posted on an upload's own thread): each handler
// moves its effect to the main queue, holding the screen only weakly, and a screen that has
// been made inactive ignores what still arrives.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Data/Project.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Observable.h"
#include "Shell/AppSeams.h"

namespace korvel {

struct UploadScreenState {
    double encodeProgress = 0;  // 0 to 1
    double uploadProgress = 0;  // 0 to 1
    std::string libraryPath;
    std::string viewOnlineTitle;
    bool canViewOnline = false;
    bool isProjectComplete = false;
    bool noInternetWarningVisible = false;
    // None: the banner keeps the text it was made with.
    std::optional<std::string> noInternetText;
    bool isErrorVisible = false;
};

class UploadScreen : public std::enable_shared_from_this<UploadScreen> {
public:
    struct Seams {
        AlertPresenter* alerts = nullptr;
        UrlOpener* urls = nullptr;
        NotificationCenter* center = &NotificationCenter::defaultCenter();
        // The observable reachability, its key and its current value.
        Observable* network = nullptr;
        std::string networkKey;
        std::function<bool()> isNetworkReachable;
        // The application's restart (no quit question).
        std::function<void()> restartApp;
        // The score sheet: stats link, game id, sport id.
        std::function<void(const std::optional<std::string>&, const std::optional<std::string>&,
                           const std::optional<std::string>&)>
            showScoreSheet;
        // Empties the window's undo history.
        std::function<void()> clearUndoHistory;
        // The service's web host, named in the texts and the playlist's address.
        std::function<std::optional<std::string>()> serverAddress;
    };

    static std::shared_ptr<UploadScreen> make(Seams seams);
    ~UploadScreen();
    UploadScreen(const UploadScreen&) = delete;
    UploadScreen& operator=(const UploadScreen&) = delete;

    // Called on the main thread whenever state() changed.
    void setChangedHandler(std::function<void()> changed) { changed_ = std::move(changed); }
    const UploadScreenState& state() const { return state_; }

    void setProject(std::shared_ptr<Project> project);
    const std::shared_ptr<Project>& project() const { return project_; }
    // Starts the observations, shows the score sheet when organise asked for it.
    void viewActive();
    // Stops every observation; doing it twice does no harm.
    void viewInactive();

    // Encoded videos of the project's clips attached to their service clip.
    long completedClipCount() const;

    // The actions.
    void viewPlaylistOnline();
    void startOver();
    void cancel();

    // The uploading sheet's Help button: the firewall help page; whether it opened.
    bool alertShowHelp();

    // The texts, as the coach reads them.
    AlertSpec encodingErrorAlert() const;
    AlertSpec uploadingErrorAlert() const;
    static AlertSpec cancelAlert();
    // "/season/game/category/playlist", or "/playlist" for an exchange-only project; only the
    // playlist's name has its "/" escaped.
    static std::string libraryPathOf(const PublishSettings& settings);

private:
    explicit UploadScreen(Seams seams);
    std::string hostName() const;
    void notify();
    // Runs f on the main thread with the screen, at once when already there.
    void onMain(std::function<void(UploadScreen&)> f);
    void encodeProgress(double value);
    void uploadProgress(double value);
    void changeInternetWarningText();
    void clipComplete();
    void publishComplete();
    void reachabilityChanged();
    void encodingError();
    void uploadingError();
    void alertDidEnd(bool restart);

    Seams seams_;
    std::function<void()> changed_;
    UploadScreenState state_;
    std::shared_ptr<Project> project_;
    bool active_ = false;
    NotificationObservations observations_;
    Observable::Token networkToken_ = 0;
};

}  // namespace korvel
