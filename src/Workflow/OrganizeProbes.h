#pragma once
// The organise screen's questions to the service about the current choice: whether the
// chosen game has a score (none: the publish settings ask for the stats sheet and, with the
// team's stats privilege, the stats import link), and whether the chosen team may publish
// basketball video (privilege 42).
//
// Guarantees:
// - The score answer is applied only while game footage of the game asked about is still the
//   choice; it writes showStatsSheet to the project's settings (made when missing) and, when
//   the sheet is to show, asks for the stats privilege, then the link (kept only for that
//   game). Asking for another choice (another game, another category, none) first clears the
//   flag and the link an earlier answer left: they follow the choice finally made. A link that is not a web address
//   is refused and the settings' link cleared; a failed link request is logged and nothing
//   else.
// - The basketball answer is stored on the team asked about even when the coach has moved on;
//   only for the team still chosen is the host told.
// - cancelRequests (the screen is left) cancels every question in flight; no reply or failure
//   of a question sent before it acts or is logged.
//
// Thread-safety: made, used and destroyed on the main thread; replies arrive on the main
// queue. Every callback holds a weak reference to this object and does nothing once it is
// gone or while the host says it is not live. The host outlives this object (its owner).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Data/PublishSettings.h"
#include "ServiceRecords/Team.h"
#include "Workflow/OrganizeChoice.h"
#include "Workflow/OrganizeRequests.h"

namespace korvel {

// What the questions ask of the screen holding them. Everything runs on the main thread.
class OrganizeProbesHost {
public:
    virtual ~OrganizeProbesHost() = default;
    // Replies act only while this is true (the screen is the active one).
    virtual bool isProbeLive() const = 0;
    // The coach's choice as it is now (read anew when a reply arrives).
    virtual const OrganizeChoice& probeChoice() const = 0;
    // The project's publish settings, made when missing; none when there is no project.
    virtual std::shared_ptr<PublishSettings> probeSettings() = 0;
    // The chosen team's basketball answer.
    virtual void chosenTeamIsBasketball(bool isBasketball) = 0;
};

class OrganizeProbes : public std::enable_shared_from_this<OrganizeProbes> {
public:
    // Made through create: callbacks hold weak references to the shared object.
    static std::shared_ptr<OrganizeProbes> create(OrganizeProbesHost& host);
    OrganizeProbes(const OrganizeProbes&) = delete;
    OrganizeProbes& operator=(const OrganizeProbes&) = delete;

    // Asks whether the chosen game has a score (only for game footage with a game chosen).
    void checkHasGameScore();
    // Asks whether the chosen team may publish basketball video.
    void checkIsBasketballTeam();
    void cancelRequests();

private:
    explicit OrganizeProbes(OrganizeProbesHost& host) : host_(host) {}
    template <class F>
    auto guarded(F f);
    void checkShouldShowStatsLink();
    void refreshStatsUrl();
    void forgetScoreAnswer();

    OrganizeProbesHost& host_;
    // The game whose score answer the settings hold, once one was applied.
    bool answered_ = false;
    std::optional<std::string> answeredGameId_;
    // Counts the cancels: a callback acts only when none came since its request was sent.
    uint64_t generation_ = 0;
    OrganizeRequestsInFlight requests_;
};

}  // namespace korvel
