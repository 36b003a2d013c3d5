#include "Shell/OrganizeController.h"

#include <algorithm>
#include <ctime>

#include "Data/PublishSettings.h"
#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/UrlText.h"
#include "Services/LoginAction.h"
#include "Services/LoginService.h"
#include "Services/SpeedTestService.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/KorvelClient.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"
#include "Workflow/ServiceSession.h"

namespace korvel {

namespace {

constexpr double kRepeatDelay = 10.0;
constexpr double kScheduleRefreshInterval = 20.0;
constexpr size_t kPlaylistNameLimit = 50;
constexpr size_t kOpponentLimit = 20;
constexpr uint32_t kGameFootage = 4, kPractice = 5, kOpponentScout = 6;

void logWorkflowEvent(std::string_view event, const Dict* details = nullptr) {
    KLOG_INFO("{}", logWorkflow(event, details));
}

void logNetworkFailure(std::string_view message, const std::string& path, const Error& error,
                       const Dict* params = nullptr) {
    Dict details{{"URL", path}, {"Error", error.text()}};
    if (params) details.set("Params", QZLogFormatter::stringForLogging(*params));
    KLOG_ERROR("{}", logNetwork(message, details));
}

std::tm localParts(const Date& date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    localtime_r(&t, &parts);
    return parts;
}

int64_t secondsSince1970(const std::optional<Date>& date) {
    if (!date) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count();
}

std::string defaultShortDate(const Date& date) {
    std::tm parts = localParts(date);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%x", &parts);
    return std::string(text, n);
}

std::string serverHost() { return PreferenceController::serverAddress().value_or(""); }

bool isGameClassification(uint32_t c) { return c == kGameFootage || c == kPractice || c == kOpponentScout; }

}  // namespace

// The controller's life as its callbacks see it.
struct OrganizeController::Alive {
    OrganizeController* controller;
};

const std::vector<TreeCategory>& OrganizeController::fixedCategories() {
    static const std::vector<TreeCategory> categories{
        TreeCategory::initWithName("Game Footage", 4),  TreeCategory::initWithName("Opponent Scout", 6),
        TreeCategory::initWithName("Practice", 5),      TreeCategory::initWithName("Clinic", 2),
        TreeCategory::initWithName("End of Season", 8), TreeCategory::initWithName("Misc", 9),
    };
    return categories;
}

OrganizeController::OrganizeController(Seams seams)
    : seams_(std::move(seams)), alive_(std::make_shared<Alive>(Alive{this})) {
    if (!seams_.shortDate) seams_.shortDate = defaultShortDate;
    if (!seams_.now) seams_.now = [] { return std::chrono::system_clock::now(); };
    if (!seams_.logout) seams_.logout = [] { ServiceSession::current()->logout(); };
    // A login through the sheet, from this screen or elsewhere, starts the team load.
    std::weak_ptr<Alive> weak = alive_;
    observations_.add(Notice::LoginServiceUserLoginInfoStored, [weak](const Notification&) {
        auto work = [weak] {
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
    if (observingNetwork_ && seams_.network) seams_.network->removeObserver(networkToken_);
    alive_.reset();
}

bool OrganizeController::isLive() const { return active_; }

// Wraps a callback so that it runs only while the controller exists and is the active screen.
template <class F>
auto OrganizeController::guarded(F f) {
    std::weak_ptr<Alive> weak = alive_;
    return [weak, f = std::move(f)](auto&&... args) {
        auto a = weak.lock();
        if (!a || !a->controller->active_) return;
        f(std::forward<decltype(args)>(args)...);
    };
}

void OrganizeController::afterDelay(double seconds, std::function<void()> work) {
    dispatchAfterDelay(DispatchQueue::main(), guarded([work = std::move(work)] { work(); }), seconds);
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

std::string OrganizeController::firewallHelpPage(const std::string& webHost) {
    return "https://" + webHost + "/support/troubleshooting/uploading-video/firewall-information";
}

std::string OrganizeController::supportPage(const std::string& webHost) { return "https://" + webHost + "/support"; }

std::string OrganizeController::manageSchedulePage(const std::string& host, const Team& team, const Season* season) {
    const std::string teamId = percentEncodePathSegment(team.teamId().value_or(""));
    if (team.isExchangeOnly()) return "https://" + host + "/exchange/" + teamId;
    std::string seasonId = season ? season->seasonId().value_or("") : std::string();
    return "https://" + host + "/manage/schedule/" + teamId + "?SeasonID=" + percentEncodePathSegment(seasonId);
}

std::string OrganizeController::eventsPage(const std::string& host, const std::optional<std::string>& teamId) {
    return "https://" + host + "/events/teams/" + percentEncodePathSegment(teamId.value_or(""));
}

std::string OrganizeController::storagePage(const std::string& host, const std::optional<std::string>& teamId) {
    return "https://" + host + "/manage/storage/" + percentEncodePathSegment(teamId.value_or(""));
}

bool OrganizeController::isWebLink(const std::string& url) {
    auto lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    size_t start = 0;
    if (lower.rfind("https://", 0) == 0)
        start = 8;
    else if (lower.rfind("http://", 0) == 0)
        start = 7;
    else
        return false;
    if (url.size() <= start) return false;
    char first = url[start];
    if (first == '/' || first == '?' || first == '#' || first == '@' || first == ':') return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

int OrganizeController::seasonYearOf(const Date& recordingDate) {
    std::tm parts = localParts(recordingDate);
    int year = parts.tm_year + 1900;
    int month = parts.tm_mon + 1;
    return month < 7 ? year - 1 : year;
}

std::string OrganizeController::cutToUtf16Units(const std::string& text, size_t units) {
    size_t count = 0, i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        size_t weight = len == 4 ? 2 : 1;  // outside the basic plane: a surrogate pair
        if (count + weight > units) break;
        count += weight;
        i = std::min(text.size(), i + len);
    }
    return text.substr(0, i);
}

// ---- Activation and the login gate ----

void OrganizeController::viewActive() {
    active_ = true;
    logWorkflowEvent("Transitioned to Phase 3");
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
    reachabilityChanged();
    if (seams_.view) seams_.view->selectRow(OrganizeTable::Category, -1, false);
    if (selectedCategory_) setSelectedCategory(std::nullopt);
    username_ = PreferenceController::userName();
    loggingIn_ = true;
    changed();
    LoginAction::action()->doLogin().then(guarded([this](const Nothing&) { loginSucessful(); }));
}

void OrganizeController::viewInactive() {
    if (observingNetwork_ && seams_.network) seams_.network->removeObserver(networkToken_);
    observingNetwork_ = false;
    scheduleTimerRunning_ = false;
    ++scheduleTimerGeneration_;
    active_ = false;
}

void OrganizeController::loginSucessful() {
    loggingIn_ = false;
    username_ = PreferenceController::userName();
    changed();
    populateView();
}

// ---- Teams ----

void OrganizeController::loadTeams() {
    loadingTeams_ = true;
    teams_.clear();
    shownTeams_.clear();
    setSelectedTeam(nullptr);
    changed();
    const uint64_t generation = ++teamsGeneration_;
    KorvelClient::sharedInstance()->getTeams(
        guarded([this, generation](const std::vector<Team>& teams) {
            if (generation != teamsGeneration_) return;
            hideConnectionError();
            loadingTeams_ = false;
            const auto lastTeam = PreferenceController::lastTeam();
            std::shared_ptr<Team> remembered;
            for (const Team& t : teams) {
                auto team = std::make_shared<Team>(t);
                if (!remembered && lastTeam && team->teamId() == lastTeam) remembered = team;
                teams_.push_back(std::move(team));
            }
            shownTeams_ = teams_;
            std::stable_sort(shownTeams_.begin(), shownTeams_.end(),
                             [](const auto& a, const auto& b) { return a->description() < b->description(); });
            changed();
            if (!teams_.empty()) setSelectedTeam(remembered ? remembered : teams_.front());
        }),
        guarded([this, generation](const Error& error) {
            if (generation != teamsGeneration_) return;
            logNetworkFailure("Failed to load teams", "/api/v2/teams", error);
            loadingTeams_ = false;
            changed();
            afterDelay(kRepeatDelay, [this] { loadTeams(); });
            showConnectionError();
        }));
}

int OrganizeController::selectedTeamRow() const {
    for (size_t i = 0; i < shownTeams_.size(); ++i)
        if (shownTeams_[i] == selectedTeam_) return int(i);
    return -1;
}

void OrganizeController::chooseTeam(int row) {
    if (row < 0 || size_t(row) >= shownTeams_.size()) return;
    if (shownTeams_[size_t(row)] == selectedTeam_) return;
    setSelectedTeam(shownTeams_[size_t(row)]);
}

void OrganizeController::setSelectedTeam(std::shared_ptr<Team> team) {
    Dict details{{"Team", team ? team->descriptionForLog() : std::string("(null)")}};
    logWorkflowEvent("ChangedTeam", &details);
    selectedTeam_ = std::move(team);
    setSelectedSeason(std::nullopt);
    if (!selectedTeam_) {
        checkGoNext();
        return;
    }
    auto info = SpeedTestRequiredInfo::initWithSchoolId(selectedTeam_->school().schoolId(), selectedTeam_->teamId(),
                                                        seams_.sessionIdentifier ? seams_.sessionIdentifier()
                                                                                 : PreferenceController::sessionId());
    NotificationCenter::defaultCenter().post(Notice::RunSpeedTest, std::any(info), nullptr);
    loadGroups();
    checkIsBasketballV2Team();
    const auto& seasons = selectedTeam_->seasons();
    if (selectedTeam_->isExchangeOnly()) {
        eoLayout_ = true;
        selectCategoryOfType(kGameFootage);
    } else {
        eoLayout_ = false;
        if (auto date = firstClipRecordingDate()) {
            const int year = seasonYearOf(*date);
            for (size_t i = 0; i < seasons.size(); ++i) {
                if (int64_t(seasons[i].year()) == year) {
                    selectSeason(i);
                    changed();
                    return;
                }
            }
        }
    }
    // A team without seasons has nothing to choose; Next stays disabled.
    if (!seasons.empty()) selectSeason(0);
    checkGoNext();
}

void OrganizeController::selectSeason(size_t index) {
    if (!selectedTeam_ || index >= selectedTeam_->seasons().size()) return;
    Dict details{{"Season", selectedTeam_->seasons()[index].description()}};
    logWorkflowEvent("ChangedSeason", &details);
    setSelectedSeason(index);
    if (seams_.view) seams_.view->selectRow(OrganizeTable::Season, int(index), false);
}

std::vector<Season> OrganizeController::shownSeasons() const {
    return selectedTeam_ ? selectedTeam_->seasons() : std::vector<Season>{};
}

const Season* OrganizeController::selectedSeason() const {
    if (!selectedTeam_ || !selectedSeason_ || *selectedSeason_ >= selectedTeam_->seasons().size()) return nullptr;
    return &selectedTeam_->seasons()[*selectedSeason_];
}

Season* OrganizeController::mutableSelectedSeason() { return const_cast<Season*>(selectedSeason()); }

// ---- Share groups ----

void OrganizeController::loadGroups() {
    loadingGroups_ = true;
    groups_.clear();
    selectedGroup_.reset();
    selectedGroupValue_.reset();
    groups_.push_back(Group::initWithName("Nobody"));
    const uint64_t generation = ++groupsGeneration_;
    if (selectedTeam_ && selectedTeam_->isExchangeOnly()) {
        chooseGroup(0);
        loadingGroups_ = false;
        changed();
        return;
    }
    changed();
    const auto teamId = selectedTeam_ ? selectedTeam_->teamId() : std::nullopt;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/groups", {teamId});
    KorvelClient::sharedInstance()->getGroups(
        teamId, guarded([this, generation](const std::vector<Group>& reply) {
            if (generation != groupsGeneration_) return;
            hideConnectionError();
            loadingGroups_ = false;
            std::vector<Group> sorted = reply;
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const Group& a, const Group& b) { return a.name() < b.name(); });
            groups_.insert(groups_.end(), sorted.begin(), sorted.end());
            if (!selectedGroup_) {
                const auto lastGroup = PreferenceController::lastGroup();
                std::optional<size_t> pick;
                for (size_t i = 0; i < groups_.size() && !pick; ++i)
                    if (lastGroup && groups_[i].groupId() == lastGroup) pick = i;
                for (size_t i = 0; i < groups_.size() && !pick; ++i) {
                    const auto& name = groups_[i].name();
                    if (name == "All Coaches" || name == "Coaches") pick = i;
                }
                chooseGroup(int(pick.value_or(0)));
            }
            changed();
        }),
        guarded([this, generation, path](const Error& error) {
            if (generation != groupsGeneration_) return;
            logNetworkFailure("Failed to load groups", path, error);
            loadingGroups_ = false;
            changed();
            afterDelay(kRepeatDelay, [this] { loadGroups(); });
            showConnectionError();
        }));
}

void OrganizeController::chooseGroup(int row) {
    if (row < 0 || size_t(row) >= groups_.size()) return;
    selectedGroup_ = size_t(row);
    selectedGroupValue_ = groups_[size_t(row)];
    changed();
}

// ---- Next enabled ----

bool OrganizeController::isCurrentTeamSupported() const {
    return selectedTeam_ && !selectedTeam_->isBasketballV2Team();
}

bool OrganizeController::compliesWithNonGameCategorySelection() const {
    return selectedSeason() != nullptr && playlistName_.has_value();
}

void OrganizeController::checkGoNext() {
    bool ok = selectedTeam_ && isCurrentTeamSupported() && selectedCategory_.has_value();
    if (ok) {
        if (isGameCategorySelected_)
            ok = compliesWithGameCategorySelection();
        else if (isCampGameSelected_)
            ok = compliesWithCampGameSelection();
        else
            ok = compliesWithNonGameCategorySelection();
    }
    canGoNext_ = ok;
    changed();
}

void OrganizeController::setPlaylistName(const std::optional<std::string>& name) {
    // The coach types only where the name is editable; generated names come another way.
    if (!isPlaylistEditable_) return;
    applyPlaylistName(name);
}

void OrganizeController::applyPlaylistName(const std::optional<std::string>& name) {
    if (name)
        playlistName_ = cutToUtf16Units(*name, kPlaylistNameLimit);
    else
        playlistName_.reset();
    checkGoNext();
}

void OrganizeController::setSelectedCamp(std::optional<TreeCategory> camp) {
    selectedCamp_ = std::move(camp);
    checkGoNext();
}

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
        size_t count = selectedTeam_ ? selectedTeam_->seasons().size() : 0;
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
            if (auto a = weak.lock()) a->controller->showConnectionError();
        });
        return;
    }
    if (isErrorVisible_) return;
    isErrorVisible_ = true;
    if (seams_.view) seams_.view->beginSheet(OrganizeSheet::ConnectionError);
    changed();
}

