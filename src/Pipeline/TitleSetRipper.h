#pragma once
// One DVD title set to one video file: its video object files (joined first when there
// are several) remuxed by ffmpeg without re-encoding into an MPEG-2 video file without
// audio, with the disc's display aspect, reporting progress in bytes under the output
// path: the join covers 0 to 0.4 of the title set's bytes, the remux the rest up to 0.5
// (with one file the remux covers 0 to 0.5); the scan of the ripped file goes on from there.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Pipeline/Ffmpeg.h"

namespace korvel {

class TitleSetRipper {
public:
    struct TitleSetFile {
        std::string path;
        uint64_t size = 0;
    };

    // The title set's video files in the volume's "VIDEO_TS" folder: names beginning with
    // "VTS_nn_", extension exactly "VOB", not the menu file "_0.VOB" (case-sensitive), in
    // name order. A listing that fails counts as empty.
    static std::vector<TitleSetFile> titleSetFiles(const std::string& drivePath, int titleNumber);
    static uint64_t titleSetSize(const std::string& drivePath, int titleNumber);

    // "Title Set nn.m2v" in the video folder.
    static std::string outputPath(const std::string& videoFolder, int titleNumber);

    struct Input {
        std::string drivePath;
        int titleNumber = 0;
        std::string videoFolder;
        double aspectRatio = 1.33;  // this title set's display aspect
        // The title set's playing time as the disc's information files give it; 0 when unknown.
        double discDuration = 0;
    };

    enum class Status { Done, NoFiles, Failed, Cancelled };

    struct Outcome {
        Status status = Status::Failed;
        std::string outputFile;
        uint64_t totalSize = 0;  // the title set's bytes on the disc
        // The ripped video's length: the later of the time the remux reached and the disc's
        // duration (each title restarts its timestamps, so the file's own facts count only
        // the last title).
        double duration = 0;
        // For the coach, when a failure has a cause they can act on.
        std::optional<std::string> reason;
    };

    // isCancelled is asked between join blocks (the stage's own cancellation check).
    Outcome rip(const Input& input, const std::function<bool()>& isCancelled);
    void cancel() { runner_.cancel(); }

    static constexpr size_t kJoinBlock = 0x10000;

    // The amount posted for a remux progress line at time t of the input's duration: the
    // remux covers 0 to 0.5 of the title set's bytes, or 0.4 to 0.5 after a join. Nothing
    // once the end is reached (or while the duration is unknown).
    static bool remuxProgressAmount(double t, double duration, bool joined, uint64_t totalSize, double& bytes);

private:
    bool join(const std::vector<TitleSetFile>& files, const std::string& joined, const std::string& progressKey,
              const std::function<bool()>& isCancelled, bool& cancelled);

    Ffmpeg::Runner runner_;
};

}  // namespace korvel
