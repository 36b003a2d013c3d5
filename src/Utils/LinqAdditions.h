#pragma once
// Key test and value list of dictionaries: the Dict of values and std::map.
#include <map>
#include <string>
#include <vector>

#include "Platform/Value.h"

namespace korvel {

namespace LinqAdditions {

inline bool containsKey(const Dict& dict, const std::string& key) { return dict.containsKey(key); }

template <class K, class V, class C, class A, class Key>
bool containsKey(const std::map<K, V, C, A>& map, const Key& key) {
    return map.find(key) != map.end();
}

// The values in the dictionary's own order: insertion order for Dict, key order for std::map.
inline Array values(const Dict& dict) { return dict.values(); }

template <class K, class V, class C, class A>
std::vector<V> values(const std::map<K, V, C, A>& map) {
    std::vector<V> result;
    result.reserve(map.size());
    for (const auto& [key, value] : map) result.push_back(value);
    return result;
}

}  // namespace LinqAdditions

}  // namespace korvel