void OrganizeController::hideConnectionError() {
    if (!isErrorVisible_) return;
    isErrorVisible_ = false;
    if (seams_.view) seams_.view->endSheet(OrganizeSheet::ConnectionError, OrganizeSheetCode::EndedByScreen);
    changed();
}

bool OrganizeController::alertShowHelp() {
    if (!seams_.urls) return false;
    return seams_.urls->openWebPage(firewallHelpPage(seams_.webHost));
}

void OrganizeController::reachabilityChanged() {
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
    if (isNoInternetAlertVisible_ || reachable) return;
    isNoInternetAlertVisible_ = true;
    if (seams_.view) seams_.view->beginSheet(OrganizeSheet::NoInternet);
    changed();
}

void OrganizeController::sheetDidEnd(OrganizeSheet sheet, int returnCode) {
    switch (sheet) {
    case OrganizeSheet::ConnectionError: isErrorVisible_ = false; break;
    case OrganizeSheet::NoInternet:
        isNoInternetAlertVisible_ = false;
        if (returnCode == OrganizeSheetCode::FirstButton) {
            askForCancel(guarded([this](bool confirmed) {
                if (confirmed)
                    WorkflowNotices::postProjectNotice(Notice::ProjectDidCancel, nullptr);
                else
                    showNoInternet();
            }));
        }
        break;
    case OrganizeSheet::OutOfSpace:
        outOfSpaceVisible_ = false;
        if (seams_.view) seams_.view->setStorageSpinnerRunning(false);
        // Ended by the coach: the usage is not asked again behind the coach's back.
        if (returnCode != OrganizeSheetCode::StorageSheetEnded) ++storageGeneration_;
        gettingCategory_ = false;
        break;
    case OrganizeSheet::WillGoOver: gettingCategory_ = false; break;
    }
    changed();
}

