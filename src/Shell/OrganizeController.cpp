/*
 * Holds the coach's choice of team, season, category, game, camp, share group and playlist name,
 * and decides when Next may run. The selection setters cascade: a team clears and picks a season,
 * a season loads its schedule, and a loaded schedule or a new category may pick a game and a name.
 * Loading, service questions and the Next sequence belong to loads_, probes_ and next_, which
 * report back through the methods here. All of them share choice_. Work begins in viewActive,
 * which waits for a session before loading teams, and viewInactive cancels it.
 */
#include "Shell/OrganizeController.h"

#include <algorithm>
#include <ctime>

#include "Data/PublishSettings.h"
#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Publish/PublishCoordinator.h"
#include "Services/LoginService.h"
#include "Services/SpeedTestService.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/KorvelClient.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"
#include "Workflow/ServiceSession.h"

using namespace korvel::OrganizeChoiceRules;

namespace korvel {

namespace {

void logWorkflowEvent(std::string_view event, const Dict* details = nullptr) {
    // The finished line is passed as an argument, not as the format, so braces in a team or game
    // name are not read as placeholders.
    KLOG_INFO("{}", logWorkflow(event, details));
}

std::tm localParts(const Date& date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    // localtime_r fills the caller's struct, whereas localtime shares one static buffer between
    // threads.
    localtime_r(&t, &parts);
    return parts;
}

std::string defaultShortDate(const Date& date) {
    std::tm parts = localParts(date);
    char text[64];
    // %x follows the current C locale. strftime returns 0 when the text does not fit, and building
    // the string from n then gives an empty one instead of reading an undefined buffer.
    size_t n = std::strftime(text, sizeof text, "%x", &parts);
    return std::string(text, n);
}

std::string serverHost() { return PreferenceController::serverAddress().value_or(""); }

}  // namespace

// The controller's life as its callbacks see it.
struct OrganizeController::Alive {
    // Valid as long as alive_ is held. Locking a weak pointer to this struct keeps the struct, not
    // the controller, so a callback must not run alongside the controller's destruction.
    OrganizeController* controller;
};

// The three helpers receive *this while construction is still under way, so they can keep the
// reference but not rely on the controller yet. Missing seams get working defaults here, which is
// why shortDate, now and logout are later used without a fallback. The default logout holds its
// own reference to the session that was current at this point.
OrganizeController::OrganizeController(Seams seams)
    : seams_(std::move(seams)), session_(ServiceSession::current()), alive_(std::make_shared<Alive>(Alive{this})),
      next_(OrganizeNext::create(*this)), probes_(OrganizeProbes::create(*this)), loads_(OrganizeLoads::create(*this)) {
    if (!seams_.shortDate) seams_.shortDate = defaultShortDate;
    if (!seams_.now) seams_.now = [] { return std::chrono::system_clock::now(); };
    if (!seams_.logout) seams_.logout = [session = session_] { session->logout(); };
    // A login through the sheet, from this screen or elsewhere, starts the team load.
    std::weak_ptr<Alive> weak = alive_;
    observations_.add(Notice::LoginServiceUserLoginInfoStored, [weak](const Notification&) {
        auto work = [weak] {
            // The activity test runs inside the work, on the main thread, because the screen may
            // be left between the notice and the queued call.
            if (auto a = weak.lock(); a && a->controller->active_) a->controller->loginSucessful();
        };
        if (isMainThread())
            work();
        else
            DispatchQueue::main()->async(work);
    });
}

OrganizeController::~OrganizeController() {
    observations_.removeAll();
    // Removed here as well as in viewInactive, for a controller destroyed while still active.
    if (observingNetwork_ && seams_.network) seams_.network->removeObserver(networkToken_);
    // From here on a weak lock fails, so callbacks still queued do nothing.
    alive_.reset();
}

bool OrganizeController::isLive() const { return active_; }

// Wraps a callback so that it runs only while the controller exists and is the active screen.
template <class F>
auto OrganizeController::guarded(F f) {
    // Holding only a weak pointer keeps a stored callback from extending the life seen by the
    // others. The wrapper does not change threads: the callback runs wherever its caller runs it,
    // unlike the login and network handlers, which move to the main queue.
    std::weak_ptr<Alive> weak = alive_;
    return [weak, f = std::move(f)](auto&&... args) {
        auto a = weak.lock();
        if (!a || !a->controller->active_) return;
        f(std::forward<decltype(args)>(args)...);
    };
}

void OrganizeController::changed() {
    if (seams_.view) seams_.view->stateDidChange();
}

// ---- Texts and addresses ----

AlertSpec OrganizeController::connectionAlert(const std::string& serviceHost, const std::string& supportPage) {
    return {AlertStyle::Warning,
            "Sorry, there was a problem connecting to " + serviceHost,
            "Check your internet connection and firewall settings. We will automatically retry the request every few "
            "seconds. If you continue to have trouble please contact support: " +
                supportPage,
            {"OK"}};
}

AlertSpec OrganizeController::noInternetAlert() {
    return {AlertStyle::Critical,
            "You're not connected to the internet",
            "You won't be able to organize your video clips until you reconnect.",
            {"Cancel & Start Over"}};
}

AlertSpec OrganizeController::cancelAlert() {
    return {AlertStyle::Critical,
            "Cancel and Start Over",
            "If you cancel now, you will have to start over from the beginning.",
            {"Cancel & Start Over", "Continue with Organize"}};
}

// ---- Activation and the login gate ----

void OrganizeController::viewActive() {
    active_ = true;
    logWorkflowEvent("Transitioned to Phase 3");
    // The flag keeps a second activation without a viewInactive between from adding another
    // observer and losing the first token.
    if (seams_.network && !observingNetwork_) {
        std::weak_ptr<Alive> weak = alive_;
        networkToken_ = seams_.network->addObserver("isNetworkReachable", [weak](const std::string&) {
            auto work = [weak] {
                if (auto a = weak.lock(); a && a->controller->active_) a->controller->reachabilityChanged();
            };
            if (isMainThread())
                work();
            else
                DispatchQueue::main()->async(work);
        });
        observingNetwork_ = true;
    }
    // An observer hears of later changes only, so the present state is read once by hand. A screen
    // opened while offline shows its sheet at once.
    reachabilityChanged();
    if (seams_.view) seams_.view->selectRow(OrganizeTable::Category, -1, false);
    // A returning screen starts without a category. The setter is used instead of a plain reset so
    // that the game, the playlist name and Next follow.
    if (choice_.category) setSelectedCategory(std::nullopt);
    username_ = PreferenceController::userName();
    loggingIn_ = true;
    changed();
    // Joins a login under way (a refused upload's, say) rather than starting a second one.
    session_->ensureSession().then(guarded([this](const Nothing&) { loginSucessful(); }));
}

void OrganizeController::viewInactive() {
    if (observingNetwork_ && seams_.network) seams_.network->removeObserver(networkToken_);
    observingNetwork_ = false;
    loads_->stopScheduleRefresh();
    // Back, or Next completed: nobody takes the replies of the lists, of Next's lookups or of
    // the questions about the choice any more.
    loads_->cancelRequests();
    next_->cancelRequests();
    probes_->cancelRequests();
    // Guarded callbacks and queued notices that arrive after this are dropped, even though the
    // controller still exists.
    active_ = false;
}

// The stored-login notice and the session replies of viewActive and switchUser all lead here. The
// user name is read again because the login may have changed it.
void OrganizeController::loginSucessful() {
    loggingIn_ = false;
    username_ = PreferenceController::userName();
    changed();
    loads_->loadTeams();
}

// ---- Teams ----

void OrganizeController::teamsWillLoad() {
    teams_.clear();
    shownTeams_.clear();
    // Clearing the team through its setter also drops the season with its schedule and disables
    // Next while the new list is on its way.
    setSelectedTeam(nullptr);
}

void OrganizeController::teamsDidLoad(const std::vector<Team>& teams) {
    const auto lastTeam = PreferenceController::lastTeam();
    std::shared_ptr<Team> remembered;
    for (const Team& t : teams) {
        auto team = std::make_shared<Team>(t);
        // The first match wins if an id is listed twice. lastTeam is tested first so that an
        // absent preference cannot match a team without an id.
        if (!remembered && lastTeam && team->teamId() == lastTeam) remembered = team;
        teams_.push_back(std::move(team));
    }
    shownTeams_ = teams_;
    // Only the shown list is sorted; teams_ keeps the loaded order. For teams loaded as B, A with
    // no remembered one, the rows read A, B and the default choice is still B, in row 1.
    std::stable_sort(shownTeams_.begin(), shownTeams_.end(),
                     [](const auto& a, const auto& b) { return a->description() < b->description(); });
    changed();
    if (!teams_.empty()) setSelectedTeam(remembered ? remembered : teams_.front());
}

int OrganizeController::selectedTeamRow() const {
    for (size_t i = 0; i < shownTeams_.size(); ++i)
        if (shownTeams_[i] == choice_.team) return int(i);
    return -1;
}

void OrganizeController::chooseTeam(int row) {
    if (row < 0 || size_t(row) >= shownTeams_.size()) return;
    // Choosing the same team again would clear its season and repeat the loads.
    if (shownTeams_[size_t(row)] == choice_.team) return;
    setSelectedTeam(shownTeams_[size_t(row)]);
}

void OrganizeController::setSelectedTeam(std::shared_ptr<Team> team) {
    Dict details{{"Team", team ? team->descriptionForLog() : std::string("(null)")}};
    logWorkflowEvent("ChangedTeam", &details);
    choice_.team = std::move(team);
    // The old index counts in the old team's seasons and must go first: index 3 means nothing for
    // a team with 2 seasons.
    setSelectedSeason(std::nullopt);
    if (!choice_.team) {
        checkGoNext();
        return;
    }
    auto info = SpeedTestRequiredInfo::initWithSchoolId(
        choice_.team->school().schoolId(), choice_.team->teamId(),
        seams_.sessionIdentifier ? seams_.sessionIdentifier()
                                 : PublishCoordinator::sharedInstance()->sessionIdentifier());
    // Posted for each team selected; the main window controller runs the test once in a process
    // and ignores the rest.
    NotificationCenter::defaultCenter().post(Notice::RunSpeedTest, std::any(info), nullptr);
    loads_->loadGroups();
    probes_->checkIsBasketballTeam();
    const auto& seasons = choice_.team->seasons();
    if (choice_.team->isExchangeOnly()) {
        eoLayout_ = true;
        // An exchange-only team gets its category chosen for it, and its season is then the first
        // one, whatever the recording date.
        selectCategoryOfType(Classification::GameFootage);
    } else {
        eoLayout_ = false;
        // The season that fits the first clip's date is preferred. The early return skips the
        // fallback to season 0, and Next has already been checked by setSelectedSeason.
        if (auto index = seasonOfRecording(seasons, firstClipRecordingDate())) {
            selectSeason(*index);
            changed();
            return;
        }
    }
    // A team without seasons has nothing to choose; Next stays disabled.
    if (!seasons.empty()) selectSeason(0);
    checkGoNext();
}

void OrganizeController::selectSeason(size_t index) {
    // An index past the end is ignored, so a caller may pass one without checking the team's list.
    if (!choice_.team || index >= choice_.team->seasons().size()) return;
    Dict details{{"Season", choice_.team->seasons()[index].description()}};
    logWorkflowEvent("ChangedSeason", &details);
    setSelectedSeason(index);
    if (seams_.view) seams_.view->selectRow(OrganizeTable::Season, int(index), false);
}

std::vector<Season> OrganizeController::shownSeasons() const {
    return choice_.team ? choice_.team->seasons() : std::vector<Season>{};
}

// ---- Share groups ----

void OrganizeController::groupsWillLoad() {
    groups_.clear();
    selectedGroup_.reset();
    // The chosen group goes together with its row, or the choice would still hold a group of the
    // previous team.
    choice_.group.reset();
    // Row 0 is the choice of sharing with no group and is available before the loaded groups
    // arrive.
    groups_.push_back(Group::initWithName("Nobody"));
}

void OrganizeController::groupsDidLoad(const std::vector<Group>& sortedGroups) {
    groups_.insert(groups_.end(), sortedGroups.begin(), sortedGroups.end());
    // A row picked while the groups were loading is kept. preferredGroup searches the whole list,
    // so the index it returns already counts the Nobody row in front.
    if (!selectedGroup_) chooseGroup(int(preferredGroup(groups_, PreferenceController::lastGroup())));
}

void OrganizeController::chooseGroup(int row) {
    if (row < 0 || size_t(row) >= groups_.size()) return;
    selectedGroup_ = size_t(row);
    choice_.group = groups_[size_t(row)];
    changed();
}

// ---- Next enabled ----

void OrganizeController::checkGoNext() {
    // The result is stored, and goNext relies on it. A setter that changes the choice has to come
    // through here, or the button would show an outdated answer.
    canGoNext_ = OrganizeChoiceRules::canGoNext(choice_);
    changed();
}

void OrganizeController::setPlaylistName(const std::optional<std::string>& name) {
    // The coach types only where the name is editable; generated names come another way.
    if (!rulesFor(choice_.category).isPlaylistEditable) return;
    applyPlaylistName(name);
}

void OrganizeController::applyPlaylistName(const std::optional<std::string>& name) {
    // Typed and generated names both pass through the cut, so choice_ does not hold a name that
    // skipped it.
    choice_.playlistName = cutPlaylistName(name);
    checkGoNext();
}

void OrganizeController::setSelectedCamp(std::optional<TreeCategory> camp) {
    choice_.camp = std::move(camp);
    checkGoNext();
}

// Rows come from the view, with -1 for no selection; a row outside the list becomes an empty
// choice. Game rows count only the listed games, so they index shownGames() and not the season's
// full list. If the first of three games is not listed, row 0 is the second game.
void OrganizeController::tableSelectionDidChange(OrganizeTable table, int row) {
    switch (table) {
    case OrganizeTable::Category: {
        const auto& c = fixedCategories();
        setSelectedCategory(row >= 0 && size_t(row) < c.size() ? std::optional(c[size_t(row)]) : std::nullopt);
        break;
    }
    case OrganizeTable::Game: {
        auto games = shownGames();
        setSelectedGame(row >= 0 && size_t(row) < games.size() ? std::optional(games[size_t(row)]) : std::nullopt);
        break;
    }
    case OrganizeTable::Season: {
        size_t count = choice_.team ? choice_.team->seasons().size() : 0;
        setSelectedSeason(row >= 0 && size_t(row) < count ? std::optional(size_t(row)) : std::nullopt);
        break;
    }
    case OrganizeTable::Camp: {
        auto camps = shownCamps();
        setSelectedCamp(row >= 0 && size_t(row) < camps.size() ? std::optional(camps[size_t(row)]) : std::nullopt);
        break;
    }
    }
}

// ---- Sheets ----

void OrganizeController::showConnectionError() {
    if (!isMainThread()) {
        std::weak_ptr<Alive> weak = alive_;
        DispatchQueue::main()->async([weak] {
            // After the hop only the controller's existence is checked, then the call starts over
            // on the main thread.
            if (auto a = weak.lock()) a->controller->showConnectionError();
        });
        return;
    }
    // Repeated failures may ask for the sheet again while it is up; the flag keeps it to one.
    if (isErrorVisible_) return;
    isErrorVisible_ = true;
    if (seams_.view) seams_.view->beginSheet(OrganizeSheet::ConnectionError);
    changed();
}

void OrganizeController::hideConnectionError() {
    if (!isErrorVisible_) return;
    // Lowered before the sheet ends, so a second call from within endSheet returns at once.
    isErrorVisible_ = false;
    if (seams_.view) seams_.view->endSheet(OrganizeSheet::ConnectionError, OrganizeSheetCode::EndedByScreen);
    changed();
}

bool OrganizeController::alertShowHelp() {
    if (!seams_.urls) return false;
    return seams_.urls->openWebPage(firewallHelpPage(seams_.webHost));
}

void OrganizeController::reachabilityChanged() {
    // Without a way to ask, the network counts as reachable and the sheet stays away.
    bool reachable = seams_.isNetworkReachable ? seams_.isNetworkReachable() : true;
    if (reachable) {
        if (isNoInternetAlertVisible_) {
            isNoInternetAlertVisible_ = false;
            if (seams_.view) seams_.view->endSheet(OrganizeSheet::NoInternet, OrganizeSheetCode::EndedByScreen);
            changed();
        }
    } else {
        showNoInternet();
    }
}

void OrganizeController::showNoInternet() {
    bool reachable = seams_.isNetworkReachable ? seams_.isNetworkReachable() : true;
    // Reachability is asked again here, so sheetDidEnd can call this freely: once the network is
    // back, the sheet does not return.
    if (isNoInternetAlertVisible_ || reachable) return;
    isNoInternetAlertVisible_ = true;
    if (seams_.view) seams_.view->beginSheet(OrganizeSheet::NoInternet);
    changed();
}

void OrganizeController::sheetDidEnd(OrganizeSheet sheet, int returnCode) {
    switch (sheet) {
    case OrganizeSheet::ConnectionError: isErrorVisible_ = false; break;
    case OrganizeSheet::NoInternet:
        // Must be cleared before showNoInternet runs below, which returns early while it is set.
        isNoInternetAlertVisible_ = false;
        if (returnCode == OrganizeSheetCode::FirstButton) {
            // The button only leads to a second question. If the coach declines, the sheet comes
            // back as long as the network is down.
            askForCancel(guarded([this](bool confirmed) {
                if (confirmed)
                    WorkflowNotices::postProjectNotice(Notice::ProjectDidCancel, nullptr);
                else
                    showNoInternet();
            }));
        } else if (returnCode != OrganizeSheetCode::EndedByScreen) {
            // Dismissed another way (Escape): the sheet's only way out is its button, so it
            // is back while the network is still down.
            showNoInternet();
        }
        break;
    case OrganizeSheet::OutOfSpace:
        if (seams_.view) seams_.view->setStorageSpinnerRunning(false);
        // The flag passed on tells whether the coach closed the sheet. StorageSheetEnded is the
        // code this controller uses itself in hideOutOfSpace and manageContinue, so those endings
        // pass false.
        next_->storageSheetDidEnd(OrganizeNext::StorageSheet::OutOfSpace,
                                  returnCode != OrganizeSheetCode::StorageSheetEnded);
        break;
    case OrganizeSheet::WillGoOver:
        next_->storageSheetDidEnd(OrganizeNext::StorageSheet::WillGoOver,
                                  returnCode != OrganizeSheetCode::StorageSheetEnded);
        break;
    }
    changed();
}

void OrganizeController::askForCancel(std::function<void(bool)> answer) {
    logWorkflowEvent("Cancel tapped");
    if (!seams_.alerts) {
        // With nobody to ask, the answer is no, and the project is kept.
        answer(false);
        return;
    }
    // Button 0 is the first in cancelAlert, the one that cancels; reordering that list would turn
    // the answer round.
    seams_.alerts->runAlert(cancelAlert(), [answer = std::move(answer)](int button) { answer(button == 0); });
}

// ---- Cancel, back, web pages, switch user ----

void OrganizeController::cancel() {
    askForCancel(guarded([](bool confirmed) {
        if (!confirmed) return;
        logWorkflowEvent("User cancel workflow");
        WorkflowNotices::postProjectNotice(Notice::ProjectDidCancel, nullptr);
    }));
}

void OrganizeController::goBackToReview() {
    logWorkflowEvent("Go back tapped");
    // The main window controller answers by showing the review screen, which makes this screen
    // inactive.
    WorkflowNotices::postProjectNotice(Notice::OrganizeDidGoBack, nullptr);
}

void OrganizeController::goToManageSchedule() {
    if (!choice_.team) return;
    if (seams_.urls) seams_.urls->openWebPage(manageSchedulePage(serverHost(), *choice_.team, selectedSeason()));
    // The coach may edit the schedule on the page just opened, so the list is refreshed until
    // viewInactive stops it. The replies arrive in scheduleDidRefresh.
    loads_->startScheduleRefresh();
}

void OrganizeController::goToUpload() {
    if (!choice_.team) return;
    if (seams_.urls) seams_.urls->openWebPage(eventsPage(serverHost(), choice_.team->teamId()));
}

void OrganizeController::switchUser() {
    logWorkflowEvent("Switch user tapped");
    // The old session is ended before the new login is asked for. loggingIn_ stays set until
    // loginSucessful.
    if (seams_.logout) seams_.logout();
    loggingIn_ = true;
    changed();
    session_->loginInitiatedByUser().then(guarded([this](const Nothing&) { loginSucessful(); }));
}

// ---- Schedule ----

void OrganizeController::scheduleWillLoad() {
    // The game is let go before its list is emptied, and the setter brings the name and Next into
    // line with that.
    setSelectedGame(std::nullopt);
    if (Season* season = choice_.season()) season->games().clear();
}

void OrganizeController::scheduleDidLoad(const std::vector<Game>& games) {
    if (Season* s = choice_.season()) s->games() = games;
    changed();
    // Runs once the view has been told of the new games, because it may select a row among them.
    selectLibrarySpot();
}

void OrganizeController::scheduleDidRefresh(const std::vector<Game>& games,
                                            const std::optional<std::string>& keptGameId) {
    Season* s = choice_.season();
    if (!s) return;
    s->games() = games;
    changed();
    if (!keptGameId) return;
    for (size_t i = 0; i < s->games().size(); ++i) {
        // The game is found by id, since its position may have moved: a game at index 1 sits at 2
        // after another is inserted before it. Selecting it again also takes over its changed
        // details. No new library spot is searched, so a refresh does not override the coach's
        // choice.
        if (s->games()[i].gameId() == keptGameId) {
            selectGame(i);
            return;
        }
    }
    // The selected game is no longer listed: the selection stays as it was.
    if (seams_.view && choice_.game) seams_.view->selectRow(OrganizeTable::Game, -1, false);
}

std::vector<Game> OrganizeController::shownGames() const {
    const Season* season = choice_.season();
    return season ? listedGames(season->games(), choice_.category) : std::vector<Game>{};
}

std::vector<TreeCategory> OrganizeController::shownCamps() const {
    return choice_.game ? choice_.game->categories() : std::vector<TreeCategory>{};
}

std::optional<Date> OrganizeController::firstClipRecordingDate() const {
    if (!project_) return std::nullopt;
    auto clips = project_->clips();
    if (clips.empty()) return std::nullopt;
    // The first clip speaks for the whole project in the season, the game search and the generated
    // names. Without a project or clips there is no date, and those searches are skipped.
    return clips.front()->recordingDate();
}

NamingContext OrganizeController::naming() const { return {firstClipRecordingDate(), seams_.now(), seams_.shortDate}; }

void OrganizeController::selectLibrarySpot() {
    auto date = firstClipRecordingDate();
    if (!date) return;
    switch (rulesFor(choice_.category).gameSearch) {
    case GameSearch::None: break;
    case GameSearch::SameDay: selectSameDayGame(*date); break;
    case GameSearch::Future: selectFutureGame(*date); break;
    case GameSearch::SameDayOrFuture:
        // A game on the recording day means the clips show that game, so the category changes to
        // game footage. Only when there is none does the search go on to a later game.
        if (selectSameDayGame(*date))
            selectCategoryOfType(Classification::GameFootage);
        else
            selectFutureGame(*date);
        break;
    }
}

bool OrganizeController::selectSameDayGame(const Date& date) {
    const Season* season = choice_.season();
    if (!season) return false;
    auto index = sameDayGame(season->games(), date);
    if (!index) return false;
    // The index counts in the season's full list; selectGame turns it into a table row.
    selectGame(*index);
    return true;
}

bool OrganizeController::selectFutureGame(const Date& date) {
    const Season* season = choice_.season();
    if (!season) return false;
    auto index = futureGame(season->games(), date);
    if (!index) return false;
    selectGame(*index);
    return true;
}

void OrganizeController::selectGame(size_t indexInSeason) {
    const Season* season = choice_.season();
    if (!season || indexInSeason >= season->games().size()) return;
    // A copy, as is the game in choice_: the season's list can be replaced by a refresh while the
    // choice stays usable.
    Game game = season->games()[indexInSeason];
    if (seams_.view) {
        int row = -1, shown = 0;
        for (size_t i = 0; i < season->games().size(); ++i) {
            // Unlisted games take no row. With games 0, 1, 2 and game 0 unlisted, index 2 becomes
            // row 1. If the wanted game is itself unlisted, row stays -1: the table is left alone
            // but the game is still chosen.
            if (!isGameListed(season->games()[i], choice_.category)) continue;
            if (i == indexInSeason) row = shown;
            ++shown;
        }
        if (row >= 0) seams_.view->selectRow(OrganizeTable::Game, row, false);
    }
    setSelectedGame(std::move(game));
}

void OrganizeController::selectCategoryOfType(uint32_t classification) {
    auto row = rowOfClassification(classification);
    if (!row) return;
    if (seams_.view) seams_.view->selectRow(OrganizeTable::Category, int(*row), false);
    // The table reports what it was made to select.
    setSelectedCategory(fixedCategories()[*row]);
}

void OrganizeController::selectCurrentSeason() {
    // An empty seasonIndex also differs from 0, so a team with no season chosen gets its first
    // one. If 0 is already chosen, the setter is skipped and the schedule is not loaded a second
    // time.
    if (seams_.view) seams_.view->selectRow(OrganizeTable::Season, 0, true);
    // Selecting another row than the one selected is reported by the table.
    if (choice_.team && !choice_.team->seasons().empty() && choice_.seasonIndex != size_t(0)) setSelectedSeason(0);
}

void OrganizeController::setSelectedSeason(std::optional<size_t> index) {
    choice_.seasonIndex = index;
    if (!index) {
        // Replies for the season that was selected are no longer wanted.
        loads_->dropSchedule();
        changed();
        return;
    }
    // The season must be in choice_ before the load starts, because the schedule replies are
    // stored through choice_.season().
    loads_->loadSchedule();
    checkGoNext();
}

void OrganizeController::setSelectedCategory(std::optional<TreeCategory> category) {
    Dict details{{"Category", category ? category->descriptionForLog() : std::string("(null)")}};
    logWorkflowEvent("ChangedCategory", &details);
    choice_.category = std::move(category);
    // Some categories do not belong to a game. For those the game is cleared and the first season
    // is selected before the library spot is searched.
    if (rulesFor(choice_.category).clearsGame) {
        // The list lets go of the game as well, or it would still show it chosen.
        if (seams_.view && choice_.game) seams_.view->selectRow(OrganizeTable::Game, -1, false);
        setSelectedGame(std::nullopt);
        selectCurrentSeason();
    }
    changed();
    // This may choose a game, which applies a name of its own, and may even come back into this
    // setter with game footage. The category's name is therefore applied after it, and from
    // choice_ rather than from the argument.
    selectLibrarySpot();
    applyPlaylistName(playlistNameForCategory(choice_, naming()));
    checkGoNext();
}

void OrganizeController::setSelectedGame(std::optional<Game> game) {
    Dict details{{"Game", game ? game->descriptionForLog() : std::string("(null)")}};
    logWorkflowEvent("ChangedGame", &details);
    choice_.game = std::move(game);
    // A camp belongs to the game it was chosen under, so it is dropped unless the new game is a
    // camp game.
    if (!choice_.isCampGameSelected()) choice_.camp.reset();
    applyPlaylistName(playlistNameForGame(choice_, naming()));
    // Asked after choice_.game is set, so the question concerns the new game, or none.
    probes_->checkHasGameScore();
    changed();
    checkGoNext();
}

// ---- Next ----

std::shared_ptr<PublishSettings> OrganizeController::settings() {
    if (!project_) return nullptr;
    auto s = project_->publishSettings();
    // Made on first use and attached to the project, not saved here. Null means there is no
    // project, or one without a context to create the settings in.
    if (!s) {
        auto context = project_->managedObjectContext();
        if (!context) return nullptr;
        s = PublishSettings::create(context);
        project_->setPublishSettings(s);
    }
    return s;
}

// Nothing of the choice reaches the publish settings here: the uploads wait for the school id,
// which must not be set before the category and the storage have passed.
void OrganizeController::goNext() {
    // A second click while the lookups run, or after they completed, is ignored.
    if (!canGoNext_ || next_->isRunning() || next_->isCompleted()) return;
    if (!project_ || !choice_.team || !choice_.category) return;
    next_->start(choice_);
}

AlertSpec OrganizeController::missingCategoryAlert() {
    return {AlertStyle::Warning,
            "This category is not available for the team",
            "The team's library has no place for this category in the chosen season. Choose another category or "
            "season, or contact support.",
            {"OK"}};
}

void OrganizeController::manageVideo() {
    // The team is the one held by next_, which the storage question is about, not the one in
    // choice_.
    if (seams_.urls && next_->choice().team)
        seams_.urls->openWebPage(storagePage(serverHost(), next_->choice().team->teamId()));
}

void OrganizeController::manageContinue() {
    // Ended with the screen's own code, so sheetDidEnd does not report it as closed by the coach;
    // the go-ahead follows separately.
    if (seams_.view) seams_.view->endSheet(OrganizeSheet::WillGoOver, OrganizeSheetCode::StorageSheetEnded);
    next_->continueOverLimit();
}

// ---- What Next asks of the screen ----

bool OrganizeController::isNextLive() const { return active_; }

void OrganizeController::nextStateDidChange() { changed(); }

void OrganizeController::showMissingCategory() {
    if (seams_.alerts) seams_.alerts->showSheet(missingCategoryAlert());
}

void OrganizeController::showOutOfSpace() {
    if (!seams_.view) return;
    seams_.view->beginSheet(OrganizeSheet::OutOfSpace);
    // The spinner runs as long as the sheet is up. It is stopped in hideOutOfSpace, and again in
    // sheetDidEnd for a sheet the coach closes.
    seams_.view->setStorageSpinnerRunning(true);
}

void OrganizeController::hideOutOfSpace() {
    if (!seams_.view) return;
    seams_.view->setStorageSpinnerRunning(false);
    seams_.view->endSheet(OrganizeSheet::OutOfSpace, OrganizeSheetCode::StorageSheetEnded);
}

void OrganizeController::showWillGoOver() {
    if (seams_.view) seams_.view->beginSheet(OrganizeSheet::WillGoOver);
}

void OrganizeController::nextDidComplete(const std::shared_ptr<Project>& project) {
    // The main window controller answers by raising the stored state to organized and showing the
    // upload screen.
    WorkflowNotices::postProjectNotice(Notice::OrganizeDidComplete, project);
}

// ---- What the service questions ask of the screen ----

bool OrganizeController::isProbeLive() const { return active_; }

bool OrganizeController::isLoadLive() const { return active_; }

void OrganizeController::chosenTeamIsBasketball(bool isBasketball) {
    // A height of 0 folds the warning away. checkGoNext also tells the view, so the new height
    // needs no call of its own.
    basketballWarningHeight_ = isBasketball ? 41.0 : 0.0;
    checkGoNext();
}

}  // namespace korvel
