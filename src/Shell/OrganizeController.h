#pragma once
// The organise screen's state, free of widgets: the login gate, the coach's teams and the
// team's share groups, the season's schedule, the selections and the sheets. The work is the
// workflow library's: the rules (which season, game and category follow from the recording
// date, the playlist names, when Next is enabled, what goes into the publish settings, the web
// pages) are OrganizeChoiceRules, OrganizeCompletion and OrganizeWebPages; the lists' requests
// with their repeats and the schedule's refresh are OrganizeLoads; the score, stats-link and
// basketball questions are OrganizeProbes; the logins go through ServiceSession.
//
// Next is the workflow library's OrganizeNext: it finds the category id and checks the team's
// storage; only when both have passed are the project's publish settings written, and then
// the controller announces organising as done. A Next that stops, or Back, leaves the stored
// settings as they were.
//
// The screen (a Qt widget) implements OrganizeView and forwards the coach's actions here;
// tests drive the controller with a fake view, a fake login sheet and the fake service.
//
// Thread-safety: made, used and destroyed on the main thread; every service reply, delayed
// repeat and timer tick arrives on the main queue. showConnectionError alone may be called
// on any thread (it moves itself to the main queue). Every callback holds a weak reference:
// after viewInactive or destruction, late replies, repeats, timer ticks and login notices
// do nothing, so nothing acts on a project that was cancelled or has moved on.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Data/Project.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Observable.h"
#include "ServiceRecords/Game.h"
#include "ServiceRecords/Group.h"
#include "ServiceRecords/Team.h"
#include "ServiceRecords/TreeCategory.h"
#include "Shell/AppSeams.h"
#include "Workflow/OrganizeChoice.h"
#include "Workflow/OrganizeCompletion.h"
#include "Workflow/OrganizeLoads.h"
#include "Workflow/OrganizeNext.h"
#include "Workflow/OrganizeProbes.h"
#include "Workflow/OrganizeWebPages.h"
#include "Workflow/ServiceSession.h"

namespace korvel {

enum class OrganizeTable { Category, Season, Game, Camp };

// The screen's own sheets. The connection and no-internet sheets are alerts whose texts the
// controller gives; the two storage sheets are panels of the screen's form.
enum class OrganizeSheet { ConnectionError, NoInternet, OutOfSpace, WillGoOver };

// Return codes of the sheets as the controller reads them.
namespace OrganizeSheetCode {
inline constexpr int FirstButton = 1000;    // the coach pressed the alert's (only) button
inline constexpr int EndedByScreen = 1001;  // the controller took the no-internet sheet down
inline constexpr int StorageSheetEnded = -1001;
}  // namespace OrganizeSheetCode

// What the controller asks of the screen. Everything runs on the main thread.
class OrganizeView {
public:
    virtual ~OrganizeView() = default;
    // Lists, selections, flags or the name changed: the view reads the controller again.
    virtual void stateDidChange() = 0;
    // Selects the row alone (-1: no row) and scrolls it into view. The view does not report a
    // selection it was told to make.
    virtual void selectRow(OrganizeTable table, int row, bool giveFocus) = 0;
    // Shows the sheet on the screen's window; when the coach ends it, the view calls
    // OrganizeController::sheetDidEnd with the code.
    virtual void beginSheet(OrganizeSheet sheet) = 0;
    // Takes the sheet down (nothing when it is not up) and calls sheetDidEnd with the code.
    virtual void endSheet(OrganizeSheet sheet, int returnCode) = 0;
    // The storage panel's spinner.
    virtual void setStorageSpinnerRunning(bool running) = 0;
};

class OrganizeController : private OrganizeNextHost, private OrganizeProbesHost, private OrganizeLoadsHost {
public:
    struct Seams {
        OrganizeView* view = nullptr;
        AlertPresenter* alerts = nullptr;  // the cancel question
        UrlOpener* urls = nullptr;         // web pages
        Observable* network = nullptr;     // isNetworkReachable; none: always reachable
        std::function<bool()> isNetworkReachable;
        // The session identifier sent with the speed test request; none: the shared publish
        // coordinator's, the one its uploads carry.
        std::function<std::optional<std::string>()> sessionIdentifier;
        // Forgets the stored user and password and the session (the login sheet's logout).
        std::function<void()> logout;
        // A date in the user's short date style, without time.
        std::function<std::string(const Date&)> shortDate;
        // The current time (Practice names of clips without a recording date).
        std::function<Date()> now;
        // The host of the maker's web site (help pages).
        std::string webHost;
    };

