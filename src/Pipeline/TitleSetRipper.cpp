/*
 * Turns the video parts of one DVD title set into a single video file through ffmpeg. rip() lists
 * the parts, joins them into a temporary file when there are several, runs the remux into a second
 * temporary file and renames that to the output once it succeeds. Both progress sources post under
 * the output path, so the join and the remux advance one shared figure. Cancellation can come from
 * the caller's callback or from the runner and is reported apart from failure.
 */
#include "Pipeline/TitleSetRipper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "Pipeline/ImportNotices.h"
#include "Platform/Log.h"
#include "Platform/PartialFile.h"
#include "Platform/PrivateFiles.h"
#include "Platform/UniqueFd.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void removeQuietly(const std::string& path) {
    // The error code overload does not throw, and a file that was never created is not an error,
    // so cleanup paths can call this without checking first.
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::vector<TitleSetRipper::TitleSetFile> TitleSetRipper::titleSetFiles(const std::string& drivePath, int titleNumber) {
    std::vector<TitleSetFile> files;
    const std::string prefix = fmt::format("VTS_{:02d}_", titleNumber);
    std::error_code ec;
    fs::directory_iterator it(fs::path(drivePath) / "VIDEO_TS", ec);
    if (ec) return files;
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        // rfind with position 0 is a starts-with test. For title set 1, "VTS_01_1.VOB" passes,
        // while "VTS_01_0.VOB" and "VTS_02_1.VOB" are skipped.
        if (endsWith(name, "_0.VOB") || entry.path().extension() != ".VOB" || name.rfind(prefix, 0) != 0) continue;
        std::error_code sizeError;
        uint64_t size = entry.file_size(sizeError);
        // A part whose size can't be read stays in the list with size 0: it is still joined, and
        // only the totals used for progress come out too small.
        files.push_back({entry.path().string(), sizeError ? 0 : size});
    }
    // Directory order is arbitrary on Linux; the parts of a title set follow their numbers.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return files;
}

uint64_t TitleSetRipper::titleSetSize(const std::string& drivePath, int titleNumber) {
    uint64_t total = 0;
    for (const auto& f : titleSetFiles(drivePath, titleNumber)) total += f.size;
    return total;
}

std::string TitleSetRipper::outputPath(const std::string& videoFolder, int titleNumber) {
    return (fs::path(videoFolder) / fmt::format("Title Set {:02d}.m2v", titleNumber)).string();
}

// Copies the parts into one file, in the order given. On false, `cancelled` tells a cancellation
// from a logged error; either way the incomplete file is left for the caller to remove.
bool TitleSetRipper::join(const std::vector<TitleSetFile>& files, const std::string& joined,
                          const std::string& progressKey, const std::function<bool()>& isCancelled, bool& cancelled) {
    UniqueFd out;
    out.fd = PrivateFiles::createFile(joined);
    auto fail = [&](const char* what, const std::string& path, int error) {
        Dict details{{"File", path}, {"Error", std::strerror(error)}};
        KLOG_ERROR("{}", logVideoPipeline(what, details));
        return false;
    };
    if (out.fd < 0) return fail("Failed to create joined DVD file", joined, errno);

    std::vector<char> block(kJoinBlock);
    uint64_t copied = 0;
    Ffmpeg::ProgressThrottle throttle;
    for (const auto& file : files) {
        UniqueFd in;
        in.fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in.fd < 0) return fail("Failed to read DVD file", file.path, errno);
        for (;;) {
            ssize_t n = ::read(in.fd, block.data(), block.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("Failed to read DVD file", file.path, errno);
            }
            // write() may take less than it was given. If it takes 40000 of 65536 bytes, the next
            // call starts at offset 40000 with the remaining 25536.
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out.fd, block.data() + done, size_t(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return fail("Failed to write joined DVD file", joined, errno);
                }
                done += w;
            }
            copied += uint64_t(n);
            if (throttle.shouldPost())
                ImportNotices::post(ImportNotices::FileCopyProgress{progressKey, double(copied) * 0.8 * 0.5});
            if (size_t(n) < block.size()) break;
            if (isCancelled()) {
                cancelled = true;
                return false;
            }
        }
    }
    // Some write errors are reported only at close, so the result is checked before the joined
    // file is used. The descriptor becomes -1 on both paths because its number may be reused once
    // closed.
    if (::close(out.fd) != 0) {
        out.fd = -1;
        return fail("Failed to write joined DVD file", joined, errno);
    }
    out.fd = -1;
    return true;
}

bool TitleSetRipper::remuxProgressAmount(double t, double duration, bool joined, uint64_t totalSize, double& bytes) {
    double f = duration > 0 ? std::min(1.0, t / duration) : 1.0;
    if (joined) f = 0.8 + 0.2 * f;
    if (!(f < 1)) return false;
    bytes = double(totalSize) * f * 0.5;
    return true;
}

