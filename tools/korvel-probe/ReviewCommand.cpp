// korvel-probe review --data DIR [ACTION...]: runs the review screen's logic headless on the
// newest project of the store in DIR (as "korvel-probe import --data DIR" leaves it) and
// prints its clips, counters, undo history and the notices the edits posted as JSON.
// Actions, in order: split:N:T (clip N, 1-based, at T seconds into its file),
// combine-previous:N, combine-next:N, delete:N, jump (to the next flagged clip), undo, redo,
// next (Next: refused when a clip is too long).
#if KORVEL_PROBE_HAS_SHELL
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Data/KorvelCoreData.h"
#include "Data/VideoClip.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RunLoop.h"
#include "ProbeCommand.h"
#include "Shell/ReviewController.h"
#include "Shell/ReviewHeadless.h"
#include "Utils/Notifications.h"
#include "Utils/PreferenceController.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "--data DIR [split:N:T | combine-previous:N | combine-next:N | delete:N | jump | "
                               "undo | redo | next]...";

// Keeps each alert's message for the JSON result. The completion handler is dropped without being
// called, so nothing that depends on a button press follows an alert in this run.
class RecordingAlerts : public AlertPresenter {
public:
    void runAlert(const AlertSpec& alert, std::function<void(int)>) override { messages.push_back(alert.message); }
    std::vector<std::string> messages;
};

