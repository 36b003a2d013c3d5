// Where a split of a clip may fall, when spans overlap and when a span is the whole file.
#include <gtest/gtest.h>

#include <limits>

#include "Data/ClipSpan.h"

using namespace korvel;

namespace {

// Checks the span arithmetic with plain numbers and no store: where splitPieces cuts, when
// overlaps() holds and when coversWholeFile() does.
TEST(ClipSpan, SplitLeavesTwoPiecesOfAFrameOrMoreOneFrameApart) {
    const double frame = 0.04;
    const ClipSpan span{10, 20};
    struct Case {
        double t;
        bool made;
    };
    // The first piece ends at t and the second starts at t + frame. A split at 19.95 still leaves
    // 19.99 to 20, while 19.96 would start the second piece at the span's end and is refused. NaN
    // compares false with every number, so it has to be refused too.
    const Case cases[] = {
        {9.0, false},
        {10.0, false},
        {10.0 + frame - 1e-9, false},
        {10.0 + frame, true},
        {15.0, true},
        {19.95, true},
        {20.0 - frame, false},
        {20.0, false},
        {25.0, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        auto pieces = splitPieces(span, frame, c.t);
        EXPECT_EQ(pieces.has_value(), c.made) << c.t;
        if (!pieces) continue;
        EXPECT_EQ(pieces->first, (ClipSpan{10, c.t})) << c.t;
        EXPECT_EQ(pieces->second, (ClipSpan{c.t + frame, 20})) << c.t;
        EXPECT_FALSE(pieces->first.overlaps(pieces->second)) << c.t;
    }
    EXPECT_FALSE(splitPieces(span, 0, 15)) << "no frame, no gap";
}

TEST(ClipSpan, OverlapNeedsAStretchInBothAndTheWholeFileStartsAtZero) {
    struct Case {
        ClipSpan a, b;
        bool overlap;
    };
    const Case cases[] = {
        {{0, 10}, {10, 20}, false}, {{0, 10}, {9.9, 20}, true}, {{0, 10}, {2, 3}, true}, {{5, 6}, {0, 4}, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.overlaps(c.b), c.overlap) << c.a.start << "-" << c.a.end << " " << c.b.start;
        // The answer must not depend on which span is asked.
        EXPECT_EQ(c.b.overlaps(c.a), c.overlap);
    }
    // The span must run from exactly 0 to the file's duration; one frame missing at either end
    // makes it a piece.
    EXPECT_TRUE(coversWholeFile({0, 32}, 32));
    EXPECT_FALSE(coversWholeFile({0.04, 32}, 32));
    EXPECT_FALSE(coversWholeFile({0, 31.96}, 32));
}

}  // namespace
