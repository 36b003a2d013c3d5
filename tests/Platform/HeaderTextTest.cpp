// Header values come from the service and the storage peers: whatever they hold, reading
// them never overflows a clock and never lets a name that is not a region steer a host.
#include <gtest/gtest.h>

#include "Platform/HeaderText.h"
#include "Platform/HttpClient.h"

using namespace korvel;

TEST(HeaderText, ACookieLivesAtMostItsLongestLifetime) {
    struct Case {
        const char* name;
        const char* header;
        std::optional<std::chrono::seconds> lifetime;
        bool expired;
    } cases[] = {
        {"two weeks", "remember=1; Max-Age=1209600; Path=/", std::chrono::seconds(1209600), false},
        {"longer than any clock holds in nanoseconds", "remember=1; Max-Age=1209600209600", kMaxCookieLifetime, false},
        {"the longest a number may say", "remember=1; Max-Age=9223372036854775807", kMaxCookieLifetime, false},
        {"past what a number may say", "remember=1; Max-Age=92233720368547758070", std::nullopt, false},
        {"a deleting cookie", "remember=1; Max-Age=0", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cookie = parseSetCookie(c.header, 1700000000);
        ASSERT_TRUE(cookie);
        EXPECT_EQ(cookie->lifetime, c.lifetime);
        EXPECT_EQ(cookie->expired, c.expired);

        CookieStore store;
        store.storeFromResponse("service.example", {{"Set-Cookie", c.header}});
        EXPECT_EQ(store.cookies("service.example").count("remember"), c.expired ? 0u : 1u);
    }
}

// The storage peer's Date sets the clock offset of every later signed request: a date with
// a field out of its range is no date, rather than one that the calendar wraps around.
TEST(HeaderText, AnHttpDateIsReadOnlyWithEveryFieldInItsRange) {
    struct Case {
        const char* text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"Fri, 24 May 2013 00:00:00 GMT", 1369353600},
        {"Sat, 19 Dec 2026 21:50:07 GMT", 1797717007},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Fri, 24 Mai 2013 00:00:00 GMT", std::nullopt},
        {"24 May 2013 00:00:00 GMT", std::nullopt},
        {"Fri, 24 May 2013 00:00 GMT", std::nullopt},
        {"Fri, 32 May 2013 00:00:00 GMT", std::nullopt},
        {"Fri, 0 May 2013 00:00:00 GMT", std::nullopt},
        {"Fri, 24 May 2013 24:00:00 GMT", std::nullopt},
        {"Fri, 24 May 2013 00:60:00 GMT", std::nullopt},
        {"Fri, 24 May 2013 00:00:61 GMT", std::nullopt},
        {"Fri, 24 May 1969 00:00:00 GMT", std::nullopt},
        {"Fri, 24 May 10000 00:00:00 GMT", std::nullopt},
        {"Fri, 24 May -2147483648 00:00:00 GMT", std::nullopt},
        {"Fri, 24 May 2147483647 00:00:00 GMT", std::nullopt},
        {"Thu, 31 Feb 2013 00:00:00 GMT", std::nullopt},
        {"Fri, 29 Feb 2013 00:00:00 GMT", std::nullopt},
        {"Wed, 31 Apr 2013 00:00:00 GMT", std::nullopt},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Wed, 29 Feb 2012 00:00:00 GMT", 1330473600},
        {"Thu, 29 Feb 2100 00:00:00 GMT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.seconds) << c.text;
}
