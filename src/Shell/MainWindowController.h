#pragma once
// The main window's controller: the four phase screens shown one at a time, the open project
// and its progressState, the resume of an unfinished project at launch and the clean-up of
// old ones, the delete of a completed or cancelled project, error sheets, the once-per-process
// upload speed test with its slow-line warning, and the two keys that reveal the log and data
// folders.
//
// Widget-free: it reaches the window through WindowHost, AlertPresenter and UrlOpener and
// makes its screens through a registry of class name to factory, so tests drive it with fakes.
//
// Thread-safety: made, used and destroyed on the main thread. The workflow notifications may
// be posted on any thread: the state handlers set and save on the posting thread and run the
// change of screen on the main queue, waiting for it.
#include <map>
#include <memory>
#include <string>

#include "Data/Project.h"
#include "Platform/NotificationCenter.h"
#include "Shell/AppSeams.h"

namespace korvel {

namespace ScreenClass {
inline constexpr const char* Import = "MainViewController";
inline constexpr const char* Review = "ReviewViewController";
inline constexpr const char* Organize = "OrganizeViewController";
inline constexpr const char* Upload = "UploadViewController";
}  // namespace ScreenClass

// The user-info key of QZViewIsActiveNotification that names the new screen's class.
inline constexpr const char* kViewIsActiveViewKey = "View";

class MainWindowController {
public:
    struct Seams {
        WindowHost* window = nullptr;
        AlertPresenter* alerts = nullptr;
        UrlOpener* urls = nullptr;
        SpeedTestRunner* speedTest = nullptr;  // none: the speed test is not run
    };

    // Registers the notification handlers on the default centre.
    explicit MainWindowController(Seams seams);
    ~MainWindowController();
    MainWindowController(const MainWindowController&) = delete;
    MainWindowController& operator=(const MainWindowController&) = delete;

    // A screen class the window can show; a later registration of a name replaces it.
    void registerScreen(const std::string& className, ScreenFactory factory);
    bool hasScreen(const std::string& className) const { return registry_.count(className) != 0; }

    // Once, after the window is shown: resumes an unfinished project or shows the import
    // screen after clearing away what is left of old projects.
    void loadInitialScreen();
    // Makes the screen of that class and shows it in place of the current one; false (and
    // nothing changes) for a class that is not registered.
    bool changeViewTo(const std::string& className);

    // The key-down monitor: characters are the typed text with Shift applied but Ctrl
    // ignored ("l", "L"). True when the key revealed a folder; the event is passed on
    // either way.
    bool handleKeyDown(bool command, bool shift, const std::string& characters);

    const std::shared_ptr<Project>& project() const { return project_; }
    const ScreenPtr& currentScreen() const { return current_; }
    std::string currentScreenClassName() const { return current_ ? current_->screenClassName() : std::string(); }
    // Whether the controller takes part in the window's close (from a project's start to its
    // deletion).
    bool isWindowDelegate() const { return windowDelegate_; }

    // The quit question is asked by the application, which the window's close reaches: true
    // when a project below the published state is open.
    bool needsQuitQuestion() const;

    // The process-wide flag of the speed test, for tests that run it more than once.
    static void resetSpeedTestFlagForTesting();

    // The alert texts, as the coach reads them.
    static AlertSpec quitAlert();
    static AlertSpec slowConnectionAlert();

private:
    void setStateAndAdvance(int16_t state, const char* nextScreen, bool countClips);
    void changeToStep(const std::string& className);
    void projectStart(const Notification& notification);
    void projectComplete();
    void projectCancel();
    void displayErrorSheet(const Notification& notification);
    void performSpeedTest(const Notification& notification);
    bool checkForExistingProjects();
    bool loadProject(const std::shared_ptr<Project>& project);
    void deleteProject(const std::shared_ptr<Project>& project);

    Seams seams_;
    std::map<std::string, ScreenFactory> registry_;
    ScreenPtr current_;
    std::shared_ptr<Project> project_;
    bool windowDelegate_ = false;
    NotificationObservations observations_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel
