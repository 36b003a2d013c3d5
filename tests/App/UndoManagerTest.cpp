// The undo history: closure pairs, names, the undoing and redoing flags, and the redo stack.
#include <gtest/gtest.h>

#include "Shell/UndoManager.h"

using namespace korvel;

// Drives an UndoManager through pairs of closures and reads its state back through the action
// names, canUndo and canRedo. Undo takes the newest entry, runs its first closure and hands the
// entry to the redo side; redo runs the second closure and hands it back. The second test
// registers closures that return a bool, where false refuses the turn and the entry is lost
// instead of changing sides.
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
    // Each pair is the value before and the value after, so two undos take value from 2 to 1 to 0
    // and one redo brings it back to 1.
    undo.registerUndo("Delete Clip", set(1), set(2));
    EXPECT_EQ(undo.undoActionName(), "Delete Clip");

    undo.undo();
    EXPECT_EQ(value, 1);
    EXPECT_EQ(undo.redoActionName(), "Delete Clip");
    // A stored "Nested" entry would show up in one of these two names.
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

TEST(UndoManager, ARefusedTurnDropsItsEntryFromBothStacksAndTellsTheListeners) {
    UndoManager undo;
    // The closures capture these flags by reference, so flipping one later changes the answer of
    // entries already registered.
    bool refuseUndo = false, refuseRedo = false;
    undo.registerUndo(
        "Split Clip", [] {}, [] {});
    undo.registerRefusableUndo(
        "Combine With Next Clip", [&] { return !refuseUndo; }, [&] { return !refuseRedo; });
    int changes = 0;
    undo.setChangeListener([&] { ++changes; });

    undo.undo();
    undo.redo();
    EXPECT_EQ(undo.undoActionName(), "Combine With Next Clip") << "turns that were done keep the entry";
    refuseRedo = true;
    undo.undo();
    undo.redo();
    EXPECT_FALSE(undo.canRedo()) << "the refused redo dropped its entry";
    EXPECT_EQ(undo.undoActionName(), "Split Clip") << "the entries below stay";

    undo.registerRefusableUndo(
        "Remove Clip", [&] { return !refuseUndo; }, [] { return true; });
    refuseUndo = true;
    // Registering may report changes of its own, so the count starts again just before the refused
    // undo.
    changes = 0;
    undo.undo();
    EXPECT_EQ(undo.undoActionName(), "Split Clip");
    EXPECT_FALSE(undo.canRedo());
    EXPECT_EQ(changes, 1);
}
