/*
 * Keeps two stacks of entries and moves an entry across when its closure succeeds. undo and redo
 * take the top entry off before calling its closure, with undoing_ or redoing_ raised meanwhile,
 * so that the closure can neither start another turn nor register a new entry. Operations that
 * alter a stack end in changed, which tells the listeners.
 */
#include "Shell/UndoManager.h"

namespace korvel {

void UndoManager::registerUndo(std::string actionName, Action undo, Action redo) {
    // Wraps a plain action so that it reports success, an empty one too; such an entry is
    // therefore not dropped as refused.
    auto always = [](Action action) -> RefusableAction {
        return [action = std::move(action)] {
            if (action) action();
            return true;
        };
    };
    registerRefusableUndo(std::move(actionName), always(std::move(undo)), always(std::move(redo)));
}

void UndoManager::registerRefusableUndo(std::string actionName, RefusableAction undo, RefusableAction redo) {
    // The entry being undone or redone already holds both directions.
    if (undoing_ || redoing_) return;
    Entry entry{std::move(actionName), std::move(undo), std::move(redo)};
    redoStack_.clear();
    undoStack_.push_back(std::move(entry));
    changed();
}

std::string UndoManager::undoActionName() const { return undoStack_.empty() ? std::string() : undoStack_.back().name; }

std::string UndoManager::redoActionName() const { return redoStack_.empty() ? std::string() : redoStack_.back().name; }

void UndoManager::undo() {
    if (undoStack_.empty() || undoing_ || redoing_) return;
    Entry entry = std::move(undoStack_.back());
    undoStack_.pop_back();
    undoing_ = true;
    bool done = !entry.undo || entry.undo();
    undoing_ = false;
    if (done) redoStack_.push_back(std::move(entry));
    changed();
}

void UndoManager::redo() {
    if (redoStack_.empty() || undoing_ || redoing_) return;
    Entry entry = std::move(redoStack_.back());
    redoStack_.pop_back();
    redoing_ = true;
    bool done = !entry.redo || entry.redo();
    redoing_ = false;
    if (done) undoStack_.push_back(std::move(entry));
    changed();
}

uint64_t UndoManager::addChangeListener(std::function<void()> listener) {
    uint64_t token = nextToken_++;
    listeners_.emplace_back(token, std::move(listener));
    return token;
}

void UndoManager::removeChangeListener(uint64_t token) {
    std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
}

// A listener may remove itself or others while being called: each is looked up again.
void UndoManager::changed() {
    if (listener_) listener_();
    // Tokens are taken first, so a listener added during the calls waits for the next change.
    std::vector<uint64_t> tokens;
    for (auto& entry : listeners_) tokens.push_back(entry.first);
    for (uint64_t token : tokens) {
        for (auto& entry : listeners_) {
            if (entry.first != token) continue;
            // Called through a copy, since the listener may erase its own entry while running; the
            // break then leaves the loop before the altered vector is read again.
            auto call = entry.second;
            if (call) call();
            break;
        }
    }
}

void UndoManager::removeAllActions() {
    undoStack_.clear();
    redoStack_.clear();
    changed();
}

}  // namespace korvel
