#pragma once
// Which clips a coach should look at first: a scene clip whose length stands out from the
// project's other clips was most likely cut at a false scene change (a flash, a pan) or
// missed one. Used by the import, which flags the clips it made, and by the review screen,
// which judges them again after every edit.
//
// Pure functions over plain values: thread-safe, no store access.
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel {

class VideoClip;

namespace ProblemClips {

struct ClipLength {
    double duration = 0;     // seconds
    int16_t sourceType = 0;  // the clip's VideoClipSourceType
};

enum class Verdict {
    NotJudged,  // a whole-file clip (or a piece of one): its length is the file's, not a cut's
    Usual,
    StandsOut,
};

// The population standard deviation of the durations about the mean: the square root of
// the mean of the squared differences. 0 for no durations.
double durationStandardDeviationFromMean(const std::vector<double>& durations, double mean);

// One verdict per clip, in the given order. Every clip counts in the mean and the deviation;
// only scene clips (and clips of the other source type) are judged: such a clip stands out
// when it is shorter than 2 seconds, or more than two deviations away from the mean.
std::vector<Verdict> judge(const std::vector<ClipLength>& clips);

// The lengths of the clips as judge() takes them. Call on the clips' own thread.
std::vector<ClipLength> lengthsOf(const std::vector<std::shared_ptr<VideoClip>>& clips);

}  // namespace ProblemClips

}  // namespace korvel
