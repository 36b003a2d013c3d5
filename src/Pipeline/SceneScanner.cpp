#include "Pipeline/SceneScanner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Pipeline/ImportNotices.h"
#include "Pipeline/SceneCuts.h"
#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace fs = std::filesystem;

bool SceneScanner::progressAmount(const Input& input, double t, double& bytes) {
    double f = t / input.duration;
    if (!(f < 1)) return false;
    bytes = (input.progressShare * f + (1 - input.progressShare)) * double(input.fileSize);
    return true;
}

SceneScanner::Outcome SceneScanner::scan(const Input& input, const std::function<bool()>& isCancelled) {
    Outcome outcome;
    const auto arguments = Ffmpeg::scanArguments(input.path);

    std::string folderTemplate = (fs::path(input.scanParent) / ".scan-XXXXXX").string();
    if (!::mkdtemp(folderTemplate.data())) {
        Dict details{{"Input", input.path}, {"Folder", input.scanParent}, {"Error", std::strerror(errno)}};
        KLOG_ERROR("{}", logVideoPipeline("Scene scan could not make its folder", details));
        if (runner_.isCancelled()) outcome.status = Status::Cancelled;
        return outcome;
    }
    const fs::path folder = folderTemplate;
    struct RemoveFolder {
        const fs::path& folder;
        ~RemoveFolder() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } cleanup{folder};

    Ffmpeg::ProgressThrottle throttle;
    Ffmpeg::ProgressReader progress([&](double t, double) {
        double bytes = 0;
        if (progressAmount(input, t, bytes) && throttle.shouldPost())
            ImportNotices::post(ImportNotices::FileCopyProgress{input.progressKey, bytes});
    });
    auto result = runner_.run(arguments, folder.string(), [&](std::string_view data) { progress.feed(data); });

    if (runner_.isCancelled() || (isCancelled && isCancelled())) {
        outcome.status = Status::Cancelled;
        return outcome;
    }
    if (!result.succeeded()) {
        std::string error = result.launched      ? result.standardError
                            : result.launchError ? result.launchError->description
                                                 : std::string();
        Dict details{{"Input", input.path}, {"Args", Ffmpeg::joinedArguments(arguments)}, {"Error", error}};
        KLOG_ERROR("{}", logVideoPipeline("Scene detection with FFmpeg failed", details));
        return outcome;
    }

    // A frames file that cannot be read gives no boundaries, hence one whole-file clip.
    std::ifstream in(folder / Ffmpeg::kScanFramesFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    outcome.boundaries = SceneCuts::boundariesFromFramesFile(text.str(), input.frameRate);
    outcome.status = Status::Done;
    ImportNotices::post(ImportNotices::FileCopyProgress{input.progressKey, double(input.fileSize)});
    return outcome;
}

}  // namespace korvel
