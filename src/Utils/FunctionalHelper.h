#pragma once
// Predicate operations on arrays (std::vector) and sets (std::set). The closures take one
// element; they must not change the collection they are given.
#include <cstddef>
#include <optional>
#include <set>
#include <vector>

namespace korvel {

namespace FunctionalHelper {

// True when every element passes (so true for an empty array).
template <class T, class Predicate>
bool all(const std::vector<T>& items, Predicate&& predicate) {
    size_t passed = 0;
    for (const auto& item : items)
        if (predicate(item)) ++passed;
    return passed == items.size();
}

// True when some element passes; stops at the first that does.
template <class T, class Predicate>
bool any(const std::vector<T>& items, Predicate&& predicate) {
    for (const auto& item : items)
        if (predicate(item)) return true;
    return false;
}

template <class T>
std::optional<T> first(const std::vector<T>& items) {
    if (items.empty()) return std::nullopt;
    return items.front();
}

// The first element, in order, that passes.
template <class T, class Predicate>
std::optional<T> find(const std::vector<T>& items, Predicate&& predicate) {
    for (const auto& item : items)
        if (predicate(item)) return item;
    return std::nullopt;
}

template <class T, class Predicate>
std::vector<T> where(const std::vector<T>& items, Predicate&& predicate) {
    std::vector<T> result;
    for (const auto& item : items)
        if (predicate(item)) result.push_back(item);
    return result;
}

template <class T, class Compare, class Predicate>
std::set<T, Compare> where(const std::set<T, Compare>& items, Predicate&& predicate) {
    std::set<T, Compare> result(items.key_comp());
    for (const auto& item : items)
        if (predicate(item)) result.insert(result.end(), item);
    return result;
}

template <class T, class Action>
void each(const std::vector<T>& items, Action&& action) {
    for (const auto& item : items) action(item);
}

// The sum of the closure's results, from 0.
template <class T, class ValueOf>
double sum(const std::vector<T>& items, ValueOf&& valueOf) {
    double total = 0;
    for (const auto& item : items) total += double(valueOf(item));
    return total;
}

}  // namespace FunctionalHelper

}  // namespace korvel
