/*
 * Runs the requests for teams, share groups and a season's schedule, and a timer that reads the
 * schedule again. Teams, groups and schedule each have a generation counter: a request raises its
 * counter, and a handler returns at once when the counter has moved on, so only the newest request
 * of a kind reports to the host. A failed load is repeated after kOrganizeRepeatDelay, a failed
 * refresh is not. The ids to ask for come from the host's current choice when a request starts.
 */
#include "Workflow/OrganizeLoads.h"

#include <algorithm>

#include "Platform/Dispatch.h"
#include "Utils/KorvelClient.h"
#include "Workflow/OrganizeRequests.h"

namespace korvel {

namespace {

constexpr double kScheduleRefreshInterval = 20.0;

}  // namespace

std::shared_ptr<OrganizeLoads> OrganizeLoads::create(OrganizeLoadsHost& host) {
    // The object must be owned by a shared_ptr, because guarded relies on weak_from_this.
    return std::shared_ptr<OrganizeLoads>(new OrganizeLoads(host));
}

// Replies, repeats and ticks act only while this object exists and its host is live.
template <class F>
auto OrganizeLoads::guarded(F f) {
    // The handlers capture a plain this and depend on this guard. Holding only a weak reference, a
    // waiting reply or timer does not keep the object alive.
    return whileOwnerLive(
        weak_from_this(), [](const OrganizeLoads& self) { return self.host_.isLoadLive(); }, std::move(f));
}

void OrganizeLoads::afterDelay(double seconds, std::function<void()> work) {
    dispatchAfterDelay(DispatchQueue::main(), guarded([work = std::move(work)] { work(); }), seconds);
}

// ---- Teams ----

void OrganizeLoads::loadTeams() {
    loadingTeams_ = true;
    host_.teamsWillLoad();
    host_.loadStateDidChange();
    // If a second load starts while the first is under way, the counter goes from 1 to 2, and the
    // first reply, still carrying 1, is dropped.
    const uint64_t generation = ++teamsGeneration_;
    requests_.track(KorvelClient::sharedInstance()->getTeams(
        guarded([this, generation](const std::vector<Team>& teams) {
            if (generation != teamsGeneration_) return;
            host_.hideConnectionError();
            // Lowered before the host is called, so that the host gets the teams with the load
            // already over.
            loadingTeams_ = false;
            host_.teamsDidLoad(teams);
        }),
        guarded([this, generation](const Error& error) {
            if (generation != teamsGeneration_) return;
            logOrganizeNetworkFailure("Failed to load teams", "/api/v2/teams", error);
            loadingTeams_ = false;
            host_.loadStateDidChange();
            // A newer load since makes this repeat moot.
            afterDelay(kOrganizeRepeatDelay, [this, generation] {
                // loadTeams takes a new generation and sets up its own repeat on failure, so the
                // tries go on until one succeeds or the counter is raised elsewhere.
                if (generation == teamsGeneration_) loadTeams();
            });
            host_.showConnectionError();
        })));
}

// ---- Share groups ----

void OrganizeLoads::loadGroups() {
    loadingGroups_ = true;
    host_.groupsWillLoad();
    // Raised before the exchange-only exit as well, so that a reply still on its way for an
    // earlier team cannot replace the "Nobody" choice.
    const uint64_t generation = ++groupsGeneration_;
    const auto& team = host_.loadChoice().team;
    if (team && team->isExchangeOnly()) {
        host_.chooseNobodyGroup();
        loadingGroups_ = false;
        host_.loadStateDidChange();
        return;
    }
    host_.loadStateDidChange();
    const auto teamId = team ? team->teamId() : std::nullopt;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/groups", {teamId});
    requests_.track(KorvelClient::sharedInstance()->getGroups(
        teamId, guarded([this, generation](const std::vector<Group>& reply) {
            if (generation != groupsGeneration_) return;
            host_.hideConnectionError();
            loadingGroups_ = false;
            std::vector<Group> sorted = reply;
            // The sort is stable: groups with the same name keep the order of the reply.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const Group& a, const Group& b) { return a.name() < b.name(); });
            host_.groupsDidLoad(sorted);
            host_.loadStateDidChange();
        }),
        guarded([this, generation, path](const Error& error) {
            if (generation != groupsGeneration_) return;
            logOrganizeNetworkFailure("Failed to load groups", path, error);
            loadingGroups_ = false;
            host_.loadStateDidChange();
            afterDelay(kOrganizeRepeatDelay, [this, generation] {
                if (generation == groupsGeneration_) loadGroups();
            });
            host_.showConnectionError();
        })));
}

// ---- Schedule ----

void OrganizeLoads::loadSchedule() {
    loadingSchedule_ = true;
    host_.scheduleWillLoad();
    host_.loadStateDidChange();
    // Read after scheduleWillLoad, so a change the host makes to its choice in that call is taken
    // into account.
    const OrganizeChoice& choice = host_.loadChoice();
    const Season* season = choice.season();
    const auto teamId = choice.team ? choice.team->teamId() : std::nullopt;
    const auto seasonId = season ? season->seasonId() : std::nullopt;
    const uint64_t generation = ++scheduleGeneration_;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/schedule", {teamId});
    // Used only for the failure log; the request itself gets seasonId directly.
    const Dict params{{"season", seasonId ? Value(*seasonId) : Value()}};
    requests_.track(KorvelClient::sharedInstance()->getSchedule(
        teamId, seasonId, guarded([this, generation](const std::vector<Game>& games) {
            if (generation != scheduleGeneration_) return;
            host_.hideConnectionError();
            loadingSchedule_ = false;
            host_.scheduleDidLoad(games);
        }),
        guarded([this, generation, path, params](const Error& error) {
            if (generation != scheduleGeneration_) return;
            logOrganizeNetworkFailure("Failed to load schedule", path, error, &params);
            loadingSchedule_ = false;
            host_.loadStateDidChange();
            afterDelay(kOrganizeRepeatDelay, [this, generation] {
                // The repeat reads the host's choice anew rather than reusing this request's ids.
                if (generation == scheduleGeneration_) loadSchedule();
            });
            host_.showConnectionError();
        })));
}

void OrganizeLoads::cancelRequests() {
    // Their failure handlers see a newer generation: nothing is shown or asked again.
    ++teamsGeneration_;
    ++groupsGeneration_;
    ++scheduleGeneration_;
    loadingTeams_ = loadingGroups_ = loadingSchedule_ = false;
    // Comes after the counters are raised, since a failure handler running during the cancel would
    // otherwise set up a repeat. The refresh timer is not stopped here; stopScheduleRefresh does
    // that.
    requests_.cancelAll();
}

// Leaves the request running but makes its reply, and any waiting repeat, count for nothing.
void OrganizeLoads::dropSchedule() {
    ++scheduleGeneration_;
    loadingSchedule_ = false;
}

// Unlike loadSchedule, this does not call scheduleWillLoad, and it does nothing without a team and
// a season.
void OrganizeLoads::refreshSchedule() {
    const OrganizeChoice& choice = host_.loadChoice();
    const Season* season = choice.season();
    if (!choice.team || !season) return;
    loadingSchedule_ = true;
    host_.loadStateDidChange();
    // Remembered by id because the reply brings a new list of games, in which the host has to find
    // the chosen one again.
    const std::optional<std::string> keptGameId = choice.game ? choice.game->gameId() : std::nullopt;
    const auto teamId = choice.team->teamId();
    const auto seasonId = season->seasonId();
    // The counter is shared with loadSchedule, so a refresh also overrides a load still under way
    // and its waiting repeat.
    const uint64_t generation = ++scheduleGeneration_;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/schedule", {teamId});
    const Dict params{{"season", seasonId ? Value(*seasonId) : Value()}};
    requests_.track(KorvelClient::sharedInstance()->getSchedule(
        teamId, seasonId, guarded([this, generation, keptGameId](const std::vector<Game>& games) {
            if (generation != scheduleGeneration_) return;
            host_.hideConnectionError();
            loadingSchedule_ = false;
            host_.scheduleDidRefresh(games, keptGameId);
        }),
        guarded([this, generation, path, params](const Error& error) {
            if (generation != scheduleGeneration_) return;
            logOrganizeNetworkFailure("Failed to refresh schedule", path, error, &params);
            loadingSchedule_ = false;
            host_.loadStateDidChange();
            host_.showConnectionError();
        })));
}

void OrganizeLoads::startScheduleRefresh() {
    // A second start must not begin a second chain of ticks beside the first.
    if (refreshRunning_) return;
    refreshRunning_ = true;
    const uint64_t generation = ++refreshGeneration_;
    afterDelay(kScheduleRefreshInterval, [this, generation] { refreshTick(generation); });
}

void OrganizeLoads::stopScheduleRefresh() {
    refreshRunning_ = false;
    // Ends a tick that is already scheduled. After start, stop and start again the counter has
    // gone 1, 2, 3, so the first chain's tick, carrying 1, returns even though refreshRunning_ is
    // true again.
    ++refreshGeneration_;
}

void OrganizeLoads::refreshTick(uint64_t generation) {
    if (!refreshRunning_ || generation != refreshGeneration_) return;
    refreshSchedule();
    // Timed from this tick, not from the reply, and set even when refreshSchedule had nothing to
    // ask for, so refreshing resumes once a season is chosen.
    afterDelay(kScheduleRefreshInterval, [this, generation] { refreshTick(generation); });
}

}  // namespace korvel
