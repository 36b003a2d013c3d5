#pragma once
// What the publish coordinator asks of the application: whether the coach is answering a
// sheet or an alert, and the restart of the whole application (the stall watchdog's last
// resort). The application delegate implements it and installs itself at launch; the
// headless probe installs a stand-in that exits for a rerun; tests install fakes.
//
// Thread-safety: install and read from any thread; the coordinator calls the delegate on the
// main thread only.
#include <memory>

namespace korvel {

// How long an exit waits for the publish's service calls already sent to be answered (and
// their ids saved), in seconds: the application's quit and the headless probe alike.
inline constexpr double kPublishExitSettleSeconds = 60.0;

class PublishApplicationDelegate {
public:
    virtual ~PublishApplicationDelegate() = default;
    // Logs, starts the relaunch helper and quits without the quit question.
    virtual void restartApp() = 0;
    // Whether a sheet or an alert of the application is up (a restart would lose its answer).
    virtual bool isShowingSheetOrAlert() const = 0;

    // The installed delegate (none before the application installs one: no restart then).
    static std::shared_ptr<PublishApplicationDelegate> installed();
    static void install(std::shared_ptr<PublishApplicationDelegate> delegate);
};

}  // namespace korvel
