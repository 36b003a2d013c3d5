/*
 * Judges clip lengths in two passes: the first gathers the durations and their mean over all
 * clips, the second compares the judged ones with limits around that mean. lengthsOf copies the
 * values out beforehand, so judging touches no clip object.
 */
#include "Workflow/ProblemClips.h"

#include <cmath>

#include "Data/VideoClip.h"

namespace korvel::ProblemClips {

namespace {

constexpr double kShortestUsualSeconds = 2.0;
constexpr double kDeviationsAllowed = 2.0;

bool isJudged(int16_t sourceType) {
    return sourceType == VideoClipSourceSceneScan || sourceType == VideoClipSourceOther;
}

}  // namespace

double durationStandardDeviationFromMean(const std::vector<double>& durations, double mean) {
    // Without this, 0 / 0 would give NaN.
    if (durations.empty()) return 0;
    double sum = 0;
    for (double d : durations) sum += (d - mean) * (d - mean);
    return std::sqrt(sum / double(durations.size()));
}

std::vector<Verdict> judge(const std::vector<ClipLength>& clips) {
    // Clips skipped below keep this value, so verdicts and clips share indices.
    std::vector<Verdict> verdicts(clips.size(), Verdict::NotJudged);
    if (clips.empty()) return verdicts;
    std::vector<double> durations;
    durations.reserve(clips.size());
    double mean = 0;
    for (const auto& clip : clips) {
        durations.push_back(clip.duration);
        mean += clip.duration;
    }
    mean /= double(durations.size());
    const double allowed = kDeviationsAllowed * durationStandardDeviationFromMean(durations, mean);
    for (size_t i = 0; i < clips.size(); ++i) {
        if (!isJudged(clips[i].sourceType)) continue;
        const double d = durations[i];
        // Nine clips of 10 s and one of 40 s give mean 13, deviation 9 and allowed 18, so 40 > 31
        // stands out. The lower limit there is -5, so only the two-second floor could catch a
        // short clip.
        const bool standsOut = d < mean - allowed || d > mean + allowed || d < kShortestUsualSeconds;
        verdicts[i] = standsOut ? Verdict::StandsOut : Verdict::Usual;
    }
    return verdicts;
}

std::vector<ClipLength> lengthsOf(const std::vector<std::shared_ptr<VideoClip>>& clips) {
    std::vector<ClipLength> lengths;
    lengths.reserve(clips.size());
    // Each pointer must be non-null.
    for (const auto& clip : clips) lengths.push_back({clip->duration(), clip->sourceType()});
    return lengths;
}

}  // namespace korvel::ProblemClips
