/*
 * Checks the verdicts on clip lengths and the deviation they are measured against, each from a
 * table of cases. Lengths are compared with the mean of the whole list, so a clip's verdict can
 * change with its neighbours, and verdicts come back in the order of the clips.
 */
#include "Workflow/ProblemClips.h"

#include <gtest/gtest.h>

#include "Data/VideoClip.h"

namespace korvel {
namespace {

using ProblemClips::Verdict;
constexpr auto N = Verdict::NotJudged;
constexpr auto U = Verdict::Usual;
constexpr auto S = Verdict::StandsOut;

// In the first case 100 lies 81 from the mean, three deviations, and stands out. In the
// short-scene case the mean is 31 and the deviation about 23.3, so 3 lies 1.2 deviations away and
// stays usual.
TEST(ProblemClipsTest, SceneClipsWhoseLengthStandsOutAreFound) {
    const int16_t scene = VideoClipSourceSceneScan, whole = VideoClipSourceWholeFile, other = VideoClipSourceOther;
    struct Case {
        const char* name;
        std::vector<ProblemClips::ClipLength> clips;
        std::vector<Verdict> verdicts;
    } cases[] = {
        {"one long scene among short ones (mean 19, deviation 27)",
         {{10, scene},
          {10, scene},
          {10, scene},
          {10, scene},
          {10, scene},
          {10, scene},
          {10, scene},
          {10, scene},
          {10, scene},
          {100, scene}},
         {U, U, U, U, U, U, U, U, U, S}},
        {"a scene under two seconds, whatever the others", {{1.9, scene}, {2.0, other}, {2.1, scene}}, {S, U, U}},
        {"whole-file clips count in the mean but are never judged",
         {{1, whole},
          {10, whole},
          {10, whole},
          {10, whole},
          {10, whole},
          {10, whole},
          {10, whole},
          {10, whole},
          {10, whole},
          {100, whole}},
         std::vector<Verdict>(10, N)},
        {"a long whole-file clip widens the deviation for the scenes beside it",
         {{10, scene}, {10, scene}, {10, scene}, {40, scene}, {300, whole}},
         {U, U, U, U, N}},
        {"a short scene well inside the spread", {{30, scene}, {3, scene}, {60, scene}}, {U, U, U}},
        {"one clip alone", {{45, scene}}, {U}},
        {"no clips", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors checks the number of verdicts too, so no clips must give an
        // empty result.
        EXPECT_EQ(ProblemClips::judge(c.clips), c.verdicts);
    }
}

// The squares are divided by the count, not by one less: 9 * 81 + 6561 = 7290, over 10 is 729,
// whose root is 27. Dividing by 9 would give about 28.5.
TEST(ProblemClipsTest, TheDeviationIsThePopulationOne) {
    struct Case {
        std::vector<double> durations;
        double mean;
        double deviation;
    } cases[] = {
        {{10, 10, 10, 10, 10, 10, 10, 10, 10, 100}, 19, 27},
        {{2, 4, 4, 4, 5, 5, 7, 9}, 5, 2},
        {{7}, 7, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(ProblemClips::durationStandardDeviationFromMean(c.durations, c.mean), c.deviation, 1e-9);
}

}  // namespace
}  // namespace korvel
