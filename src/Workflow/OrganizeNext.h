#pragma once
// The sequence behind the organise screen's Next: the playlist's category id (the chosen
// camp's, or looked up in the game's or the team's library on the service), then the team's
// storage and its verdict, then completion, which writes the project's publish settings
// through OrganizeCompletion. Nothing reaches the settings before completion.
//
// Guarantees:
// - start() takes the choice as Next was pressed; every lookup and the completion use that
//   copy, and what an earlier start found (a category id, a storage authorisation) is
//   forgotten, so a category id is never reused for another choice.
// - A failed category lookup or storage request shows the connection error and is asked
//   again after 10 seconds, for as long as the same Next is running; a reply hides the error.
// - A category missing from the team's library stops the sequence with the missing-category
//   alert. Out of space shows the out-of-space sheet and asks again every 10 seconds; room
//   found ends the sheet (and completes, or, for an upload that goes over, completes with the
//   storage authorised). An upload that goes over on the first answer shows the will-go-over
//   sheet; continueOverLimit() completes. A storage sheet ended by the coach stops the
//   sequence: no later storage reply or repeat acts.
// - cancelRequests (the screen is left) cancels the lookup or storage request in flight and
//   stops the sequence: nothing of it is shown, logged or asked again.
// - Completion happens at most once per OrganizeNext: it writes the settings, then tells the
//   host, which announces it.
//
// Thread-safety: made, used and destroyed on the main thread; replies and repeats arrive on
// the main queue. Every callback holds a weak reference to this object and does nothing once
// it is gone or while the host says it is not live. The host outlives this object (its owner).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Data/Project.h"
#include "Workflow/OrganizeChoice.h"
#include "Workflow/OrganizeCompletion.h"
#include "Workflow/OrganizeRequests.h"

namespace korvel {

// What the sequence asks of the screen holding it. Everything runs on the main thread.
class OrganizeNextHost {
public:
    virtual ~OrganizeNextHost() = default;
    // Replies and repeats act only while this is true (the screen is the active one).
    virtual bool isNextLive() const = 0;
    // The project being organised (read anew at each step); none stops the step.
    virtual std::shared_ptr<Project> nextProject() const = 0;
    // The running flag or the over-limit flag changed.
    virtual void nextStateDidChange() = 0;
    virtual void showConnectionError() = 0;
    virtual void hideConnectionError() = 0;
    virtual void showMissingCategory() = 0;
    // The out-of-space sheet with its spinner running; hide takes both down (the screen then
    // reports the sheet's end through storageSheetDidEnd, not ended by the coach).
    virtual void showOutOfSpace() = 0;
    virtual void hideOutOfSpace() = 0;
    virtual void showWillGoOver() = 0;
    // The settings are written: organising is done.
    virtual void nextDidComplete(const std::shared_ptr<Project>& project) = 0;
};

class OrganizeNext : public std::enable_shared_from_this<OrganizeNext> {
public:
    enum class StorageSheet { OutOfSpace, WillGoOver };

    // Made through create: callbacks hold weak references to the shared object.
    static std::shared_ptr<OrganizeNext> create(OrganizeNextHost& host);
    OrganizeNext(const OrganizeNext&) = delete;
    OrganizeNext& operator=(const OrganizeNext&) = delete;

    // Starts a Next for the choice (which has a team and a category); stores the team and
    // group as the last ones chosen.
    void start(const OrganizeChoice& choice);
    // The screen took a storage sheet down; byCoach when the coach ended it.
    void storageSheetDidEnd(StorageSheet sheet, bool byCoach);
    // The coach accepted going over the storage limit.
    void continueOverLimit();
    void cancelRequests();

    bool isRunning() const { return running_; }
    bool isCompleted() const { return completed_; }
    bool wasOverLimit() const { return wasOverLimit_; }
    // The choice of the latest start.
    const OrganizeChoice& choice() const { return choice_; }

private:
    explicit OrganizeNext(OrganizeNextHost& host) : host_(host) {}
    template <class F>
    auto guarded(F f);
    void afterDelay(double seconds, std::function<void()> work);
    void getNonGameCategory();
    void getGameCategory();
    void checkStorage();
    void endOutOfSpaceSheet();
    void complete();

    OrganizeNextHost& host_;
    OrganizeChoice choice_;
    NextFindings findings_;
    bool running_ = false;
    bool completed_ = false;
    bool wasOverLimit_ = false;
    bool outOfSpaceVisible_ = false;
    // One per start, and one per storage request (a re-check ended by the coach stops).
    uint64_t generation_ = 0, storageGeneration_ = 0;
    OrganizeRequestsInFlight requests_;
};

}  // namespace korvel
