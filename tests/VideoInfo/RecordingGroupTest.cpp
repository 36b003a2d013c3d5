/*
 * Checks how RecordingGroup orders its videos and words its duration and description. No media
 * files are involved: Facts objects carry made-up names, dates and lengths, go in through
 * addVideo(), and are read back through videos() or the text methods.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "VideoInfo/RecordingGroup.h"
#include "support/DriveCardFixtures.h"

using namespace korvel;

using namespace drivefixtures;
using Clock = std::chrono::system_clock;

namespace {

// Facts as a reader would leave them.
struct Facts : DefaultVideoFileInfo {
    // Fills the base class's fields directly, in place of readFile().
    Facts(std::string name, std::optional<Clock::time_point> date, double seconds) {
        fullName_ = std::move(name);
        recordingDate_ = date;
        duration_ = seconds;
        hasVideo_ = true;
    }
};

std::shared_ptr<DefaultVideoFileInfo> facts(std::string name, std::optional<Clock::time_point> date,
                                            double seconds = 1) {
    return std::make_shared<Facts>(std::move(name), date, seconds);
}

std::vector<std::string> names(const RecordingGroup& g) {
    std::vector<std::string> out;
    for (const auto& v : g.videos()) out.push_back(v->fullName());
    return out;
}

TEST(RecordingGroupOrder, EveryInsertionOrderGivesTheSameList) {
    const auto t0 = Clock::from_time_t(1372944645);  // 2013-07-04 13:30:45 UTC
    // In the last pair clip_x has no counter, so whole names are compared, and "M" sorts before
    // "c" by character code.
    const std::vector<std::shared_ptr<DefaultVideoFileInfo>> items = {
        facts("/c/MVI_0009.MOV", std::nullopt),  // undated first, by name counter
        facts("/c/MVI_000A.MOV", std::nullopt),
        facts("/c/00000.MTS", t0),  // same time: counter order, 0xF before 0x10
        facts("/c/0000F.MTS", t0 + std::chrono::seconds(60)),
        facts("/c/00010.MTS", t0 + std::chrono::seconds(60)),
        facts("/c/clip_x.mov", t0 + std::chrono::seconds(120)),  // no counter: whole names
        facts("/c/MVI_0001.MOV", t0 + std::chrono::seconds(120)),
    };
    const std::vector<std::string> expected = {"/c/MVI_0009.MOV", "/c/MVI_000A.MOV", "/c/00000.MTS", "/c/0000F.MTS",
                                               "/c/00010.MTS",    "/c/MVI_0001.MOV", "/c/clip_x.mov"};
    std::vector<size_t> order(items.size());
    // next_permutation stops after the last arrangement in ascending order, so only a sorted start
    // visits all 7! = 5040 of them.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    int permutations = 0;
    do {
        RecordingGroup group(std::nullopt);
        for (size_t i : order) group.addVideo(items[i]);
        // Fatal, so that one ordering error does not produce thousands of failures.
        ASSERT_EQ(names(group), expected) << "permutation " << permutations;
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(RecordingGroupText, DurationAndDescription) {
    struct Case {
        std::vector<double> seconds;
        std::string duration;
    };
    // Lengths are added before the fraction is cut: 30.5 + 30.6 = 61.1 gives 1 minute 1 second,
    // where cutting each first would give 60. From one hour on the seconds are dropped: 3725 s
    // reads as 1 hour 2 minutes.
    const std::vector<Case> cases = {
        {{}, "0 Seconds"},
        {{30.5, 29.4}, "59 Seconds"},
        {{30.5, 30.6}, "1 Minutes 1 Seconds"},
        {{1800, 1799.9}, "59 Minutes 59 Seconds"},
        {{3600, 125}, "1 Hours 2 Minutes"},
    };
    for (const auto& c : cases) {
        RecordingGroup group(std::nullopt);
        for (size_t i = 0; i < c.seconds.size(); ++i)
            group.addVideo(facts("/v/" + std::to_string(i) + ".mov", std::nullopt, c.seconds[i]));
        EXPECT_EQ(group.duration(), c.duration);
    }

    // Must be in force before localTime() is called. Midnight in Berlin in July is 22:00 UTC on
    // the day before, which is what the description prints.
    PinnedTimeZone tz("Europe/Berlin");
    auto day = Clock::from_time_t(localTime({2013, 7, 4, 0, 0, 0}));
    RecordingGroup dated(day);
    // The higher file number has the earlier time, so the expected list shows that the date
    // outranks the name.
    dated.addVideo(facts("/card/00001.MTS", day + std::chrono::hours(15), 8));
    dated.addVideo(facts("/card/00000.MTS", day + std::chrono::hours(16), 12));
    EXPECT_EQ(dated.description(),
              "Date=2013-07-03 22:00:00 +0000,Duration=20 Seconds,Videos=(/card/00001.MTS, /card/00000.MTS)");
    EXPECT_EQ(RecordingGroup(std::nullopt).description(), "Date=(null),Duration=0 Seconds,Videos=()");
}

}  // namespace
