#include "Platform/DockBadge.h"

namespace korvel {

DockBadge& DockBadge::shared() {
    static DockBadge badge;
    return badge;
}

void DockBadge::setLabel(std::optional<std::string> label) {
    if (label && label->empty()) label.reset();
    {
        std::lock_guard g(mutex_);
        label_ = label;
    }
    listeners_.notify("label", nullptr, label);
}

std::optional<std::string> DockBadge::label() const {
    std::lock_guard g(mutex_);
    return label_;
}

DockBadge::Token DockBadge::addListener(Listener listener) { return listeners_.add("label", std::move(listener)); }

void DockBadge::removeListener(Token token) { listeners_.remove(token); }

}  // namespace korvel
