/*
 * Checks small utility helpers against tables of inputs with their expected results, from the
 * hexadecimal ordering of file names to local midnights and delayed dispatch. The file name
 * ordering is also compared with a model built on std::regex, over random names from a fixed seed.
 * Two tests change state of the whole process, the TZ variable and the shared scheduler, and undo
 * that before they end, so that later tests do not inherit it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Utils/Comparison.h"
#include "Utils/Duration.h"
#include "Utils/FunctionalHelper.h"
#include "Utils/HexCompare.h"
#include "Utils/LinqAdditions.h"

using namespace korvel;

using namespace std::chrono;

namespace {

// A name splits into a prefix and the run of hex digits before the dot; equal prefixes leave the
// decision to the number. In "file.mp4" the run is just the e, since l is no hex digit, so 14
// stands against 15 for "filf.mp4" and 16 for "fil10.mp4".
TEST(HexCompareTest, OrdersCameraFileNames) {
    struct Case {
        const char* a;
        const char* b;
        ComparisonResult expected;
    };
    // The last row needs the rule for GUID names: the closing brace leaves no hex run before the
    // dot, so without that rule plain text would decide, and 0 sorts before an opening brace. In
    // the row above it, sixteen F digits are the largest 64-bit value and eighteen are clamped, so
    // the two come out equal.
    const Case cases[] = {
        {"MVI_0009.MOV", "MVI_000A.MOV", OrderedAscending},  // 9 before 10, not before "A" as text
        {"00010.MTS", "0000F.MTS", OrderedDescending},
        {"clipA.mov", "clipB.mov", OrderedAscending},
        {"clipB.mov", "clipA.mov", OrderedDescending},
        {"MVI_0001.MOV", "MVI_001.MOV", OrderedSame},       // leading zeros do not count
        {"clip_x.mov", "MVI_0001.MOV", OrderedDescending},  // no hex run before the dot: plain text
        {"MVI_0001.MOV", "clip_x.mov", OrderedAscending},
        {"file.mp4", "filf.mp4", OrderedAscending},   // prefixes "fil" and "fil", E before F
        {"file.mp4", "fil10.mp4", OrderedAscending},  // E before 0x10
        {"A_1.MOV", "B_0.MOV", OrderedAscending},     // the prefix decides first
        {"noextension", "MVI_0001.MOV", OrderedDescending},
        {"MVI_0001.", "MVI_0002.", OrderedAscending},                     // a dot with nothing after: plain text
        {"FFFFFFFFFFFFFFFFFF.MTS", "FFFFFFFFFFFFFFFF.MTS", OrderedSame},  // too long: saturates
        {"00000000-0000-0000-0000-000000000000.mov", "{ABCDEF01-2345-6789-abcd-ef0123456789}.MTS", OrderedSame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(HexCompare::compareHexFilename(c.a, c.b), c.expected);
    }

    std::vector<std::string> names = {"MVI_0010.MOV", "MVI_000A.MOV", "MVI_0009.MOV", "MVI_0100.MOV", "MVI_00FF.MOV"};
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return HexCompare::compareHexFilename(a, b) == OrderedAscending; });
    EXPECT_EQ(names, (std::vector<std::string>{"MVI_0009.MOV", "MVI_000A.MOV", "MVI_0010.MOV", "MVI_00FF.MOV",
                                               "MVI_0100.MOV"}));
}

// The ordering written out with the two patterns and std::regex, as the reference.
ComparisonResult referenceCompare(const std::string& a, const std::string& b) {
    static const std::regex guid(
        "^([{]?([0-9a-fA-F]){8}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){12}[}]?)[.].+$");
    // The lazy first group takes as little as it can, so the second gets the whole run of hex
    // digits: "a_0F.m" splits into "a_" and "0F".
    static const std::regex hex("^(.*?)([0-9a-fA-F]+)[.].+$");
    auto literal = [](const std::string& x, const std::string& y) {
        int c = x.compare(y);
        return c < 0 ? OrderedAscending : c > 0 ? OrderedDescending : OrderedSame;
    };
    // GUID names are tested first, as the hex pattern also matches those without a closing brace
    // and would give them an order.
    if (std::regex_match(a, guid) && std::regex_match(b, guid)) return OrderedSame;
    std::smatch ma, mb;
    if (!std::regex_match(a, ma, hex) || !std::regex_match(b, mb, hex)) return literal(a, b);
    if (auto p = literal(ma[1].str(), mb[1].str()); p != OrderedSame) return p;
    // Short runs only here, so no saturation is needed.
    uint64_t x = std::stoull(ma[2].str(), nullptr, 16), y = std::stoull(mb[2].str(), nullptr, 16);
    return x < y ? OrderedAscending : x > y ? OrderedDescending : OrderedSame;
}

// Short random names reach odd shapes such as several dots, a lone brace or a newline. The fixed
// seed makes a failure repeatable: mt19937 yields the same sequence with every standard library,
// and the remainders are taken directly instead of through a distribution.
TEST(HexCompareTest, AgreesWithTheRegularExpressionsOnManyNames) {
    const std::string alphabet = "0aF9g._-\n{}";
    std::mt19937 random(12345);
    auto name = [&] {
        std::string s;
        // Between 0 and 8 characters. A dot and one more character must follow the digits, so a
        // run has at most six of them and fits std::stoull in the reference.
        size_t length = random() % 9;
        for (size_t i = 0; i < length; ++i) s += alphabet[random() % alphabet.size()];
        return s;
    };
    for (int i = 0; i < 5000; ++i) {
        std::string a = name(), b = name();
        ASSERT_EQ(HexCompare::compareHexFilename(a, b), referenceCompare(a, b)) << "\"" << a << "\" vs \"" << b << "\"";
    }
    // Names one character away from a GUID name, with and without braces.
    const std::regex guid(
        "^([{]?([0-9a-fA-F]){8}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){4}-([0-9a-fA-F]){12}[}]?)[.].+$");
    for (const std::string guidName :
         {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.mov", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}.m"}) {
        for (int i = 0; i < 1000; ++i) {
            std::string a = guidName;
            size_t at = random() % a.size();
            // One change in four on average removes a character and the rest overwrite one. An
            // overwrite may put one hex digit in place of another, so some names stay valid and
            // both answers occur.
            if (random() % 4 == 0)
                a.erase(at, 1);
            else
                a[at] = alphabet[random() % alphabet.size()];
            ASSERT_EQ(HexCompare::isGuid(a), std::regex_match(a, guid)) << a;
        }
    }
}

TEST(HexCompareTest, RecognisesGuidFileNames) {
    struct Case {
        const char* name;
        bool guid;
    };
    const Case cases[] = {
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.mov", true},
        {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}.MTS", true},
        {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9.MTS", true},  // the braces are each optional
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false},      // no extension
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.", false},
        {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8G9.mov", false},  // G is no hex digit
        {"0A1B2C3D4E5F-6071-8293-A4B5C6D7E8F9.mov", false},
        {"x0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.mov", false},
        {"MVI_0001.MOV", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HexCompare::isGuid(c.name), c.guid);
    }
    // The pattern is made once; first calls racing on several threads must all answer right.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (!HexCompare::isGuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.mov")) ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(HexCompareTest, RandomAlphanumericText) {
    EXPECT_EQ(HexCompare::randomAlphanumericStringOfLength(0), "");
    EXPECT_EQ(HexCompare::randomAlphanumericStringOfLength(-3), "");
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    EXPECT_EQ(HexCompare::randomAlphanumericStringOfLength(4).size(), 4u);
    // Over many draws every one of the 62 characters turns up and nothing else does.
    std::string many = HexCompare::randomAlphanumericStringOfLength(20000);
    ASSERT_EQ(many.size(), 20000u);
    // If the 62 characters are equally likely, 20000 draws give each about 323 turns, so one
    // missing by chance is out of the question.
    std::set<char> seen(many.begin(), many.end());
    EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));
    EXPECT_NE(HexCompare::randomAlphanumericStringOfLength(16), HexCompare::randomAlphanumericStringOfLength(16));
}

TEST(HexCompareTest, DecodesUtf32) {
    struct Case {
        std::vector<uint32_t> units;  // without the terminator
        std::string utf8;
    };
    // U+00E9 takes two bytes: its low six bits 101001 go into 0xA9 and the remaining 11 into 0xC3.
    // The bytes EF BF BD are U+FFFD, the replacement character, expected for a surrogate and for
    // 0x110000, which is one past the last code point.
    const Case cases[] = {
        {{}, ""},
        {{'A', 'V', 'C'}, "AVC"},
        {{0xE9}, "\xC3\xA9"},             // é
        {{0x20AC}, "\xE2\x82\xAC"},       // €
        {{0x1F3C8}, "\xF0\x9F\x8F\x88"},  // American football, beyond the basic plane
        {{'a', 0xD800, 'b'},
         "a\xEF\xBF\xBD"
         "b"},  // a lone surrogate is no character
        {{0x110000}, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> terminated = c.units;
        terminated.push_back(0);
        terminated.push_back('X');  // past the terminator: never read
        EXPECT_EQ(HexCompare::stringWithWCharString(terminated.data()), c.utf8);
    }
    // The expected text is in two literals because a hex escape takes in all hex digits that
    // follow it, so an e right after \xA9 would become part of the escape. The same holds for the
    // b after \xBD in the table.
    EXPECT_EQ(HexCompare::stringWithWCharString(L"Dur\u00E9e"), "Dur\xC3\xA9"
                                                                "e");
}

TEST(DurationTest, Texts) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions are cut off, not rounded, and a text holds two units at most, with the rest
    // dropped: 7325 s is 2 h, 2 min and 5 s, and gives "2 Hours 2 Minutes". Hours are the largest
    // unit, so two days show as 48, and the unit names stay plural for 1.
    const Case cases[] = {
        {0, "0 Seconds"},
        {59.9, "59 Seconds"},
        {60, "1 Minutes 0 Seconds"},
        {61.5, "1 Minutes 1 Seconds"},
        {3599, "59 Minutes 59 Seconds"},
        {3599.99, "59 Minutes 59 Seconds"},
        {3600, "1 Hours 0 Minutes"},
        {7325, "2 Hours 2 Minutes"},
        {86400 * 2 + 59, "48 Hours 0 Minutes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Duration::durationString(c.seconds), c.text);
    }
}

// Sets the time zone of the whole process for the life of the object and then puts the earlier one
// back. Both ends call tzset, since the C library keeps its own zone data and has to be told that
// TZ changed.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // Copied into a string before the setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        if (saved_.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", saved_.c_str(), 1);
        tzset();
    }

private:
    std::string saved_;
};

system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s = 0) {
    return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

// Subtracting the clock time from an instant goes wrong on days when the offset changes. 19:00 UTC
// on March 8 is 15:00 in New York, but midnight fell before the change, at 05:00 UTC; taking off
// 15 hours would give 04:00. On the 25-hour day of November 1 the same sum misses by an hour the
// other way.
TEST(ComparisonTest, DateWithNoTimeIsLocalMidnightAcrossDaylightSavingChanges) {
    struct Case {
        const char* tz;
        const char* what;
        system_clock::time_point date;
        system_clock::time_point midnight;
    };
    // New York rules (EST5EDT: clocks go forward on March 8 2026 at 02:00, back November 1 at 02:00),
    // and a zone whose clocks go forward at midnight, so that day starts at 01:00.
    const Case cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", "a plain winter day", utc(2026, 1, 15, 17, 30), utc(2026, 1, 15, 5, 0)},
        {"EST5EDT,M3.2.0,M11.1.0", "late on the spring-forward day", utc(2026, 3, 8, 19, 0), utc(2026, 3, 8, 5, 0)},
        {"EST5EDT,M3.2.0,M11.1.0", "the last minute of the spring-forward day", utc(2026, 3, 9, 3, 59),
         utc(2026, 3, 8, 5, 0)},
        {"EST5EDT,M3.2.0,M11.1.0", "the day after spring-forward", utc(2026, 3, 9, 4, 0), utc(2026, 3, 9, 4, 0)},
        {"EST5EDT,M3.2.0,M11.1.0", "late on the fall-back day", utc(2026, 11, 2, 4, 30), utc(2026, 11, 1, 4, 0)},
        {"EST5EDT,M3.2.0,M11.1.0", "exactly midnight", utc(2026, 7, 4, 4, 0), utc(2026, 7, 4, 4, 0)},
        {"EST5EDT,M3.2.0,M11.1.0", "one second before midnight", utc(2026, 7, 4, 3, 59, 59), utc(2026, 7, 3, 4, 0)},
        {"UTC0", "UTC", utc(2026, 12, 18, 23, 59, 59), utc(2026, 12, 18, 0, 0)},
        {"<-03>3<-02>,M11.1.0/0,M2.3.0/0", "a day without a midnight", utc(2026, 11, 1, 15, 0), utc(2026, 11, 1, 3, 0)},
        {"<-03>3<-02>,M11.1.0/0,M2.3.0/0", "the day after", utc(2026, 11, 2, 15, 0), utc(2026, 11, 2, 2, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimeZone zone(c.tz);
        EXPECT_EQ(Comparison::dateWithNoTime(c.date), c.midnight);
        // A fraction of a second must go too, and must not carry 23:59:59 over into the next day.
        EXPECT_EQ(Comparison::dateWithNoTime(c.date + milliseconds(250)), c.midnight);
    }
}

TEST(FunctionalHelperTest, ArrayAndSetOperations) {
    using namespace FunctionalHelper;
    const std::vector<int> empty;
    const std::vector<int> numbers = {3, 8, 5, 10};
    auto even = [](int n) { return n % 2 == 0; };
    auto positive = [](int n) { return n > 0; };

    EXPECT_TRUE(all(empty, even));
    EXPECT_TRUE(all(numbers, positive));
    EXPECT_FALSE(all(numbers, even));
    EXPECT_FALSE(any(empty, positive));
    EXPECT_TRUE(any(numbers, even));
    int calls = 0;
    EXPECT_TRUE(any(numbers, [&](int n) {
        ++calls;
        return n == 8;
    }));
    EXPECT_EQ(calls, 2) << "any goes on after the first match";

    EXPECT_EQ(first(empty), std::nullopt);
    EXPECT_EQ(first(numbers), 3);
    EXPECT_EQ(find(numbers, even), 8);
    EXPECT_EQ(find(numbers, [](int n) { return n > 100; }), std::nullopt);
    EXPECT_EQ(where(numbers, even), (std::vector<int>{8, 10}));
    EXPECT_TRUE(where(empty, even).empty());
    EXPECT_EQ(where(std::set<int>{1, 2, 3, 4}, even), (std::set<int>{2, 4}));

    std::vector<int> seen;
    each(numbers, [&](int n) { seen.push_back(n); });
    EXPECT_EQ(seen, numbers);
    EXPECT_EQ(sum(empty, [](int n) { return n * 1.5; }), 0.0);
    // The total has the type of the function's result. An int total would cut off the halves on
    // the way and end at 12 instead of 13.0.
    EXPECT_EQ(sum(numbers, [](int n) { return n * 0.5; }), 13.0);
}

TEST(LinqAdditionsTest, KeysAndValues) {
    Dict dict{{"b", Value(2)}, {"a", Value("one")}};
    EXPECT_TRUE(LinqAdditions::containsKey(dict, "a"));
    EXPECT_FALSE(LinqAdditions::containsKey(dict, "c"));
    // The Dict gives its values in the order of insertion, b before a, whereas the std::map below
    // gives them by key, a before z.
    EXPECT_EQ(LinqAdditions::values(dict), (Array{Value(2), Value("one")}));
    std::map<std::string, int> map{{"z", 26}, {"a", 1}};
    EXPECT_TRUE(LinqAdditions::containsKey(map, "z"));
    EXPECT_FALSE(LinqAdditions::containsKey(map, "y"));
    EXPECT_EQ(LinqAdditions::values(map), (std::vector<int>{1, 26}));
    EXPECT_TRUE(LinqAdditions::values(std::map<int, int>{}).empty());
}

// The virtual scheduler moves time when it is told to advance, so the half second passes without
// waiting and can be tested to the nanosecond. It is installed before dispatchAfterDelay is
// called, so that the delay is measured by it.
TEST(DispatchAfterDelayTest, RunsOnTheGivenSerialQueueInVirtualTime) {
    auto scheduler = std::make_shared<VirtualScheduler>();
    Scheduler::setSharedInstanceForTesting(scheduler);
    auto queue = DispatchQueue::createSerial("delayed");
    std::atomic<int> runs{0};
    std::atomic<bool> onQueue{false};
    dispatchAfterDelay(
        queue,
        [&] {
            onQueue = queue->isCurrent();
            ++runs;
        },
        0.5);
    // The delay is truncated to whole nanoseconds: one nanosecond short does not fire.
    scheduler->advance(nanoseconds(499'999'999));
    // An empty sync on the serial queue returns after the blocks queued before it, so runs is read
    // when a fired block has finished.
    queue->sync([] {});
    EXPECT_EQ(runs, 0);
    scheduler->advance(nanoseconds(1));
    queue->sync([] {});
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(onQueue);
    scheduler->advanceSeconds(100);
    queue->sync([] {});
    EXPECT_EQ(runs, 1);
    // Takes the virtual scheduler out again, or later tests would wait on a clock that nobody
    // advances.
    Scheduler::setSharedInstanceForTesting(nullptr);
}

}  // namespace