    // The fixed categories of the category table, in row order.
    static const std::vector<TreeCategory>& fixedCategories() { return OrganizeChoiceRules::fixedCategories(); }

    explicit OrganizeController(Seams seams);
    ~OrganizeController() override;
    OrganizeController(const OrganizeController&) = delete;
    OrganizeController& operator=(const OrganizeController&) = delete;

    // ---- ProjectReceiver, as the screen forwards it ----
    void setProject(std::shared_ptr<Project> project) { project_ = std::move(project); }
    const std::shared_ptr<Project>& project() const { return project_; }
    void viewActive();
    void viewInactive();

    // ---- The coach's actions ----
    void chooseTeam(int rowInShownTeams);
    void chooseGroup(int row);
    void tableSelectionDidChange(OrganizeTable table, int row);
    void setPlaylistName(const std::optional<std::string>& name);
    void goNext();
    void goBackToReview();
    void cancel();
    void goToManageSchedule();
    void goToUpload();
    void switchUser();
    void manageVideo();
    void manageContinue();
    // The connection alert's help button: opens the firewall help page.
    bool alertShowHelp();
    void sheetDidEnd(OrganizeSheet sheet, int returnCode);

    // ---- What the screen shows ----
    // The teams sorted by their description; the groups with "Nobody" first.
    const std::vector<std::shared_ptr<Team>>& shownTeams() const { return shownTeams_; }
    const std::vector<Group>& groups() const { return groups_; }
    std::vector<Season> shownSeasons() const;
    // The selected season's games through the game filter.
    std::vector<Game> shownGames() const;
    // The selected game's categories (the camp table).
    std::vector<TreeCategory> shownCamps() const;
    int selectedTeamRow() const;
    int selectedGroupRow() const { return selectedGroup_ ? *selectedGroup_ : -1; }

    const OrganizeChoice& choice() const { return choice_; }
    const std::shared_ptr<Team>& selectedTeam() const { return choice_.team; }
    const Season* selectedSeason() const { return choice_.season(); }
    const std::optional<Group>& selectedGroup() const { return choice_.group; }
    const std::optional<TreeCategory>& selectedCategory() const { return choice_.category; }
    const std::optional<Game>& selectedGame() const { return choice_.game; }
    const std::optional<TreeCategory>& selectedCamp() const { return choice_.camp; }
    const std::optional<std::string>& playlistName() const { return choice_.playlistName; }
    const std::optional<std::string>& username() const { return username_; }

    bool canGoNext() const { return canGoNext_; }
    bool isGameCategorySelected() const { return OrganizeChoiceRules::rulesFor(choice_.category).isGameCategory; }
    bool isPlaylistEditable() const { return OrganizeChoiceRules::rulesFor(choice_.category).isPlaylistEditable; }
    bool isCampGameSelected() const { return choice_.isCampGameSelected(); }
    bool loggingIn() const { return loggingIn_; }
    bool loadingTeams() const { return loads_->loadingTeams(); }
    bool loadingGroups() const { return loads_->loadingGroups(); }
    bool loadingSchedule() const { return loads_->loadingSchedule(); }
    bool gettingCategory() const { return next_->isRunning(); }
    bool isErrorVisible() const { return isErrorVisible_; }
    bool isNoInternetAlertVisible() const { return isNoInternetAlertVisible_; }
    bool isScheduleRefreshRunning() const { return loads_->isScheduleRefreshRunning(); }
    bool wasOverLimit() const { return next_->wasOverLimit(); }
    // Layout: the exchange-only layout (no season and camp columns), and the warning box's
    // height (41 points for a team the application cannot publish for, else 0).
    bool usesExchangeOnlyLayout() const { return eoLayout_; }
    double basketballWarningHeight() const { return basketballWarningHeight_; }

    // ---- The alerts' texts, as the coach reads them ----
    static AlertSpec connectionAlert(const std::string& serviceHost, const std::string& supportPage);
    static AlertSpec noInternetAlert();
    static AlertSpec cancelAlert();
    // Next found no category of the team's library for a non-game playlist.
    static AlertSpec missingCategoryAlert();