void OrganizeController::askForCancel(std::function<void(bool)> answer) {
    logWorkflowEvent("Cancel tapped");
    if (!seams_.alerts) {
        answer(false);
        return;
    }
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
    WorkflowNotices::postProjectNotice(Notice::OrganizeDidGoBack, nullptr);
}

void OrganizeController::goToManageSchedule() {
    if (!selectedTeam_) return;
    if (seams_.urls) seams_.urls->openWebPage(manageSchedulePage(serverHost(), *selectedTeam_, selectedSeason()));
    if (scheduleTimerRunning_) return;
    scheduleTimerRunning_ = true;
    const uint64_t generation = ++scheduleTimerGeneration_;
    afterDelay(kScheduleRefreshInterval, [this, generation] { scheduleRefreshTick(generation); });
}

void OrganizeController::scheduleRefreshTick(uint64_t generation) {
    if (!scheduleTimerRunning_ || generation != scheduleTimerGeneration_) return;
    refreshSchedule();
    afterDelay(kScheduleRefreshInterval, [this, generation] { scheduleRefreshTick(generation); });
}

void OrganizeController::goToUpload() {
    if (!selectedTeam_) return;
    if (seams_.urls) seams_.urls->openWebPage(eventsPage(serverHost(), selectedTeam_->teamId()));
}

