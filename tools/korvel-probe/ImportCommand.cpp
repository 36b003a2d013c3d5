// korvel-probe import [--dvd] [--hd|--sd] [--data DIR] PATH...: runs the import session of
// the application for the sources, headless, into a fresh data folder, and prints the
// project's clips as JSON. Folders give the accepted files directly inside them, as on the
// import screen; --hd or --sd answers the HD-or-SD question of an HD file. DIR stands for
// the user's data, configuration and state folders, so the store and the project folders
// land in "DIR/Korvel Velmoor" and the user's own preferences are never touched.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Platform/RunLoop.h"
#include "ProbeCommand.h"
#include "Utils/PreferenceController.h"
#include "VideoInfo/Dvd.h"
#include "Workflow/ImportSession.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "[--dvd] [--hd|--sd] [--data DIR] PATH...";

// The import session's events as the probe reports them: the progress bar as lines, the
// outcome, and the HD-or-SD question answered from the command line.
class ProbeImport : public ImportSessionListener {
public:
    explicit ProbeImport(std::optional<bool> hd) : hd_(hd) {}

    void importTotalKnown(uint64_t totalBytes) override { total_ = totalBytes; }
    void importProgressed(double bytesDone) override {
        done_ = bytesDone;
        auto now = std::chrono::steady_clock::now();
        if (now - lastPrint_ < std::chrono::milliseconds(250)) return;
        lastPrint_ = now;
        printProgress();
    }
    void importCompleted(ObjectId) override { completed = true; }
    void importFailed(const std::optional<std::string>& reason) override {
        failure = "Sorry, there was a problem preparing your video.";
        if (reason) failure += " " + *reason;
    }
    void importReachedDeadEnd(ImportDeadEnd deadEnd) override {
        switch (deadEnd) {
        case ImportDeadEnd::NoAcceptedFiles: failure = "no video file among the paths"; break;
        case ImportDeadEnd::NoRecordings: failure = "no recording to import"; break;
        case ImportDeadEnd::NoTitleSets: failure = "the disc holds no title set to import"; break;
        case ImportDeadEnd::NoVideo:
        case ImportDeadEnd::NoClips: failure = "the import produced no clips"; break;
        }
    }
    // Without --hd or --sd the registered default is the answer, as if never asked.
    bool askVideoQuality(std::function<void(bool hd)> answer) override {
        if (!hd_) return false;
        answer(*hd_);
        return true;
    }

    void printProgress() const {
        const double total = double(total_);
        fmt::print(stderr, "progress: {:.1f}% ({:.0f} of {:.0f} bytes)\n", total > 0 ? 100.0 * done_ / total : 0.0,
                   done_, total);
    }

    bool completed = false;
    std::string failure;

private:
    std::optional<bool> hd_;
    uint64_t total_ = 0;
    double done_ = 0;
    std::chrono::steady_clock::time_point lastPrint_{};
};

nlohmann::ordered_json clipsJson(ObjectId projectId) {
    nlohmann::ordered_json clips = nlohmann::ordered_json::array();
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& context) {
        auto project = Project::existingObjectWithId(projectId, context);
        if (!project) return;
        for (const auto& clip : project->clips()) {
            auto file = clip->file();
            clips.push_back({{"file", file ? file->fullName().value_or("") : ""},
                             {"markIn", clip->markIn()},
                             {"markOut", clip->markOut()},
                             {"duration", clip->duration()},
                             {"isFullFile", clip->isFullFile()},
                             {"sourceType", clip->sourceType()}});
        }
    });
    return clips;
}

int runImport(const std::vector<std::string>& args) {
    bool dvdSource = false;
    std::optional<bool> hd;
    std::string data;
    std::vector<std::string> paths;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dvd") {
            dvdSource = true;
        } else if (args[i] == "--hd" || args[i] == "--sd") {
            hd = args[i] == "--hd";
        } else if (args[i] == "--data" && i + 1 < args.size()) {
            data = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            fmt::print(stderr, "usage: korvel-probe import {}\n", kUsage);
            return kProbeUsage;
        } else {
            // Absolute, so that the clips name their files in full whatever the folder.
            paths.push_back(fs::absolute(args[i]).string());
        }
    }
    if (paths.empty() || (dvdSource && paths.size() != 1)) {
        fmt::print(stderr, "usage: korvel-probe import {}\n", kUsage);
        return kProbeUsage;
    }
    if (data.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "korvel-import-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            fmt::print(stderr, "korvel-probe import: cannot make a data folder\n");
            return kProbeFailed;
        }
        data = tmpl;
    }
    // Everything the import writes (store, project folders, preferences, logs) stays in DIR.
    data = fs::absolute(data).string();
    fs::create_directories(data);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) ::setenv(var, data.c_str(), 1);
    PreferenceController::reload();
    PreferenceController::registerStandardDefaults();
    fmt::print(stderr, "data folder: {}\n", data);

    if (!KorvelCoreData::sharedInstance()->hasStore()) {
        fmt::print(stderr, "korvel-probe import: the project store could not be opened\n");
        return kProbeFailed;
    }

    ProbeImport listener(hd);
    auto session = ImportSession::create(listener);
    if (dvdSource) {
        Dvd dvd(paths[0]);
        dvd.parse();
        session->startDvd(dvd);
    } else {
        session->startFiles(paths);
    }

    // Runs until the import has an outcome, or until nothing is left to run.
    RunLoop::runUntil([&] { return listener.completed || !listener.failure.empty() || session->isIdle(); },
                      std::chrono::hours(6));

    if (!listener.completed) {
        session->cancel();
        RunLoop::runUntil([&] { return session->isIdle(); }, std::chrono::minutes(5));
        RunLoop::runUntilIdle();
        fmt::print(stderr, "korvel-probe import: {}\n",
                   listener.failure.empty() ? "the import produced no clips" : listener.failure);
        KorvelCoreData::sharedInstance()->saveContextChanges();
        return kProbeFailed;
    }
    const ObjectId project = session->project()->objectId();
    RunLoop::runUntilIdle();
    listener.printProgress();
    auto clips = clipsJson(project);
    KorvelCoreData::sharedInstance()->saveContextChanges();
    if (clips.empty()) {
        fmt::print(stderr, "korvel-probe import: the import produced no clips\n");
        return kProbeFailed;
    }
    nlohmann::ordered_json out = {{"clips", clips}};
    printJson(out);
    return kProbeOk;
}

const ProbeCommandRegistration registration({"import", kUsage, runImport,
                                             "runs the import of files or folders, or of a DVD volume (--dvd), "
                                             "into DIR (default: a new temporary folder); prints the clips (JSON)"});

}  // namespace