// The whole text must be a number: "2.5" passes, while "", " 2" and "2x" fail, because from_chars
// must succeed and also stop exactly at the end.
bool parseNumber(const std::string& text, double& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Empty pieces are kept and there is always at least one, so the caller may read parts[0]
// unchecked: "split:2:3.5" gives three pieces, "jump" one, and "delete:" gives "delete" and "".
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        // On the last piece colon is npos, and the huge count npos - start is cut by substr to
        // what remains of the text.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

int usage() {
    fmt::print(stderr, "usage: korvel-probe review {}\n", kUsage);
    return kProbeUsage;
}

// Carries the actions out one after another on a live controller and stops at the first one it
// cannot map to a call. The result is printed only when every action was accepted and the store
// was saved.
int runReview(const std::vector<std::string>& args) {
    std::string data;
    std::vector<std::string> actions;
    for (size_t i = 0; i < args.size(); ++i) {
        // A "--data" without a value falls through to the dash test and ends in the usage text;
        // when the option is repeated, the last one counts.
        if (args[i] == "--data" && i + 1 < args.size())
            data = args[++i];
        else if (!args[i].empty() && args[i][0] == '-')
            return usage();
        else
            actions.push_back(args[i]);
    }
    if (data.empty()) return usage();
    // The XDG base directory rules have programs ignore relative paths, so the folder is made
    // absolute before it goes into the variables.
    data = fs::absolute(data).string();
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::setenv(var, data.c_str(), 1);
    PreferenceController::reload();
    PreferenceController::registerStandardDefaults();
    if (!KorvelCoreData::sharedInstance()->hasStore()) {
        fmt::print(stderr, "korvel-probe review: the project store could not be opened\n");
        return kProbeFailed;
    }
    auto projects = Project::fetchAll(KorvelCoreData::mainContext());
    // Only the last project fetched is considered; if it has no clips, an earlier one is not tried
    // instead.
    if (projects.empty() || projects.back()->clipCount() == 0) {
        fmt::print(stderr, "korvel-probe review: no project with clips in {}\n", data);
        return kProbeFailed;
    }
    auto project = projects.back();

    nlohmann::ordered_json notices = nlohmann::ordered_json::array();
    // Watching starts before the controller exists, so notices posted while the project is being
    // loaded are recorded too.
    NotificationObservations watch;
    for (const char* name : {Notice::ClipWasEdited, Notice::ClipWasDeleted, Notice::ClipDidBecomeReady,
                             Notice::ReviewDidComplete, Notice::DisplayError}) {
        watch.add(name, [&notices](const Notification& n) {
            nlohmann::ordered_json entry = {{"name", n.name}};
            // The pointer form of any_cast gives null instead of throwing, so a notice whose
            // object is not an ObjectId is still listed, just without "object".
            if (auto id = std::any_cast<ObjectId>(&n.object)) entry["object"] = *id;
            notices.push_back(entry);
        });
    }

    // The application's review logic and its clip edits, over a view that keeps only the
    // list's selection and movies that never load.
    ReviewListView view;
    StillMoviePlayer player;
    UndoManager undo;
    RecordingAlerts alerts;
    // The controller works through raw pointers to these four locals, so they have to outlive it;
    // that is why it is released explicitly further down.
    auto controller = std::make_shared<ReviewController>(ReviewController::Seams{&view, &player, &undo, &alerts});
    // The view points back at its controller without owning it; this is set before the project is
    // handed over, so the link is there for the calls that follow.
    view.controller = controller.get();
    controller->setProject(project);
    controller->viewDidLoad();
    controller->viewActive();

    // Numbers are checked against the list as it stands at the time of the call. With three clips,
    // "3" gives index 2, while "0", "4" and "1.5" give null; "nan" gets past the range tests but
    // fails the last one, as it never equals itself.
    auto clipAt = [&](const std::string& number) -> std::shared_ptr<VideoClip> {
        double n = 0;
        if (!parseNumber(number, n) || n < 1 || n > double(controller->clips().size()) || n != std::floor(n))
            return nullptr;
        return controller->clips()[size_t(n) - 1];
    };
    for (const auto& action : actions) {
        auto parts = split(action);
        const std::string& verb = parts[0];
        // Looked up afresh for each action, so a number counts the clips as the earlier actions
        // left them: "delete:1 delete:1" looks up the first clip of the current list both times.
        std::shared_ptr<VideoClip> clip = parts.size() >= 2 ? clipAt(parts[1]) : nullptr;
        double t = 0;
        if (verb == "split" && parts.size() == 3 && clip && parseNumber(parts[2], t)) {
            controller->splitClip(clip, t);
        } else if ((verb == "combine-previous" || verb == "combine-next" || verb == "delete") && parts.size() == 2 &&
                   clip) {
            // The three edits below take no clip and act on the selection, so the clip has to be
            // selected first.
            controller->selectClip(clip);
            if (verb == "combine-previous") controller->combineWithPreviousClip();
            if (verb == "combine-next") controller->combineWithNextClip();
            if (verb == "delete") controller->deleteSelectedClip();
        } else if (action == "jump") {
            controller->jumpToNext();
        } else if (action == "undo") {
            controller->undo();
        } else if (action == "redo") {
            controller->redo();
        } else if (action == "next") {
            controller->goNext();
        } else {
            // A second piece that names no clip gets the valid range in its message. Other
            // mistakes, such as "split:1" without a time or an unknown verb, get the plain text.
            if (parts.size() >= 2 && !clip)
                fmt::print(stderr, "korvel-probe review: cannot do \"{}\": the clips are numbered 1 to {}\n", action,
                           controller->clips().size());
            else
                fmt::print(stderr, "korvel-probe review: cannot do \"{}\"\n", action);
            // Leaves before the save at the end of this function, and without printing any JSON.
            return usage();
        }
    }

    nlohmann::ordered_json clips = nlohmann::ordered_json::array();
    for (size_t i = 0; i < controller->clips().size(); ++i) {
        const auto& clip = controller->clips()[i];
        auto playFile = ReviewController::validClipFileName(*clip);
        clips.push_back({{"number", i + 1},
                         {"objectId", clip->objectId()},
                         {"markIn", clip->markIn()},
                         {"markOut", clip->markOut()},
                         {"isFullFile", clip->isFullFile()},
                         {"duration", clip->duration()},
                         {"flagged", clip->flagged()},
                         {"playFile", playFile ? nlohmann::ordered_json(*playFile) : nlohmann::ordered_json()}});
    }
    auto selected = controller->selectedClip();
    // Everything is copied into the result while the controller and the undo history are still
    // alive, so notices posted during the teardown below are not part of it.
    nlohmann::ordered_json out = {
        {"clips", clips},
        {"selectedObjectId", selected ? nlohmann::ordered_json(selected->objectId()) : nlohmann::ordered_json()},
        {"splitClipCount", project->splitClipCount()},
        {"combinedClipCount", project->combinedClipCount()},
        {"deletedClipCount", project->deletedClipCount()},
        {"flaggedClipCount", controller->flaggedClipCountText()},
        {"undo", undo.undoActionName()},
        {"redo", undo.redoActionName()},
        {"alerts", alerts.messages},
        {"notices", notices}};
    // The view is closed and the observers removed before the controller goes; the loop then runs
    // whatever is still queued, so that its changes are included in the save.
    controller->viewInactive();
    watch.removeAll();
    controller.reset();
    RunLoop::runUntilIdle();
    Error error;
    // Saving comes before printing, so JSON on standard output means that the edits were stored.
    if (!KorvelCoreData::sharedInstance()->saveContextChanges(&error)) {
        fmt::print(stderr, "korvel-probe review: the store could not be saved: {}\n", error.description);
        return kProbeFailed;
    }
    printJson(out, 2);
    return kProbeOk;
}

// Lies inside the #if like the rest, so a build without the shell does not offer the command at
// all.
const ProbeCommandRegistration registration({"review", kUsage, runReview,
                                             "edit the newest project's clips as the review screen does"});

}  // namespace
#endif