void OrganizeController::switchUser() {
    logWorkflowEvent("Switch user tapped");
    if (seams_.logout) seams_.logout();
    loggingIn_ = true;
    changed();
    LoginAction::actionInitiatedByUser()->doLogin().then(guarded([this](const Nothing&) { loginSucessful(); }));
}

// ---- Schedule ----

void OrganizeController::loadSchedule() {
    loadingSchedule_ = true;
    setSelectedGame(std::nullopt);
    Season* season = mutableSelectedSeason();
    if (season) season->games().clear();
    changed();
    const auto teamId = selectedTeam_ ? selectedTeam_->teamId() : std::nullopt;
    const auto seasonId = season ? season->seasonId() : std::nullopt;
    const uint64_t generation = ++scheduleGeneration_;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/schedule", {teamId});
    const Dict params{{"season", seasonId ? Value(*seasonId) : Value()}};
    KorvelClient::sharedInstance()->getSchedule(teamId, seasonId,
                                                guarded([this, generation](const std::vector<Game>& games) {
                                                    if (generation != scheduleGeneration_) return;
                                                    hideConnectionError();
                                                    loadingSchedule_ = false;
                                                    if (Season* s = mutableSelectedSeason()) s->games() = games;
                                                    changed();
                                                    selectLibrarySpot();
                                                }),
                                                guarded([this, generation, path, params](const Error& error) {
                                                    if (generation != scheduleGeneration_) return;
                                                    logNetworkFailure("Failed to load schedule", path, error, &params);
                                                    loadingSchedule_ = false;
                                                    changed();
                                                    afterDelay(kRepeatDelay, [this, generation] {
                                                        if (generation == scheduleGeneration_) loadSchedule();
                                                    });
                                                    showConnectionError();
                                                }));
}

