/*
 * Checks the arithmetic that turns scene-change times into clips: reading the times from the
 * scan's text, dropping cuts that stand too close together, forming spans between neighbours and
 * splitting clips that are too long. Each test feeds a table of cases to one function, and no
 * video is opened. Times are in seconds, so one frame lasts 1 / frameRate. Boundaries must come
 * back exactly, while spans and split pieces are compared with room for floating-point rounding.
 */
#include "Pipeline/SceneCuts.h"

#include <gtest/gtest.h>

using namespace korvel;

using SceneCuts::Piece;
using SceneCuts::Span;

namespace {

// A failed ASSERT_EQ leaves only this helper, which keeps the loop from reading past the shorter
// list and lets the caller go on to its next case.
void expectSpans(const std::vector<Span>& got, const std::vector<Span>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(got[i].markIn, want[i].markIn);
        EXPECT_DOUBLE_EQ(got[i].markOut, want[i].markOut);
    }
}

}  // namespace

// The times come from pts_time: the first row names each change twice and yields it once, while a
// lavfi.scd.time line alone yields nothing. The leading 0 is added only when a time was read.
TEST(SceneCutsTest, BoundariesFromTheScanOutput) {
    struct Case {
        const char* text;
        std::vector<double> boundaries;
    } cases[] = {
        {"frame:50   pts:180000  pts_time:2\nlavfi.scd.time=2\nframe:100  pts:360000  pts_time:4\nlavfi.scd.time=4\n",
         {0, 2, 4}},
        // The time itself, never rounded to a grid of the average rate (variable frame rates).
        {"frame:90 pts:270270 pts_time:3.003\n", {0, 3.003}},
        {"frame:89 pts:89 pts_time:2.9951\nframe:179 pts:179 pts_time:6.0\n", {0, 2.9951, 6.0}},
        {"frame:7 pts:7 pts_time:0.2333\r\n", {0, 0.2333}},
        // No change found: no boundary at all, so the caller makes one whole-file clip.
        {"", {}},
        {"lavfi.scd.time=2\n\n", {}},
        // A change reported at the very start is not doubled.
        {"frame:0 pts:0 pts_time:0\nframe:25 pts:25 pts_time:1\n", {0, 1}},
        {"frame:x pts:y pts_time:bad\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SceneCuts::boundariesFromScanOutput(c.text), c.boundaries);
    }
}

TEST(SceneCutsTest, ScenesShorterThanFifteenFramesAreDropped) {
    struct Case {
        const char* name;
        std::vector<double> boundaries;
        double frameRate, end;
        std::vector<double> kept;
    } cases[] = {
        {"cuts far apart stay", {0, 2, 4}, 25, 6, {0, 2, 4}},
        {"a flash: the cut one frame after a cut goes", {0, 2, 2.04, 4}, 25, 6, {0, 2, 4}},
        {"a cut 14 frames on goes, one 15 frames on stays", {0, 2, 2.56, 3.16}, 25, 6, {0, 2, 3.16}},
        {"a cut at the start's 5th frame goes", {0, 0.2, 3}, 25, 6, {0, 3}},
        {"a cut within 15 frames of the end goes", {0, 3, 5.6}, 25, 6, {0, 3}},
        {"exactly 15 frames at 29.97 fps stays", {0, 15 * 1001.0 / 30000}, 30000.0 / 1001, 5, {0, 15 * 1001.0 / 30000}},
        {"a run of flashes keeps the first", {0, 1, 1.04, 1.08, 1.12, 3}, 25, 6, {0, 1, 3}},
        {"nothing stays nothing", {}, 25, 6, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SceneCuts::withoutShortScenes(c.boundaries, c.frameRate, c.end), c.kept);
    }
}

// Each boundary opens a span that closes at the next one, and the last closes at the duration. No
// start is added: a single boundary at 3.33 s gives 3.33 to 20 and leaves out what lies before it.
TEST(SceneCutsTest, SpansBetweenBoundaries) {
    struct Case {
        const char* name;
        std::vector<double> boundaries;
        double duration;
        std::vector<Span> spans;
    } cases[] = {
        {"three changes, then the tail",
         {100.0 / 30, 250.0 / 30, 400.0 / 30},
         20,
         {{100.0 / 30, 250.0 / 30}, {250.0 / 30, 400.0 / 30}, {400.0 / 30, 20}}},
        {"a repeated boundary gives no empty clip",
         {100.0 / 30, 250.0 / 30, 250.0 / 30},
         20,
         {{100.0 / 30, 250.0 / 30}, {250.0 / 30, 20}}},
        {"one boundary: from it to the end", {100.0 / 30}, 20, {{100.0 / 30, 20}}},
        {"one boundary at the end: nothing", {20}, 20, {}},
        {"one boundary past the end: nothing", {700.0 / 30}, 20, {}},
        {"no boundaries", {}, 20, {}},
        {"the start comes first", {0, 2, 4}, 6, {{0, 2}, {2, 4}, {4, 6}}},
        {"variable rate: the cut times themselves", {0, 3.0, 6.0, 9.0}, 12, {{0, 3}, {3, 6}, {6, 9}, {9, 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSpans(SceneCuts::spansBetweenBoundaries(c.boundaries, c.duration), c.spans);
    }
}

// The maximum is the smallest number of frames whose summed length reaches 300 s. At 29.97 fps,
// 8991 frames should be exactly 300 s, but the rounded sum falls just short, so one more is added
// and the maximum is about 300.03 s.
TEST(SceneCutsTest, MaximumLengthIsAWholeNumberOfFramesByRepeatedAddition) {
    struct Case {
        double frameRate;
        int steps;
    } cases[] = {{25, 7500}, {29.97, 8992}, {30, 9000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frameRate);
        double m = SceneCuts::maximumClipLength(c.frameRate);
        double sum = 0;
        for (int i = 0; i < c.steps; ++i) sum += 1.0 / c.frameRate;
        // Compared bit for bit: steps / frameRate can differ from the repeated sum in its last
        // digits.
        EXPECT_EQ(m, sum);
        EXPECT_GE(m, 300.0);
        EXPECT_LT(m - 1.0 / c.frameRate, 300.0);
    }
}

TEST(SceneCutsTest, SplitsLongClips) {
    const double m25 = SceneCuts::maximumClipLength(25);
    const double m2997 = SceneCuts::maximumClipLength(29.97);
    struct Case {
        const char* name;
        std::vector<Piece> in;
        double frameRate, fileDuration;
        std::vector<Piece> out;
    } cases[] = {
        {"whole file of 700 s at 25 fps: three pieces",
         {{0, 0, true, 0}},
         25,
         700,
         {{0, m25, false, 0}, {m25 + 0.04, 2 * m25 + 0.04, false, -1}, {2 * m25 + 0.08, 700, false, -1}}},
        {"a whole file just at the maximum stays whole", {{0, 0, true, 0}}, 25, m25, {{0, 0, true, 0}}},
        {"scene clips: only the long one is split",
         {{0, 10, false, 0}, {10, 400, false, 1}, {400, 420, false, 2}},
         29.97,
         420,
         {{0, 10, false, 0},
          {10, 10 + m2997, false, 1},
          {10 + m2997 + 1 / 29.97, 400, false, -1},
          {400, 420, false, 2}}},
        // 600.04 s of video whose audio runs to 600.07 s: the split at m + one frame would
        // start past the end; no piece of no or negative length is made.
        {"a last piece that would start past the file's end",
         {{0, 0, true, 0}},
         25,
         600.07,
         {{0, m25, false, 0}, {m25 + 0.04, 2 * m25 + 0.04, false, -1}}},
        {"a last piece shorter than a frame", {{0, 0, true, 0}}, 25, m25 + 0.06, {{0, m25, false, 0}}},
        {"the rest after a split of a scene clip is less than a frame",
         {{0.04, 0.04 + m25 + 0.03, false, 0}},
         25,
         400,
         {{0.04, 0.04 + m25, false, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The split changes the list in place, so it works on a copy of the constant case.
        auto clips = c.in;
        SceneCuts::splitLongClips(clips, c.frameRate, c.fileDuration);
        ASSERT_EQ(clips.size(), c.out.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(clips[i].markIn, c.out[i].markIn, 1e-9);
            if (!c.out[i].isFullFile) { EXPECT_NEAR(clips[i].markOut, c.out[i].markOut, 1e-9); }
            EXPECT_EQ(clips[i].isFullFile, c.out[i].isFullFile);
            EXPECT_EQ(clips[i].original, c.out[i].original);
            // The table uses only 25 and 29.97 fps; a row with another rate needs its own maximum
            // here.
            EXPECT_LE(clips[i].duration(c.fileDuration), (c.frameRate == 25 ? m25 : m2997) + 1e-9);
        }
    }
}
