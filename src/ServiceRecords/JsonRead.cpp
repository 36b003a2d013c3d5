/*
 * Looks up one key of a JSON dictionary and converts what it finds to the wanted type, falling
 * back to an empty value, false or 0. Numbers and flags are also accepted as strings. The object
 * and array readers return references and copy nothing.
 */
#include "ServiceRecords/JsonRead.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace korvel {

namespace jsonread {

std::optional<std::string> text(const Dict& d, const std::string& key) {
    const Value* v = d.find(key);
    if (!v) return std::nullopt;
    if (v->isString()) return v->asString();
    if (v->isNumber()) return v->description();
    return std::nullopt;
}

bool flag(const Dict& d, const std::string& key) {
    const Value* v = d.find(key);
    if (!v) return false;
    if (auto b = v->asBool()) return *b;
    if (v->isNumber()) return v->doubleOr(0) != 0;
    // Matching is exact, so "True" reads as false.
    if (auto s = v->asString()) return *s == "true" || *s == "1" || *s == "YES" || *s == "yes";
    return false;
}

uint32_t unsigned32(const Dict& d, const std::string& key) {
    const Value* v = d.find(key);
    if (!v) return 0;
    std::optional<double> n;
    if (v->isNumber())
        n = v->asDouble();
    else if (auto s = v->asString()) {
        double parsed = 0;
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), parsed);
        // A leading number is enough: "12abc" gives 12, while "abc" gives none.
        if (ec == std::errc() && end != s->data()) n = parsed;
    }
    if (!n || !std::isfinite(*n) || *n < 0) return 0;
    // Clamped before the cast, because converting an out-of-range double is undefined; 3.9 becomes
    // 3.
    if (*n > double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return uint32_t(*n);
}

const Dict& object(const Dict& d, const std::string& key) {
    // Static, so the returned reference stays valid after the call.
    static const Dict empty;
    const Value* v = d.find(key);
    const Dict* o = v ? v->asDict() : nullptr;
    return o ? *o : empty;
}

const Array& array(const Dict& d, const std::string& key) {
    static const Array empty;
    const Value* v = d.find(key);
    const Array* a = v ? v->asArray() : nullptr;
    return a ? *a : empty;
}

}  // namespace jsonread

}  // namespace korvel
