#pragma once
// The window's undo history: each entry is a closure that undoes a change, registered with
// the closure that redoes it and the action's name ("Undo Split Clip"). Undoing runs the
// undo closure with isUndoing() true and moves the entry to the redo stack; redoing runs the
// redo closure with isRedoing() true and moves it back. Registering a new entry empties the
// redo stack; registrations made while an entry is being undone or redone are ignored (the
// entry holds both directions already). An entry registered as refusable may refuse a turn
// (its closure returns false, having changed nothing): it is then dropped from both stacks.
//
// Thread-safety: main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel {

class UndoManager {
public:
    using Action = std::function<void()>;
    // One direction of an entry that checks what it finds first: false when it refused.
    using RefusableAction = std::function<bool()>;

    void registerUndo(std::string actionName, Action undo, Action redo);
    void registerRefusableUndo(std::string actionName, RefusableAction undo, RefusableAction redo);
    bool canUndo() const { return !undoStack_.empty(); }
    bool canRedo() const { return !redoStack_.empty(); }
    // The name of the entry that undo() / redo() would run, empty when there is none.
    std::string undoActionName() const;
    std::string redoActionName() const;
    void undo();
    void redo();
    bool isUndoing() const { return undoing_; }
    bool isRedoing() const { return redoing_; }
    void removeAllActions();
    // Called after every change of the stacks (menus update their titles and enabling).
    void setChangeListener(std::function<void()> listener) { listener_ = std::move(listener); }
    // Further listeners (a screen's undo and redo buttons), called after the one above;
    // the token removes the listener again.
    uint64_t addChangeListener(std::function<void()> listener);
    void removeChangeListener(uint64_t token);

private:
    struct Entry {
        std::string name;
        RefusableAction undo;
        RefusableAction redo;
    };
    void changed();
    std::vector<Entry> undoStack_;
    std::vector<Entry> redoStack_;
    bool undoing_ = false;
    bool redoing_ = false;
    std::function<void()> listener_;
    std::vector<std::pair<uint64_t, std::function<void()>>> listeners_;
    uint64_t nextToken_ = 1;
};

}  // namespace korvel
