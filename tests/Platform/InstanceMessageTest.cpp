// The running instance reads what arrives on its socket piece by piece and acts only on a
// whole message within the cap: a message cut short is waited for, one past the cap dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/InstanceMessage.h"

using namespace korvel;
using namespace korvel::InstanceMessage;

TEST(InstanceMessage, ReadsOnlyAWholeMessageWithinTheCap) {
    const std::string atCap = std::string(kMaxBytes - 2, 'a') + "\n\n";
    struct Case {
        const char* name;
        std::string received;
        State state;
        std::vector<std::string> paths;
    } cases[] = {
        {"nothing yet", "", State::Incomplete, {}},
        {"a launch without paths", "\n", State::Complete, {}},
        {"two paths",
         "/home/coach/a.mp4\n/media/CARD/00001.MTS\n\n",
         State::Complete,
         {"/home/coach/a.mp4", "/media/CARD/00001.MTS"}},
        {"the last line not yet ended", "/home/coach/a.mp4\n/media", State::Incomplete, {}},
        {"a line ended but not the message", "/home/coach/a.mp4\n", State::Incomplete, {}},
        {"empty lines between paths", "\n/a\n\n\n/b\n\n", State::Complete, {"/a", "/b"}},
        {"a carriage return is part of the path", "/a\r\n\n", State::Complete, {"/a\r"}},
        {"as long as allowed", atCap, State::Complete, {std::string(kMaxBytes - 2, 'a')}},
        {"past the cap, even unended", std::string(kMaxBytes + 1, 'a'), State::TooLarge, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading = read(c.received);
        EXPECT_EQ(reading.state, c.state);
        EXPECT_EQ(reading.paths, c.paths);
    }
}
