// korvel-probe import [--dvd] [--data DIR] PATH...: runs the import chain for the sources,
// headless, into a fresh data folder, and prints the project's clips as JSON. DIR stands for
// the user's data, configuration and state folders, so the store and the project folders
// land in "DIR/Korvel Velmoor" and the user's own preferences are never touched.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/ImportChain.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/NotificationCenter.h"
#include "Platform/RunLoop.h"
#include "ProbeCommand.h"
#include "Utils/Notifications.h"
#include "Utils/PreferenceController.h"
#include "VideoInfo/Dvd.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "[--dvd] [--data DIR] PATH...";

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isAccepted(const fs::path& p) {
    std::string ext = p.extension().string();
    if (ext.size() < 2) return false;
    const auto& accepted = PreferenceController::supportedExtensions();
    return std::find(accepted.begin(), accepted.end(), upper(ext.substr(1))) != accepted.end();
}

// The accepted video files among the paths, folders searched through, in name order
// within each folder.
std::vector<std::string> videoFilesOf(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            std::vector<std::string> found;
            for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file(ec) && isAccepted(it->path())) found.push_back(it->path().string());
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(path, ec) && isAccepted(path)) {
            files.push_back(fs::absolute(path).string());
        }
    }
    return files;
}

// The progress bar of the import screen, as lines: one amount per progress key.
class ProgressPrinter {
public:
    explicit ProgressPrinter(const ImportChain& chain) : chain_(chain) {
        observations_.add(Notice::FileCopyProgress, [this](const Notification& n) {
            auto notice = ImportNotices::readFileCopyProgress(n);
            if (!notice || notice->videoFile.empty()) return;
            std::lock_guard lock(mutex_);
            amounts_[notice->videoFile] = notice->bytesCopied;
            auto now = std::chrono::steady_clock::now();
            if (now - lastPrint_ < std::chrono::milliseconds(250)) return;
            lastPrint_ = now;
            printLocked();
        });
    }
    void printFinal() {
        std::lock_guard lock(mutex_);
        printLocked();
    }

private:
    void printLocked() {
        double sum = 0;
        for (auto& [k, v] : amounts_) sum += v;
        const double total = double(chain_.totalFileSize());
        fmt::print(stderr, "progress: {:.1f}% ({:.0f} of {:.0f} bytes)\n", total > 0 ? 100.0 * sum / total : 0.0, sum,
                   total);
    }
    const ImportChain& chain_;
    std::mutex mutex_;
    std::map<std::string, double> amounts_;
    std::chrono::steady_clock::time_point lastPrint_{};
    NotificationObservations observations_;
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
    std::string data;
    std::vector<std::string> paths;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dvd") {
            dvdSource = true;
        } else if (args[i] == "--data" && i + 1 < args.size()) {
            data = args[++i];
        } else if (!args[i].empty() && args[i][0] == '-') {
            fmt::print(stderr, "usage: korvel-probe import {}\n", kUsage);
            return kProbeUsage;
        } else {
            paths.push_back(args[i]);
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

    bool failed = false;
    bool done = false;
    NotificationObservations observations;
    std::mutex mutex;
    observations.add(Notice::PreparationDidError, [&](const Notification&) {
        std::lock_guard lock(mutex);
        failed = true;
    });

    auto owner = ImportChain::create();

    ImportChain& chain = *owner;
    ProgressPrinter progress(chain);
    ObjectId project = 0;
    auto complete = [&] {
        std::lock_guard lock(mutex);
        done = true;
    };
    if (dvdSource) {
        Dvd dvd(paths[0]);
        dvd.parse();
        std::vector<int> titles;
        for (const auto& s : dvd.sequences()) titles.push_back(Dvd::titleNumberOf(s));
        if (titles.empty()) {
            fmt::print(stderr, "korvel-probe import: \"{}\" holds no title set to import\n", paths[0]);
            return kProbeFailed;
        }
        project = ImportChain::createProjectFromSource(VideoSourceDVD);
        chain.performDvdLoad(project, dvd.path(), titles, dvd.widescreen(), complete);
    } else {
        auto files = videoFilesOf(paths);
        if (files.empty()) {
            fmt::print(stderr, "korvel-probe import: no video file among the paths\n");
            return kProbeFailed;
        }
        project = ImportChain::createProjectFromSource(VideoSourceFiles);
        chain.performFileDrop(project, files, complete);
    }

    // Runs until the chain completes or fails, or until nothing is left to run: a chain
    // whose files all lack video never completes.
    RunLoop::runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return done || failed || (chain.isIdle() && !mainQueueHasTasks());
        },
        std::chrono::hours(6));

    if (failed || !done) {
        chain.cancelOps();
        chain.pipeline()->waitUntilAllOperationsAreFinished();
        chain.infoPipeline()->waitUntilAllOperationsAreFinished();
        chain.fileCopyPipeline()->waitUntilAllOperationsAreFinished();
        RunLoop::runUntilIdle();
        fmt::print(stderr, "korvel-probe import: {}\n",
                   failed ? "Sorry, there was a problem preparing your video." : "the import produced no clips");
        KorvelCoreData::sharedInstance()->saveContextChanges();
        return kProbeFailed;
    }
    RunLoop::runUntilIdle();
    progress.printFinal();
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
                                             "runs the import chain of files or folders, or of a DVD volume (--dvd), "
                                             "into DIR (default: a new temporary folder); prints the clips (JSON)"});

}  // namespace
