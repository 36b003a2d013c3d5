#include "Pipeline/SceneCuts.h"

#include <gtest/gtest.h>

using namespace korvel;

using SceneCuts::Piece;
using SceneCuts::Span;

namespace {

void expectSpans(const std::vector<Span>& got, const std::vector<Span>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(got[i].markIn, want[i].markIn);
        EXPECT_DOUBLE_EQ(got[i].markOut, want[i].markOut);
    }
}

}  // namespace

TEST(SceneCutsTest, BoundariesFromTheFramesFile) {
    struct Case {
        const char* text;
        double frameRate;
        std::vector<int64_t> boundaries;
    } cases[] = {
        {"frame:50   pts:180000  pts_time:2\nlavfi.scd.time=2\nframe:100  pts:360000  pts_time:4\nlavfi.scd.time=4\n",
         25,
         {0, 50, 100}},
        // 29.97 fps times round to the nearest frame.
        {"frame:90 pts:270270 pts_time:3.003\n", 30000.0 / 1001, {0, 90}},
        {"frame:7 pts:7 pts_time:0.2333\r\n", 30, {0, 7}},
        // No change found: no boundary at all, so the caller makes one whole-file clip.
        {"", 25, {}},
        {"lavfi.scd.time=2\n\n", 25, {}},
        // A change reported at the very start is not doubled.
        {"frame:0 pts:0 pts_time:0\nframe:25 pts:25 pts_time:1\n", 25, {0, 25}},
        {"frame:x pts:y pts_time:bad\n", 25, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SceneCuts::boundariesFromFramesFile(c.text, c.frameRate), c.boundaries);
    }
}

TEST(SceneCutsTest, SpansBetweenBoundaries) {
    struct Case {
        const char* name;
        std::vector<int64_t> boundaries;
        double frameRate, duration;
        std::vector<Span> spans;
    } cases[] = {
        {"three changes, then the tail",
         {100, 250, 400},
         30,
         20,
         {{100.0 / 30, 250.0 / 30}, {250.0 / 30, 400.0 / 30}, {400.0 / 30, 20}}},
        {"a repeated boundary gives no empty clip",
         {100, 250, 250},
         30,
         20,
         {{100.0 / 30, 250.0 / 30}, {250.0 / 30, 20}}},
        {"one boundary: from it to the end", {100}, 30, 20, {{100.0 / 30, 20}}},
        {"one boundary at the end: nothing", {600}, 30, 20, {}},
        {"one boundary past the end: nothing", {700}, 30, 20, {}},
        {"no boundaries", {}, 30, 20, {}},
        {"the start comes first", {0, 50, 100}, 25, 6, {{0, 2}, {2, 4}, {4, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSpans(SceneCuts::spansBetweenBoundaries(c.boundaries, c.frameRate, c.duration), c.spans);
    }
}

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clips = c.in;
        SceneCuts::splitLongClips(clips, c.frameRate, c.fileDuration);
        ASSERT_EQ(clips.size(), c.out.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(clips[i].markIn, c.out[i].markIn, 1e-9);
            if (!c.out[i].isFullFile) { EXPECT_NEAR(clips[i].markOut, c.out[i].markOut, 1e-9); }
            EXPECT_EQ(clips[i].isFullFile, c.out[i].isFullFile);
            EXPECT_EQ(clips[i].original, c.out[i].original);
            EXPECT_LE(clips[i].duration(c.fileDuration), (c.frameRate == 25 ? m25 : m2997) + 1e-9);
        }
    }
}