void OrganizeController::refreshSchedule() {
    Season* season = mutableSelectedSeason();
    if (!selectedTeam_ || !season) return;
    loadingSchedule_ = true;
    changed();
    const std::optional<std::string> keptGameId = selectedGame_ ? selectedGame_->gameId() : std::nullopt;
    const auto teamId = selectedTeam_->teamId();
    const auto seasonId = season->seasonId();
    const uint64_t generation = ++scheduleGeneration_;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/schedule", {teamId});
    const Dict params{{"season", seasonId ? Value(*seasonId) : Value()}};
    KorvelClient::sharedInstance()->getSchedule(
        teamId, seasonId, guarded([this, generation, keptGameId](const std::vector<Game>& games) {
            if (generation != scheduleGeneration_) return;
            hideConnectionError();
            loadingSchedule_ = false;
            Season* s = mutableSelectedSeason();
            if (!s) return;
            s->games() = games;
            changed();
            if (!keptGameId) return;
            for (size_t i = 0; i < s->games().size(); ++i) {
                if (s->games()[i].gameId() == keptGameId) {
                    selectGame(i);
                    return;
                }
            }
            // The selected game is no longer listed: the selection stays as it was.
            if (seams_.view && selectedGame_) seams_.view->selectRow(OrganizeTable::Game, -1, false);
        }),
        guarded([this, generation, path, params](const Error& error) {
            if (generation != scheduleGeneration_) return;
            logNetworkFailure("Failed to refresh schedule", path, error, &params);
            loadingSchedule_ = false;
            changed();
            showConnectionError();
        }));
}

std::vector<Game> OrganizeController::shownGames() const {
    std::vector<Game> out;
    const Season* season = selectedSeason();
    if (!season) return out;
    for (const Game& g : season->games())
        if (!gameFilterHidesCamps_ || g.categories().empty()) out.push_back(g);
    return out;
}

std::vector<TreeCategory> OrganizeController::shownCamps() const {
    return selectedGame_ ? selectedGame_->categories() : std::vector<TreeCategory>{};
}

std::optional<Date> OrganizeController::firstClipRecordingDate() const {
    if (!project_) return std::nullopt;
    auto clips = project_->clips();
    if (clips.empty()) return std::nullopt;
    return clips.front()->recordingDate();
}

void OrganizeController::selectLibrarySpot() {
    auto date = firstClipRecordingDate();
    if (!date) return;
    if (selectedCategory_) {
        uint32_t c = selectedCategory_->classification();
        if (c == kOpponentScout || c == kPractice)
            selectFutureGame(*date);
        else if (c == kGameFootage)
            selectSameDayGame(*date);
        return;
    }
    if (selectSameDayGame(*date))
        selectCategoryOfType(kGameFootage);
    else
        selectFutureGame(*date);
}

bool OrganizeController::selectSameDayGame(const Date& date) {
    const Season* season = selectedSeason();
    if (!season) return false;
    std::tm day = localParts(date);
    for (size_t i = 0; i < season->games().size(); ++i) {
        const auto& gameDate = season->games()[i].date();
        if (!gameDate) continue;
        std::tm g = localParts(*gameDate);
        if (g.tm_year == day.tm_year && g.tm_mon == day.tm_mon && g.tm_mday == day.tm_mday) {
            selectGame(i);
            return true;
        }
    }
    return false;
}

bool OrganizeController::selectFutureGame(const Date& date) {
    const Season* season = selectedSeason();
    if (!season) return false;
    const int64_t after = secondsSince1970(date);
    std::optional<size_t> best;
    for (size_t i = 0; i < season->games().size(); ++i) {
        int64_t t = secondsSince1970(season->games()[i].date());
        if (t <= after) continue;
        if (!best || t < secondsSince1970(season->games()[*best].date())) best = i;
    }
    if (!best) return false;
    selectGame(*best);
    return true;
}

void OrganizeController::selectGame(size_t indexInSeason) {
    const Season* season = selectedSeason();
    if (!season || indexInSeason >= season->games().size()) return;
    Game game = season->games()[indexInSeason];
    if (seams_.view) {
        int row = -1, shown = 0;
        for (size_t i = 0; i < season->games().size(); ++i) {
            const Game& g = season->games()[i];
            if (gameFilterHidesCamps_ && !g.categories().empty()) continue;
            if (i == indexInSeason) row = shown;
            ++shown;
        }
        if (row >= 0) seams_.view->selectRow(OrganizeTable::Game, row, false);
    }
    setSelectedGame(std::move(game));
}

void OrganizeController::selectCategoryOfType(uint32_t classification) {
    const auto& c = fixedCategories();
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i].classification() != classification) continue;
        if (seams_.view) seams_.view->selectRow(OrganizeTable::Category, int(i), false);
        // The table reports what it was made to select.
        setSelectedCategory(c[i]);
        return;
    }
}

void OrganizeController::selectCurrentSeason() {
    if (seams_.view) seams_.view->selectRow(OrganizeTable::Season, 0, true);
    // Selecting another row than the one selected is reported by the table.
    if (selectedTeam_ && !selectedTeam_->seasons().empty() && selectedSeason_ != size_t(0)) setSelectedSeason(0);
}

