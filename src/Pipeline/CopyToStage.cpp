#include "Pipeline/CopyToStage.h"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "Data/Project.h"
#include "Data/VideoFile.h"
#include "Pipeline/ImportNotices.h"
#include "Platform/FileCopier.h"
#include "Platform/Log.h"
#include "Platform/PartialFile.h"
#include "Platform/PrivateFiles.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace fs = std::filesystem;

std::string CopyToStage::destinationName(const std::string& fileName, int attempt) {
    if (attempt <= 1) return fileName;
    fs::path p(fileName);
    return fmt::format("{} {}{}", p.stem().string(), attempt, p.extension().string());
}

void CopyToStage::reportProgress(int64_t bytesCopied) {
    if (bytesCopied < fileSize_ && throttle_.shouldPost())
        ImportNotices::post(ImportNotices::FileCopyProgress{fullName_, progressShare_ * double(bytesCopied)});
}

void CopyToStage::reportError() {
    if (!isCancelled()) ImportNotices::post(ImportNotices::PreparationDidError{});
    cancel();
}

void CopyToStage::performStageWithContext(const KorvelContextPtr& context) {
    progressShare_ = stageContext().progressShare().value_or(0);
    auto videoId = stageContext().video();
    auto file = videoId ? VideoFile::existingObjectWithId(*videoId, context) : nullptr;
    if (!file) return;
    fullName_ = file->fullName().value_or("");
    fileSize_ = file->fileSize();

    auto projectId = stageContext().project();
    auto project = projectId ? Project::existingObjectWithId(*projectId, context) : nullptr;
    const std::string projectFolder = project ? project->directory().value_or("") : "";
    const fs::path folder = fs::path(projectFolder) / "Video";
    // The folder is made inside the application's folder without following a link: one put
    // in place of the project's or its Video folder would send the coach's video elsewhere.
    std::optional<Error> folderError;
    if (!projectFolder.empty())
        folderError = PrivateFiles::makeFolders(ApplicationHelper::applicationFilesDirectory(), folder);
    if (folderError)
        KLOG_ERROR("{}", logDiskIO("Cannot use the project's video folder", Dict{{"Error", folderError->text()}}));
    // What an interrupted copy or rip of an earlier run left in the folder goes first.
    if (!projectFolder.empty() && !folderError) PartialFile::removeLeftovers(folder);

    auto copier = FileCopier::shared();
    FileCopier::Callbacks callbacks{[this](uint64_t n) {
                                        if (isCancelled()) return FileCopier::Reply::Stop;
                                        reportProgress(int64_t(n));
                                        return FileCopier::Reply::Continue;
                                    },
                                    [this](const Error&) {
                                        reportError();
                                        return FileCopier::Reply::Stop;
                                    }};
    const std::string name = fs::path(fullName_).filename().string();
    fs::path destination;
    FileCopier::Result result;
    // Without the project's folder there is nowhere to copy to (never a folder relative to
    // wherever the application happens to run): a failed copy.
    if (projectFolder.empty()) result.error = Error::fromErrno(ENOENT);
    if (folderError) result.error = folderError;
    for (int attempt = 1; !projectFolder.empty() && !folderError; ++attempt) {
        destination = folder / destinationName(name, attempt);
        result = copier->copy(fullName_, destination, callbacks, FileCopier::Create::Exclusive);
        if (result.ok() || !result.error || !result.error->isErrno(EEXIST) || result.stopped || attempt >= 1000) break;
    }

    if (checkCancelled()) {
        KLOG_INFO("{}", logDiskIO("Copy file cancelled", nullptr));
        return;
    }
    if (!result.ok()) {
        // The line carries the failed copy's status (-1), not the system error.
        Dict details{{"ErrorCode", -1}, {"File", fullName_}};
        KLOG_ERROR("{}", logDiskIO("Failed to copy file", details));
        failStage();
        return;
    }
    ImportNotices::post(ImportNotices::FileCopyProgress{fullName_, progressShare_ * double(fileSize_)});
    stageContext().removeProgressShare();
    file->setFullName(destination.string());
    if (!saveOrFail(context)) return;
    stageContext().setProgressFile(fullName_);
}

}  // namespace korvel
