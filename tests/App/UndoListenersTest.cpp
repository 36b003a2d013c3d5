// The undo history's extra change listeners: each change reaches every listener after the
// window's own, a listener may remove itself while it is called, and a removed one hears
// nothing more.
#include <gtest/gtest.h>

#include "Shell/UndoManager.h"

using namespace korvel;

TEST(UndoListeners, EveryChangeReachesTheListenersUntilTheyAreRemoved) {
    UndoManager undo;
    std::vector<std::string> heard;
    undo.setChangeListener([&] { heard.push_back("window"); });
    uint64_t once = 0;
    once = undo.addChangeListener([&] {
        heard.push_back("once");
        undo.removeChangeListener(once);
    });
    uint64_t screen = undo.addChangeListener([&] { heard.push_back("screen"); });

    undo.registerUndo(
        "Split Clip", [] {}, [] {});
    EXPECT_EQ(heard, (std::vector<std::string>{"window", "once", "screen"}));
    heard.clear();
    undo.undo();
    EXPECT_EQ(heard, (std::vector<std::string>{"window", "screen"}));
    heard.clear();
    undo.removeChangeListener(screen);
    undo.redo();
    undo.removeAllActions();
    EXPECT_EQ(heard, (std::vector<std::string>{"window", "window"}));
}