    // The web pages, as the workflow library makes them.
    static std::string firewallHelpPage(const std::string& webHost) {
        return OrganizeWebPages::firewallHelpPage(webHost);
    }
    static std::string supportPage(const std::string& webHost) { return OrganizeWebPages::supportPage(webHost); }
    static std::string manageSchedulePage(const std::string& host, const Team& team, const Season* season) {
        return OrganizeWebPages::manageSchedulePage(host, team, season);
    }
    static std::string eventsPage(const std::string& host, const std::optional<std::string>& teamId) {
        return OrganizeWebPages::eventsPage(host, teamId);
    }
    static std::string storagePage(const std::string& host, const std::optional<std::string>& teamId) {
        return OrganizeWebPages::storagePage(host, teamId);
    }
    static bool isWebLink(const std::string& url) { return OrganizeWebPages::isWebLink(url); }

    // Called on any thread.
    void showConnectionError() override;
    void hideConnectionError() override;

private:
    struct Alive;
    bool isLive() const;
    template <class F>
    auto guarded(F f);

    void loginSucessful();
    void setSelectedTeam(std::shared_ptr<Team> team);
    void selectSeason(size_t index);
    void setSelectedSeason(std::optional<size_t> index);
    void checkGoNext();
    void setSelectedCamp(std::optional<TreeCategory> camp);
    void reachabilityChanged();
    void showNoInternet();
    void askForCancel(std::function<void(bool)> answer);

    void selectLibrarySpot();
    bool selectSameDayGame(const Date& date);
    bool selectFutureGame(const Date& date);
    void selectGame(size_t indexInSeason);
    void selectCategoryOfType(uint32_t classification);
    void selectCurrentSeason();
    void setSelectedCategory(std::optional<TreeCategory> category);
    void setSelectedGame(std::optional<Game> game);
    void applyPlaylistName(const std::optional<std::string>& name);

    // ---- OrganizeNextHost ----
    bool isNextLive() const override;
    std::shared_ptr<Project> nextProject() const override { return project_; }
    void nextStateDidChange() override;
    void showMissingCategory() override;
    void showOutOfSpace() override;
    void hideOutOfSpace() override;
    void showWillGoOver() override;
    void nextDidComplete(const std::shared_ptr<Project>& project) override;

    // ---- OrganizeProbesHost ----
    bool isProbeLive() const override;
    const OrganizeChoice& probeChoice() const override { return choice_; }
    std::shared_ptr<PublishSettings> probeSettings() override { return settings(); }
    void chosenTeamIsBasketball(bool isBasketball) override;

    // ---- OrganizeLoadsHost ----
    bool isLoadLive() const override;
    const OrganizeChoice& loadChoice() const override { return choice_; }
    void loadStateDidChange() override { changed(); }
    void teamsWillLoad() override;
    void teamsDidLoad(const std::vector<Team>& teams) override;
    void groupsWillLoad() override;
    void chooseNobodyGroup() override { chooseGroup(0); }
    void groupsDidLoad(const std::vector<Group>& sortedGroups) override;
    void scheduleWillLoad() override;
    void scheduleDidLoad(const std::vector<Game>& games) override;
    void scheduleDidRefresh(const std::vector<Game>& games, const std::optional<std::string>& keptGameId) override;

    std::optional<Date> firstClipRecordingDate() const;
    OrganizeChoiceRules::NamingContext naming() const;
    std::shared_ptr<PublishSettings> settings();
    void changed();

    Seams seams_;
    // The logins go through the session, one at a time with every other screen's and upload's.
    std::shared_ptr<ServiceSession> session_;
    std::shared_ptr<Project> project_;
    std::shared_ptr<Alive> alive_;
    // The Next sequence; its callbacks hold weak references to it, and it dies with this.
    std::shared_ptr<OrganizeNext> next_;
    // The score, stats-link and basketball questions; likewise held.
    std::shared_ptr<OrganizeProbes> probes_;
    // The teams, groups and schedule requests with their repeats and the refresh timer.
    std::shared_ptr<OrganizeLoads> loads_;
    bool active_ = false;
    NotificationObservations observations_;
    Observable::Token networkToken_ = 0;
    bool observingNetwork_ = false;

    std::vector<std::shared_ptr<Team>> teams_;       // reply order
    std::vector<std::shared_ptr<Team>> shownTeams_;  // sorted by description
    std::vector<Group> groups_;
    OrganizeChoice choice_;
    std::optional<size_t> selectedGroup_;  // index in groups_
    std::optional<std::string> username_;

    bool canGoNext_ = false;
    bool loggingIn_ = false;
    bool isErrorVisible_ = false, isNoInternetAlertVisible_ = false;
    bool eoLayout_ = false;
    double basketballWarningHeight_ = 0.0;
};

}  // namespace korvel