void OrganizeController::setSelectedSeason(std::optional<size_t> index) {
    selectedSeason_ = index;
    if (!index) {
        // Replies for the season that was selected are no longer wanted.
        ++scheduleGeneration_;
        loadingSchedule_ = false;
        changed();
        return;
    }
    loadSchedule();
    checkGoNext();
}

void OrganizeController::setSelectedCategory(std::optional<TreeCategory> category) {
    Dict details{{"Category", category ? category->descriptionForLog() : std::string("(null)")}};
    logWorkflowEvent("ChangedCategory", &details);
    selectedCategory_ = std::move(category);
    const uint32_t c = selectedCategory_ ? selectedCategory_->classification() : 0;
    if (c == kPractice || c == kOpponentScout) {
        isPlaylistEditable_ = true;
        isGameCategorySelected_ = true;
    } else if (c == kGameFootage) {
        isPlaylistEditable_ = false;
        isGameCategorySelected_ = true;
    } else {
        isGameCategorySelected_ = false;
        setSelectedGame(std::nullopt);
        isPlaylistEditable_ = true;
        selectCurrentSeason();
    }
    gameFilterHidesCamps_ = c != kPractice;
    changed();
    selectLibrarySpot();
    if (selectedCategory_ && selectedCategory_->classification() == kGameFootage)
        applyPlaylistName(gameFootagePlaylistName());
    else
        applyPlaylistName(defaultPlaylistName());
    checkGoNext();
}

void OrganizeController::setSelectedGame(std::optional<Game> game) {
    Dict details{{"Game", game ? game->descriptionForLog() : std::string("(null)")}};
    logWorkflowEvent("ChangedGame", &details);
    selectedGame_ = std::move(game);
    const uint32_t c = selectedCategory_ ? selectedCategory_->classification() : 0;
    if (c == kGameFootage || (selectedGame_ && isGameCategorySelected_)) {
        applyPlaylistName(gameFootagePlaylistName());
        checkHasGameScore();
    } else {
        applyPlaylistName(defaultPlaylistName());
    }
    isCampGameSelected_ = selectedGame_ && !selectedGame_->categories().empty();
    if (!isCampGameSelected_) selectedCamp_.reset();
    changed();
    checkGoNext();
}

// A game-footage name needs a game; without one (while the schedule loads, or when no game
// matches) there is no name yet.
std::optional<std::string> OrganizeController::gameFootagePlaylistName() const {
    if (!selectedGame_ || !selectedTeam_) return std::nullopt;
    std::string name = selectedTeam_->school().abbreviatedName().value_or("") + " vs " +
                       cutToUtf16Units(selectedGame_->opponent().value_or(""), kOpponentLimit);
    if (selectedGame_->date()) name += " " + seams_.shortDate(*selectedGame_->date());
    return name;
}

std::optional<std::string> OrganizeController::defaultPlaylistName() const {
    const uint32_t c = selectedCategory_ ? selectedCategory_->classification() : 0;
    const auto recorded = firstClipRecordingDate();
    if (c == kOpponentScout) {
        std::string name = selectedGame_
                               ? "TEAM1 v " + cutToUtf16Units(selectedGame_->opponent().value_or(""), kOpponentLimit)
                               : std::string("TEAM1 v TEAM2");
        if (recorded) name += " " + seams_.shortDate(*recorded);
        return name;
    }
    if (c == kPractice) return seams_.shortDate(recorded ? *recorded : seams_.now()) + " Practice";
    return std::nullopt;
}

// ---- Next ----

std::shared_ptr<PublishSettings> OrganizeController::settings() {
    if (!project_) return nullptr;
    auto s = project_->publishSettings();
    if (!s) {
        auto context = project_->managedObjectContext();
        if (!context) return nullptr;
        s = PublishSettings::create(context);
        project_->setPublishSettings(s);
    }
    return s;
}

void OrganizeController::goNext() {
    if (!canGoNext_ || gettingCategory_ || completed_) return;
    auto s = settings();
    if (!s || !selectedTeam_ || !selectedCategory_) return;
    gettingCategory_ = true;
    ++nextGeneration_;
    changed();
    const Team& team = *selectedTeam_;
    const Season* season = selectedSeason();
    s->setSchoolId(team.school().schoolId());
    s->setSportId(team.sportId());
    s->setTeamId(team.teamId());
    s->setSeasonId(season ? season->seasonId() : std::nullopt);
    s->setIsExchangeOnly(team.isExchangeOnly());
    s->setPlaylistName(playlistName_);
    s->setCategoryType(int16_t(selectedCategory_->classification()));
    std::optional<std::string> seasonName;
    if (season && season->name()) {
        std::string n = *season->name();
        const std::string suffix = " Season";
        for (size_t at; (at = n.find(suffix)) != std::string::npos;) n.erase(at, suffix.size());
        seasonName = n;
    }
    s->setSeasonName(seasonName);
    s->setGameName(selectedGame_ ? selectedGame_->opponent() : std::optional<std::string>("Other Items"));
    if (isCampGameSelected_ && selectedCamp_)
        s->setCategoryName(selectedCamp_->name());
    else
        s->setCategoryName(TreeCategory::getCategoryDescription(selectedCategory_->classification()));
    project_->save();
    PreferenceController::setLastTeam(team.teamId());
    if (selectedGroupValue_) {
        PreferenceController::setLastGroup(selectedGroupValue_->groupId());
        s->setShareGroupId(selectedGroupValue_->groupId());
    }
    if (selectedGame_) {
        s->setGameId(selectedGame_->gameId());
        if (isCampGameSelected_) {
            s->setCategoryId(selectedCamp_ ? selectedCamp_->categoryId() : std::nullopt);
            checkStorage();
        } else {
            getGameCategory();
        }
    } else {
        getNonGameCategory();
    }
}

