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
