/*
 * Keeps one badge in two forms, a number and its text, and tells listeners when it changes. Both
 * setters compare and store under the mutex, then notify once it is released, so a listener can
 * read the badge back. A label that parses as a percentage goes through setPercentage.
 */
#include "Platform/DockBadge.h"

#include <algorithm>
#include <charconv>

namespace korvel {

DockBadge& DockBadge::shared() {
    static DockBadge badge;
    return badge;
}

void DockBadge::setPercentage(std::optional<int> percent) {
    std::optional<std::string> label;
    {
        MutexLock lock(mutex_);
        if (percent) percent = std::clamp(*percent, 0, 100);
        // Compared after the clamp: 150 while the badge stands at 100 is no change and notifies
        // nobody.
        if (percent == percent_) return;
        percent_ = percent;
        label_ = percent ? std::optional<std::string>(std::to_string(*percent) + "%") : std::nullopt;
        label = label_;
    }
    listeners_.notify("label", nullptr, label);
}

std::optional<int> DockBadge::percentage() const {
    MutexLock lock(mutex_);
    return percent_;
}

void DockBadge::setLabel(std::optional<std::string> label) {
    if (label && label->empty()) label.reset();
    if (label && label->size() > 1 && label->back() == '%') {
        int n = 0;
        // The number must fill everything before the sign: "57%" gives 57, while "5x%" stops at
        // the x and stays plain text.
        auto [end, ec] = std::from_chars(label->data(), label->data() + label->size() - 1, n);
        if (ec == std::errc() && end == label->data() + label->size() - 1) return setPercentage(n);
    }
    {
        MutexLock lock(mutex_);
        if (label == label_) return;
        label_ = label;
        percent_.reset();
    }
    listeners_.notify("label", nullptr, label);
}

std::optional<std::string> DockBadge::label() const {
    MutexLock lock(mutex_);
    return label_;
}

DockBadge::Token DockBadge::addListener(Listener listener) { return listeners_.add("label", std::move(listener)); }

void DockBadge::removeListener(Token token) { listeners_.remove(token); }

}  // namespace korvel