void OrganizeController::getNonGameCategory() {
    const auto teamId = selectedTeam_ ? selectedTeam_->teamId() : std::nullopt;
    const Season* season = selectedSeason();
    const auto seasonId = season ? season->seasonId() : std::nullopt;
    const uint32_t classification = selectedCategory_ ? selectedCategory_->classification() : 0;
    const uint64_t generation = nextGeneration_;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/categories", {teamId});
    const Dict params{{"type", 7}, {"seasonId", seasonId ? Value(*seasonId) : Value()}};
    KorvelClient::sharedInstance()->getTeamCategories(
        teamId, seasonId, guarded([this, generation, classification](const std::vector<TreeCategory>& subcategories) {
            if (generation != nextGeneration_ || !gettingCategory_) return;
            hideConnectionError();
            auto s = settings();
            if (!s) return;
            for (const auto& sub : subcategories) {
                if (sub.classification() == classification) {
                    s->setCategoryId(sub.categoryId());
                    break;
                }
            }
            if (s->categoryId()) {
                checkStorage();
                return;
            }
            // Nowhere to put the playlist: say so and let the coach choose again.
            gettingCategory_ = false;
            changed();
            if (seams_.alerts) seams_.alerts->showSheet(missingCategoryAlert());
        }),
        guarded([this, generation, path, params](const Error& error) {
            if (generation != nextGeneration_ || !gettingCategory_) return;
            logNetworkFailure("Failed to sync non game category", path, error, &params);
            afterDelay(kRepeatDelay, [this, generation] {
                if (generation == nextGeneration_ && gettingCategory_) getNonGameCategory();
            });
            showConnectionError();
        }));
}

AlertSpec OrganizeController::missingCategoryAlert() {
    return {AlertStyle::Warning,
            "This category is not available for the team",
            "The team's library has no place for this category in the chosen season. Choose another category or "
            "season, or contact support.",
            {"OK"}};
}

void OrganizeController::getGameCategory() {
    const auto gameId = selectedGame_ ? selectedGame_->gameId() : std::nullopt;
    const uint32_t classification = selectedCategory_ ? selectedCategory_->classification() : 0;
    const uint64_t generation = nextGeneration_;
    const std::string path = KorvelClient::formatPath("/api/v2/games/%@/categories", {gameId});
    KorvelClient::sharedInstance()->getGameCategories(
        gameId, guarded([this, generation, classification](const std::vector<TreeCategory>& categories) {
            if (generation != nextGeneration_ || !gettingCategory_) return;
            hideConnectionError();
            if (auto s = settings()) {
                for (const auto& c : categories) {
                    if (c.classification() == classification) {
                        s->setCategoryId(c.categoryId());
                        break;
                    }
                }
            }
            checkStorage();
        }),
        guarded([this, generation, path](const Error& error) {
            if (generation != nextGeneration_ || !gettingCategory_) return;
            logNetworkFailure("Failed to sync game category", path, error);
            afterDelay(kRepeatDelay, [this, generation] {
                if (generation == nextGeneration_ && gettingCategory_) getGameCategory();
            });
            showConnectionError();
        }));
}