TitleSetRipper::Outcome TitleSetRipper::rip(const Input& input, const std::function<bool()>& isCancelled) {
    Outcome outcome;
    const auto files = titleSetFiles(input.drivePath, input.titleNumber);
    uint64_t totalSize = 0;
    for (const auto& f : files) totalSize += f.size;

    std::error_code ec;
    fs::create_directories(input.videoFolder, ec);
    // What an interrupted rip or copy of an earlier run left in the folder goes first.
    PartialFile::removeLeftovers(input.videoFolder);
    const std::string output = outputPath(input.videoFolder, input.titleNumber);
    // Both files are written under partial names: only a whole rip appears as the output.
    const std::string joined = PartialFile::temporaryFor(fs::path(output).replace_extension("VOB")).string();
    const std::string written = PartialFile::temporaryFor(output).string();

    if (files.empty()) {
        KLOG_INFO("{}", logVideoPipeline("Found 0 VOB files", Dict{{"Volume", input.drivePath}}));
        outcome.status = Status::NoFiles;
        return outcome;
    }
    const bool needsCopy = files.size() > 1;
    std::string inputFile = files.front().path;
    // Either source counts: cancel() reaches the runner, while isCancelled belongs to the caller.
    // The same test serves the join and the check after ffmpeg.
    auto cancelledNow = [&] { return runner_.isCancelled() || isCancelled(); };

    if (needsCopy) {
        inputFile = joined;
        bool cancelled = false;
        // The progress key is the output path, not the joined file, so the remux continues the
        // same progress entry.
        if (!join(files, joined, output, cancelledNow, cancelled)) {
            removeQuietly(joined);
            outcome.status = cancelled ? Status::Cancelled : Status::Failed;
            return outcome;
        }
    }

    KLOG_INFO("{}",
              logVideoPipeline(fmt::format("Found {} VOB files", files.size()), Dict{{"Volume", input.drivePath}}));
    const auto arguments = Ffmpeg::remuxArguments(inputFile, written, input.aspectRatio);
    KLOG_INFO("{}",
              logVideoPipeline("Converting DVD file with FFmpeg", Dict{{"Input", inputFile}, {"Output", output}}));

    Ffmpeg::ProgressThrottle throttle;
    double reached = 0;
    Ffmpeg::ProgressReader progress([&](double t, double duration) {
        // Times can go back during the run, so the highest is kept: 10, 50, 5 leaves 50.
        reached = std::max(reached, t);
        double bytes = 0;
        if (remuxProgressAmount(t, duration, needsCopy, totalSize, bytes) && throttle.shouldPost())
            ImportNotices::post(ImportNotices::FileCopyProgress{output, bytes});
    });
    auto result = runner_.run(arguments, input.videoFolder, [&](std::string_view data) { progress.feed(data); });
    progress.finish();
    // The joined copy goes before the result is looked at, so each exit below is covered.
    if (needsCopy) removeQuietly(joined);

    // Tested before the result, so a run stopped on request isn't logged as an ffmpeg failure, and
    // a remux that finished despite the request is discarded too.
    if (cancelledNow()) {
        removeQuietly(written);
        outcome.status = Status::Cancelled;
        return outcome;
    }
    if (!result.succeeded()) {
        // A process that started explains itself on standard error; one that did not has at most a
        // launch error, and without that the text stays empty.
        std::string error = result.launched      ? result.standardError
                            : result.launchError ? result.launchError->description
                                                 : std::string();
        Dict details{
            {"Input", inputFile}, {"Output", output}, {"Args", Ffmpeg::joinedArguments(arguments)}, {"Error", error}};
        KLOG_ERROR("{}", logVideoPipeline("Converting DVD file with FFmpeg", details));
        removeQuietly(written);
        outcome.reason = Ffmpeg::reasonForCoach(result);
        return outcome;
    }
    // The output gets its final name here. If that fails, the status remains the Failed that
    // Outcome starts with, and no reason is given.
    if (auto error = PartialFile::commit(written, output, true)) {
        Dict details{{"File", output}, {"Error", error->description}};
        KLOG_ERROR("{}", logVideoPipeline("Converting DVD file with FFmpeg", details));
        return outcome;
    }
    outcome.status = Status::Done;
    outcome.outputFile = output;
    outcome.totalSize = totalSize;
    // With 1200 reached and 3600 from the disc, the result is 3600; with an unknown disc duration
    // of 0 it is 1200.
    outcome.duration = std::max(reached, input.discDuration);
    // The remux callback posts nothing at its end, so the full half is posted here, after the
    // commit.
    ImportNotices::post(ImportNotices::FileCopyProgress{output, double(totalSize) * 0.5});
    return outcome;
}

}  // namespace korvel
