// The undo history: closure pairs, names, the undoing and redoing flags, and the redo stack.
#include <gtest/gtest.h>

#include "Shell/UndoManager.h"

using namespace korvel;

TEST(UndoManager, UndoAndRedoRunTheirClosuresWithTheirFlagsAndNames) {
    UndoManager undo;
    int value = 0;
    std::vector<std::string> seen;
    auto set = [&](int v) {
        return [&, v] {
            value = v;
            seen.push_back(undo.isUndoing() ? "undoing" : undo.isRedoing() ? "redoing" : "plain");
            // A change made while undoing registers nothing new.
            undo.registerUndo(
                "Nested", [] {}, [] {});
        };
    };
    value = 1;
    undo.registerUndo("Split Clip", set(0), set(1));
    value = 2;
    undo.registerUndo("Delete Clip", set(1), set(2));
    EXPECT_EQ(undo.undoActionName(), "Delete Clip");

    undo.undo();
    EXPECT_EQ(value, 1);
    EXPECT_EQ(undo.redoActionName(), "Delete Clip");
    EXPECT_EQ(undo.undoActionName(), "Split Clip");
    undo.undo();
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(undo.canUndo());
    undo.redo();
    EXPECT_EQ(value, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"undoing", "undoing", "redoing"}));
    EXPECT_FALSE(undo.isUndoing());
    EXPECT_FALSE(undo.isRedoing());

    // A new change drops what could be redone.
    undo.registerUndo(
        "Flag Clip", [] {}, [] {});
    EXPECT_FALSE(undo.canRedo());
    int changes = 0;
    undo.setChangeListener([&] { ++changes; });
    undo.removeAllActions();
    EXPECT_FALSE(undo.canUndo());
    EXPECT_EQ(undo.undoActionName(), "");
    EXPECT_EQ(changes, 1);
}