// The usage is asked without blocking the screen: the spinner runs and Next stays disabled
// (gettingCategory) until the reply is in.
void OrganizeController::checkStorage() {
    auto s = settings();
    if (!s) return;
    const auto teamId = s->teamId();
    const uint64_t generation = nextGeneration_, storage = ++storageGeneration_;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/usage", {teamId});
    KorvelClient::sharedInstance()->getUsage(
        teamId, guarded([this, generation, storage](const TeamUsage& usage) {
            if (generation != nextGeneration_ || storage != storageGeneration_ || completed_) return;
            hideConnectionError();
            auto s = settings();
            if (!s) return;
            const double current = usage.current, available = usage.available;
            if (available <= 0 || s->categoryType() == int16_t(kGameFootage)) {
                complete();
                return;
            }
            double seconds = 0;
            for (const auto& clip : project_->clips()) seconds += clip->duration();
            if (current >= available) {
                wasOverLimit_ = true;
                if (!outOfSpaceVisible_) {
                    outOfSpaceVisible_ = true;
                    if (seams_.view) {
                        seams_.view->beginSheet(OrganizeSheet::OutOfSpace);
                        seams_.view->setStorageSpinnerRunning(true);
                    }
                }
                changed();
                afterDelay(kRepeatDelay, [this, generation, storage] {
                    if (generation == nextGeneration_ && storage == storageGeneration_) checkStorage();
                });
                return;
            }
            if (current + seconds >= available) {
                s->setIsStorageUsageAuthorized(true);
                if (wasOverLimit_) {
                    endOutOfSpaceSheet();
                    complete();
                } else {
                    if (seams_.view) seams_.view->beginSheet(OrganizeSheet::WillGoOver);
                    changed();
                }
                return;
            }
            if (wasOverLimit_) endOutOfSpaceSheet();
            complete();
        }),
        guarded([this, generation, storage, path](const Error& error) {
            if (generation != nextGeneration_ || storage != storageGeneration_ || completed_) return;
            logNetworkFailure("Failed to check storage", path, error);
            afterDelay(kRepeatDelay, [this, generation, storage] {
                if (generation == nextGeneration_ && storage == storageGeneration_) checkStorage();
            });
            showConnectionError();
        }));
}

void OrganizeController::endOutOfSpaceSheet() {
    if (!outOfSpaceVisible_) return;
    outOfSpaceVisible_ = false;
    if (seams_.view) {
        seams_.view->setStorageSpinnerRunning(false);
        seams_.view->endSheet(OrganizeSheet::OutOfSpace, OrganizeSheetCode::StorageSheetEnded);
    }
}

void OrganizeController::complete() {
    if (completed_) return;
    completed_ = true;
    gettingCategory_ = false;
    changed();
    WorkflowNotices::postProjectNotice(Notice::OrganizeDidComplete, project_);
}

void OrganizeController::manageVideo() {
    auto s = settings();
    if (seams_.urls && s) seams_.urls->openWebPage(storagePage(serverHost(), s->teamId()));
}

void OrganizeController::manageContinue() {
    if (seams_.view) seams_.view->endSheet(OrganizeSheet::WillGoOver, OrganizeSheetCode::StorageSheetEnded);
    complete();
}

// ---- Probes ----

void OrganizeController::checkHasGameScore() {
    if (!selectedCategory_ || selectedCategory_->classification() != kGameFootage || !selectedGame_) return;
    const auto gameId = selectedGame_->gameId();
    KorvelClient::sharedInstance()->getHasScore(gameId, guarded([this, gameId](bool hasScore) {
                                                    // The answer is about the game asked for; another game chosen since asks anew.
                                                    if (!selectedGame_ || selectedGame_->gameId() != gameId) return;
                                                    auto s = settings();
                                                    if (!s) return;
                                                    s->setShowStatsSheet(!hasScore);
                                                    if (s->showStatsSheet()) checkShouldShowStatsLink();
                                                }),
                                                {});
}

void OrganizeController::checkShouldShowStatsLink() {
    auto s = settings();
    if (!s || !s->showStatsSheet() || !selectedTeam_) return;
    KorvelClient::sharedInstance()->getHasFeaturePrivilege(selectedTeam_->teamId(), 104, guarded([this](bool has) {
                                                               if (has) refreshStatsUrl();
                                                           }),
                                                           {});
}

void OrganizeController::refreshStatsUrl() {
    auto s = settings();
    if (!s || !s->showStatsSheet() || !selectedGame_ || !selectedTeam_) return;
    const auto teamId = selectedTeam_->teamId();
    const auto gameId = selectedGame_->gameId();
    const std::string path = KorvelClient::formatPath("api/v2/teams/%@/games/%@/stats-import-link", {teamId, gameId});
    KorvelClient::sharedInstance()->getStatsImportLink(
        teamId, gameId, guarded([this](const std::optional<std::string>& link) {
            auto s = settings();
            if (!s) return;
            if (link && !isWebLink(*link)) {
                KLOG_ERROR("{}", logNetwork("Refused stats link that is not a web address", Dict{{"Link", *link}}));
                s->setStatsUrl(std::nullopt);
                return;
            }
            s->setStatsUrl(link);
        }),
        guarded([path](const Error& error) { logNetworkFailure("Failed to refresh stats", path, error); }));
}

void OrganizeController::checkIsBasketballV2Team() {
    if (!selectedTeam_) return;
    std::shared_ptr<Team> team = selectedTeam_;
    const std::string path = KorvelClient::formatPath("api/v2/teams/%@/privileges/%@", {team->teamId(), "42"});
    KorvelClient::sharedInstance()->getHasFeaturePrivilege(
        team->teamId(), 42, guarded([this, team](bool has) {
            // The answer belongs to the team it was asked for, even when the coach has moved on.
            team->setIsBasketballV2Team(has);
            if (team != selectedTeam_) return;
            basketballWarningHeight_ = has ? 41.0 : 0.0;
            checkGoNext();
        }),
        guarded(
            [path](const Error& error) { logNetworkFailure("Failed to check if team is basketball", path, error); }));
}

}  // namespace korvel
