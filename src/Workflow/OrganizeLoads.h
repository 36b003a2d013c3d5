#pragma once
// The organise screen's lists as the service gives them: the coach's teams, the chosen
// team's share groups and the chosen season's schedule, with the busy flag of each, and the
// schedule's refresh while the coach edits it on the web.
//
// Guarantees:
// - Only the reply of the latest request of each list is applied; an earlier one is dropped.
//   A reply hides the connection error.
// - A failed teams, groups or schedule load logs, shows the connection error and loads again
//   (from the start: the list emptied) after 10 seconds, unless another request of that list
//   went out meanwhile: a repeat never undoes a newer load or the choice made from it. A failed refresh shows the error and is not
//   repeated.
// - The groups of an exchange-only team are "Nobody" alone; nothing is asked. The groups
//   arrive sorted by name.
// - The refresh runs every 20 seconds from startScheduleRefresh until stopScheduleRefresh;
//   starting it while it runs does nothing.
// - dropSchedule forgets the schedule request under way (its reply and repeat do nothing).
// - cancelRequests cancels every request still in flight (the screen is left): none of them
//   applies, shows or repeats anything.
//
// Thread-safety: made, used and destroyed on the main thread; replies, repeats and ticks
// arrive on the main queue. Every callback holds a weak reference to this object and does
// nothing once it is gone or while the host says it is not live. The host outlives this
// object (its owner).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServiceRecords/Game.h"
#include "ServiceRecords/Group.h"
#include "ServiceRecords/Team.h"
#include "Workflow/OrganizeChoice.h"
#include "Workflow/OrganizeRequests.h"

namespace korvel {

// What the loads ask of the screen holding them. Everything runs on the main thread.
class OrganizeLoadsHost {
public:
    virtual ~OrganizeLoadsHost() = default;
    // Replies, repeats and ticks act only while this is true (the screen is the active one).
    virtual bool isLoadLive() const = 0;
    // The coach's choice as it is now: the team and season the requests are for.
    virtual const OrganizeChoice& loadChoice() const = 0;
    // A busy flag changed.
    virtual void loadStateDidChange() = 0;
    virtual void showConnectionError() = 0;
    virtual void hideConnectionError() = 0;
    // The teams list is emptied and no team chosen; then the teams in the service's order.
    virtual void teamsWillLoad() = 0;
    virtual void teamsDidLoad(const std::vector<Team>& teams) = 0;
    // The groups list is back to "Nobody" alone with none chosen; then "Nobody" is chosen for
    // an exchange-only team, or the team's groups (sorted) follow it.
    virtual void groupsWillLoad() = 0;
    virtual void chooseNobodyGroup() = 0;
    virtual void groupsDidLoad(const std::vector<Group>& sortedGroups) = 0;
    // No game is chosen and the season's games are emptied; then the season's games arrive.
    virtual void scheduleWillLoad() = 0;
    virtual void scheduleDidLoad(const std::vector<Game>& games) = 0;
    // A refresh's games; keptGameId is the game chosen when the refresh went out.
    virtual void scheduleDidRefresh(const std::vector<Game>& games, const std::optional<std::string>& keptGameId) = 0;
};

class OrganizeLoads : public std::enable_shared_from_this<OrganizeLoads> {
public:
    // Made through create: callbacks hold weak references to the shared object.
    static std::shared_ptr<OrganizeLoads> create(OrganizeLoadsHost& host);
    OrganizeLoads(const OrganizeLoads&) = delete;
    OrganizeLoads& operator=(const OrganizeLoads&) = delete;

    void loadTeams();
    void loadGroups();
    void loadSchedule();
    void dropSchedule();
    void cancelRequests();
    // Asks for the chosen season's schedule again, keeping the chosen game where it is listed.
    void refreshSchedule();
    void startScheduleRefresh();
    void stopScheduleRefresh();

    bool loadingTeams() const { return loadingTeams_; }
    bool loadingGroups() const { return loadingGroups_; }
    bool loadingSchedule() const { return loadingSchedule_; }
    bool isScheduleRefreshRunning() const { return refreshRunning_; }

private:
    explicit OrganizeLoads(OrganizeLoadsHost& host) : host_(host) {}
    template <class F>
    auto guarded(F f);
    void afterDelay(double seconds, std::function<void()> work);
    void refreshTick(uint64_t generation);

    OrganizeLoadsHost& host_;
    bool loadingTeams_ = false, loadingGroups_ = false, loadingSchedule_ = false;
    bool refreshRunning_ = false;
    uint64_t teamsGeneration_ = 0, groupsGeneration_ = 0, scheduleGeneration_ = 0, refreshGeneration_ = 0;
    OrganizeRequestsInFlight requests_;
};

}  // namespace korvel
