#pragma once
// The two project-wide fractions of a publish, worked out from the records' publishState
// values: pure functions over a project's clips, read on the context's queue by the caller.
//
// Encoding = (seconds of the clips whose encoded video is made + the part being encoded) /
// the seconds of all clips. Uploading = (C3 + A2 + T2 + U) / (N + D + M): an encoded video
// weighs its clip's seconds, its clip angle 1 more, a thumbnail 1 (a given-up one counts as
// uploaded); U is the part of the files being uploaded now. A zero divisor gives 0.
#include <vector>

namespace korvel {

class Project;

struct PublishTotalsInput {
    // One entry per encoded video (taken over the project's clips without repeats).
    struct Video {
        double clipSeconds = 0;
        int publishState = 0;
    };
    std::vector<Video> videos;
    std::vector<int> thumbnailStates;
    double allClipSeconds = 0;  // the sum of every clip's duration
};

struct PublishTotals {
    double encodedSeconds = 0;  // encodingTotalProgress
    double maxEncode = 0;
    double uploadNumerator = 0;    // C3 + A2 + T2
    double uploadDenominator = 0;  // N + D + M

    // 0 when maxEncode is 0; never NaN; always within 0..1.
    double encodingFraction(double partialSeconds = 0) const;
    double uploadFraction(double inProgress = 0) const;
};

PublishTotals computePublishTotals(const PublishTotalsInput& input);
// The input of a project (main-context objects, read on that context's queue).
PublishTotalsInput publishTotalsInput(const Project& project);

// The badge's whole percentage for the two fractions: their mean times 100, cut toward zero,
// at most 100 (and at least 0).
int badgePercentage(double encodeFraction, double uploadFraction);

}  // namespace korvel
