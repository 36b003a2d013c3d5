/*
 * Runs the steps behind Next as a chain of service requests, each step begun from the reply to the
 * one before. start copies the choice and takes one of three ways to a category id; the ways that
 * go on meet in checkStorage, whose verdict leads to complete, to a wait or to a sheet. Callbacks
 * carry the counter values of their request and do nothing once generation_ or storageGeneration_
 * has moved on. What the steps learn gathers in findings_, which complete uses together with the
 * copied choice.
 */
#include "Workflow/OrganizeNext.h"

#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Utils/KorvelClient.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"
#include "Workflow/OrganizeRequests.h"

using namespace korvel::OrganizeChoiceRules;

namespace korvel {

std::shared_ptr<OrganizeNext> OrganizeNext::create(OrganizeNextHost& host) {
    // The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
    // object before weak_from_this gives guarded anything to hold.
    return std::shared_ptr<OrganizeNext>(new OrganizeNext(host));
}

// Replies, repeats and ticks act only while this object exists and its host is live.
template <class F>
auto OrganizeNext::guarded(F f) {
    // The callbacks capture a raw this, so each one handed to a request or timer has to pass
    // through here. The return type is deduced, so this definition must stay above its first use.
    return whileOwnerLive(
        weak_from_this(), [](const OrganizeNext& self) { return self.host_.isNextLive(); }, std::move(f));
}

void OrganizeNext::afterDelay(double seconds, std::function<void()> work) {
    dispatchAfterDelay(DispatchQueue::main(), guarded([work = std::move(work)] { work(); }), seconds);
}

void OrganizeNext::start(const OrganizeChoice& choice) {
    running_ = true;
    // Makes callbacks of an earlier start stale: a lookup sent under 1 finds 2 here after a second
    // press and returns before touching findings_.
    ++generation_;
    choice_ = choice;
    findings_ = {};
    host_.nextStateDidChange();
    PreferenceController::setLastTeam(choice_.team->teamId());
    // Without a group the stored last group stays as it was.
    if (choice_.group) PreferenceController::setLastGroup(choice_.group->groupId());
    switch (categorySourceOf(choice_)) {
    case CategorySource::Camp:
        // A camp needs no lookup and goes straight to the storage check, even when it has no
        // category id.
        findings_.categoryId = choice_.camp ? choice_.camp->categoryId() : std::nullopt;
        checkStorage();
        break;
    case CategorySource::GameLibrary: getGameCategory(); break;
    case CategorySource::TeamLibrary: getNonGameCategory(); break;
    }
}

void OrganizeNext::getNonGameCategory() {
    const auto teamId = choice_.team->teamId();
    const Season* season = choice_.season();
    const auto seasonId = season ? season->seasonId() : std::nullopt;
    const uint32_t classification = choice_.classification();
    const uint64_t generation = generation_;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/categories", {teamId});
    // Used only for the failure log; the request itself takes teamId and seasonId. A missing
    // season is logged as an empty Value.
    const Dict params{{"type", 7}, {"seasonId", seasonId ? Value(*seasonId) : Value()}};
    requests_.track(KorvelClient::sharedInstance()->getTeamCategories(
        teamId, seasonId, guarded([this, generation, classification](const std::vector<TreeCategory>& subcategories) {
            // Both tests are needed: a new start changes the number, while a sequence that has
            // stopped may still have the same number with running_ false.
            if (generation != generation_ || !running_) return;
            host_.hideConnectionError();
            findings_.categoryId = categoryIdIn(subcategories, classification);
            if (findings_.categoryId) {
                checkStorage();
                return;
            }
            // Nowhere to put the playlist: say so and let the coach choose again.
            running_ = false;
            host_.nextStateDidChange();
            host_.showMissingCategory();
        }),
        guarded([this, generation, path, params](const Error& error) {
            if (generation != generation_ || !running_) return;
            logOrganizeNetworkFailure("Failed to sync non game category", path, error, &params);
            // The number is tested again when the delay ends, since a new start or a cancel may
            // come during the wait. The repeat reads choice_ afresh, which is still the same copy
            // while the number matches.
            afterDelay(kOrganizeRepeatDelay, [this, generation] {
                if (generation == generation_ && running_) getNonGameCategory();
            });
            host_.showConnectionError();
        })));
}

void OrganizeNext::getGameCategory() {
    const auto gameId = choice_.game ? choice_.game->gameId() : std::nullopt;
    const uint32_t classification = choice_.classification();
    const uint64_t generation = generation_;
    const std::string path = KorvelClient::formatPath("/api/v2/games/%@/categories", {gameId});
    requests_.track(KorvelClient::sharedInstance()->getGameCategories(
        gameId, guarded([this, generation, classification](const std::vector<TreeCategory>& categories) {
            if (generation != generation_ || !running_) return;
            host_.hideConnectionError();
            // Without a match the playlist goes without a category id of this Next.
            findings_.categoryId = categoryIdIn(categories, classification);
            checkStorage();
        }),
        guarded([this, generation, path](const Error& error) {
            if (generation != generation_ || !running_) return;
            logOrganizeNetworkFailure("Failed to sync game category", path, error);
            afterDelay(kOrganizeRepeatDelay, [this, generation] {
                if (generation == generation_ && running_) getGameCategory();
            });
            host_.showConnectionError();
        })));
}

// The usage is asked without blocking the screen: the spinner runs and Next stays disabled
// (running) until the reply is in.
void OrganizeNext::checkStorage() {
    if (!host_.nextProject() || !choice_.team) return;
    const auto teamId = choice_.team->teamId();
    // Taking a new storage number makes an earlier check and its waiting repeat stale, so one
    // chain of checks is live at a time. If check 1 schedules a repeat, that repeat runs only
    // while the number is still 1, and then becomes check 2.
    const uint64_t generation = generation_, storage = ++storageGeneration_;
    const std::string path = KorvelClient::formatPath("/api/v2/teams/%@/usage", {teamId});
    requests_.track(KorvelClient::sharedInstance()->getUsage(
        teamId, guarded([this, generation, storage](const TeamUsage& usage) {
            // running_ is not tested here: a storage check is stopped by a newer number or by
            // completion.
            if (generation != generation_ || storage != storageGeneration_ || completed_) return;
            host_.hideConnectionError();
            auto project = host_.nextProject();
            if (!project) return;
            double seconds = 0;
            // The verdict weighs the whole playlist: clips of 30 and 45 give 75. A project without
            // clips gives 0.
            for (const auto& clip : project->clips()) seconds += clip->duration();
            switch (storageVerdict(usage.current, usage.available, seconds, choice_.classification())) {
            case StorageVerdict::Unchecked: complete(); return;
            case StorageVerdict::OutOfSpace:
                wasOverLimit_ = true;
                // Repeated checks come through here while space is still short; the flag keeps the
                // sheet from being shown again over itself.
                if (!outOfSpaceVisible_) {
                    outOfSpaceVisible_ = true;
                    host_.showOutOfSpace();
                }
                host_.nextStateDidChange();
                afterDelay(kOrganizeRepeatDelay, [this, generation, storage] {
                    if (generation == generation_ && storage == storageGeneration_) checkStorage();
                });
                return;
            case StorageVerdict::WillGoOver:
                // Set before either branch, because complete reads findings_ both here and later
                // through continueOverLimit.
                findings_.isStorageUsageAuthorized = true;
                if (wasOverLimit_) {
                    endOutOfSpaceSheet();
                    complete();
                } else {
                    // The sequence pauses here with running_ still true, until continueOverLimit
                    // completes it or storageSheetDidEnd stops it.
                    host_.showWillGoOver();
                    host_.nextStateDidChange();
                }
                return;
            case StorageVerdict::Fits: break;
            }
            if (wasOverLimit_) endOutOfSpaceSheet();
            complete();
        }),
        guarded([this, generation, storage, path](const Error& error) {
            if (generation != generation_ || storage != storageGeneration_ || completed_) return;
            logOrganizeNetworkFailure("Failed to check storage", path, error);
            afterDelay(kOrganizeRepeatDelay, [this, generation, storage] {
                if (generation == generation_ && storage == storageGeneration_) checkStorage();
            });
            host_.showConnectionError();
        })));
}

void OrganizeNext::endOutOfSpaceSheet() {
    if (!outOfSpaceVisible_) return;
    // Lowered before the host is called, because the host reports the sheet's end back through
    // storageSheetDidEnd. That report clears running_, which does not hold up the complete() that
    // follows, as complete does not test it.
    outOfSpaceVisible_ = false;
    host_.hideOutOfSpace();
}

void OrganizeNext::storageSheetDidEnd(StorageSheet sheet, bool byCoach) {
    if (sheet == StorageSheet::OutOfSpace) {
        outOfSpaceVisible_ = false;
        // Ended by the coach: the usage is not asked again behind the coach's back.
        if (byCoach) ++storageGeneration_;
    }
    running_ = false;
}

void OrganizeNext::continueOverLimit() { complete(); }

void OrganizeNext::cancelRequests() {
    // Their failure handlers see a newer generation: nothing is shown, logged or asked again.
    ++generation_;
    ++storageGeneration_;
    requests_.cancelAll();
    // The counters move even when nothing runs, but the host is told only if the running flag
    // really changes.
    if (!running_) return;
    running_ = false;
    host_.nextStateDidChange();
}

// The one place where the choice reaches the publish settings.
void OrganizeNext::complete() {
    auto project = host_.nextProject();
    // Without a project completed_ stays false, so a later call can still complete.
    if (completed_ || !project) return;
    // Set before the host is called, so a call back into complete from there returns at once and
    // the settings are written a single time.
    completed_ = true;
    running_ = false;
    OrganizeCompletion::writePublishSettings(*project, OrganizeCompletion::destinationOf(choice_, findings_));
    host_.nextStateDidChange();
    host_.nextDidComplete(project);
}

}  // namespace korvel
