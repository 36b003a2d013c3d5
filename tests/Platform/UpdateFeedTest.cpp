// Reading the update feed, which comes from outside: it is held to the caps of a service
// reply, so a huge or deeply nested body is refused before it costs memory.
#include <gtest/gtest.h>

#include "Platform/Updater.h"
#include "Platform/Value.h"

using namespace korvel;

TEST(UpdateFeed, AFeedNestedTooDeepOrTooLargeIsRefused) {
    auto withExtra = [](const std::string& extra) { return R"({"version":"1.2.0","extra":)" + extra + "}"; };
    const size_t deep = 200000;
    struct Case {
        const char* name;
        std::string body;
        const char* problem;  // none: the feed is read
    } cases[] = {
        {"nested as deep as allowed",
         withExtra(std::string(Value::kMaxJsonDepth - 1, '[') + std::string(Value::kMaxJsonDepth - 1, ']')), nullptr},
        {"nested far deeper", withExtra(std::string(deep, '[') + std::string(deep, ']')), "levels"},
        {"larger than a reply may be", withExtra('"' + std::string(Value::kMaxJsonBytes, 'a') + '"'), "bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedReading reading = readUpdateFeed(c.body);
        if (!c.problem) {
            EXPECT_EQ(reading.version, "1.2.0");
            continue;
        }
        EXPECT_FALSE(reading.version);
        ASSERT_TRUE(reading.error);
        EXPECT_NE(reading.error->text().find("update feed"), std::string::npos) << reading.error->text();
        EXPECT_NE(reading.error->text().find(c.problem), std::string::npos) << reading.error->text();
    }
}
