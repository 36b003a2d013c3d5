/*
 * Implements a JSON-like value and its insertion-ordered dictionary, with conversions between
 * number types, to and from JSON, and to display text. Parsed text and ready-made JSON trees both
 * feed Builder, which assembles containers from the inside out on a heap stack rather than by
 * recursion; the destructor takes nested values apart in the same iterative way. Dict keeps its
 * entries in a vector and adds a key-to-position index once it grows, and each change to the
 * vector has to keep that index in step. The UTF-8 helpers at the end serve the display text.
 */
#include "Platform/Value.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace korvel {

namespace {
// Small dictionaries (most records) are searched in place; larger ones keep an index.
constexpr size_t kLinearSearchLimit = 8;
}  // namespace

// Goes through set, so a repeated key keeps its first position and takes the last value.
Dict::Dict(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
}

bool Dict::containsKey(const std::string& key) const { return find(key) != nullptr; }

// An empty index tells find to scan the entries, so it must be either empty or complete. At eight
// entries or fewer it stays empty.
void Dict::reindex() {
    index_.clear();
    if (entries_.size() <= kLinearSearchLimit) return;
    index_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

// The pointer leads into the entries vector; adding or removing an entry can make it dangle.
const Value* Dict::find(const std::string& key) const {
    if (!index_.empty()) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value* Dict::find(const std::string& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

// An absent key gives a reference to one shared null Value, so lookups can be chained without a
// check and nothing is inserted.
const Value& Dict::operator[](const std::string& key) const {
    static const Value null;
    const Value* v = find(key);
    return v ? *v : null;
}

// A known key is overwritten in place and keeps its position; a new one goes to the end.
void Dict::set(const std::string& key, Value value) {
    if (Value* v = find(key)) {
        *v = std::move(value);
        return;
    }
    entries_.emplace_back(key, std::move(value));
    // An existing index needs just the new position. The ninth entry is the first to pass the
    // limit, and reindex then enters all nine.
    if (!index_.empty())
        index_.emplace(key, entries_.size() - 1);
    else if (entries_.size() > kLinearSearchLimit)
        reindex();
}

bool Dict::remove(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            // The entries behind the erased one have moved down by one, so their stored positions
            // are stale. Going from nine entries to eight drops the index altogether.
            reindex();
            return true;
        }
    }
    return false;
}

// Values from other win; keys new to this dictionary are appended in other's order.
void Dict::merge(const Dict& other) {
    for (const auto& e : other.entries_) set(e.first, e.second);
}

std::vector<std::string> Dict::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

std::vector<Value> Dict::values() const {
    std::vector<Value> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.second);
    return out;
}

// Order does not count. Keys are unique and the sizes are equal, so finding each entry of one side
// in the other is enough.
bool Dict::operator==(const Dict& other) const {
    if (entries_.size() != other.entries_.size()) return false;
    for (const auto& e : entries_) {
        const Value* v = other.find(e.first);
        if (!v || !(*v == e.second)) return false;
    }
    return true;
}

nlohmann::ordered_json Dict::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& e : entries_) j[e.first] = e.second.toJson();
    return j;
}

// Anything but an object gives an empty dictionary. This JSON type sorts its keys, so the entries
// arrive in key order.
Dict Dict::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) return {};
    Value v = Value::fromJson(j);
    return *v.asDict();
}

// This JSON type keeps insertion order, and so does the result.
Dict Dict::fromJson(const nlohmann::ordered_json& j) {
    if (!j.is_object()) return {};
    Value v = Value::fromJson(j);
    return *v.asDict();
}

// ---- Value ----

Value::~Value() {
    // Children of a container only this value holds are moved onto a work list and released
    // one level at a time, so the depth of the value never becomes the depth of the stack.
    std::vector<Value> work;
    // Empties a container if this is its last holder; one shared with another Value is left
    // untouched. Scalar children are not queued, because clear releases them without further
    // nesting.
    auto detach = [&work](Storage& storage) {
        if (auto* a = std::get_if<std::shared_ptr<Array>>(&storage)) {
            if (*a && a->use_count() == 1) {
                for (auto& child : **a)
                    if (child.isArray() || child.isDict()) work.push_back(std::move(child));
                (*a)->clear();
            }
        } else if (auto* d = std::get_if<std::shared_ptr<Dict>>(&storage)) {
            if (*d && d->use_count() == 1) {
                for (auto& entry : (*d)->entries_)
                    if (entry.second.isArray() || entry.second.isDict()) work.push_back(std::move(entry.second));
                (*d)->entries_.clear();
                (*d)->index_.clear();
            }
        }
    };
    if (!isArray() && !isDict()) return;
    detach(v_);
    while (!work.empty()) {
        // By the time next is destroyed its container has been emptied into work, so its own
        // destructor finds no children and the recursion ends there. For [[[1]]] the middle array
        // is queued first, then the innermost.
        Value next = std::move(work.back());
        work.pop_back();
        detach(next.v_);
    }
}

// Any non-zero number is true. Texts, containers and null give nullopt, so the text "true" is not
// converted.
std::optional<bool> Value::asBool() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Int: return std::get<int64_t>(v_) != 0;
    case Type::UInt: return std::get<uint64_t>(v_) != 0;
    case Type::Double: return std::get<double>(v_) != 0;
    default: return std::nullopt;
    }
}

// Doubles are cut toward zero, so -2.7 gives -2. A number outside the range gives nullopt instead
// of wrapping.
std::optional<int64_t> Value::asInt() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Int: return std::get<int64_t>(v_);
    case Type::UInt: {
        uint64_t u = std::get<uint64_t>(v_);
        if (u > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(u);
    }
    case Type::Double: {
        double d = std::get<double>(v_);
        // -2^63 is exact; 2^63 is the first double past the range.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
        return int64_t(d);
    }
    default: return std::nullopt;
    }
}

std::optional<uint64_t> Value::asUInt() const {
    switch (type()) {
    case Type::UInt: return std::get<uint64_t>(v_);
    case Type::Int: {
        int64_t i = std::get<int64_t>(v_);
        if (i < 0) return std::nullopt;
        return uint64_t(i);
    }
    case Type::Bool: return std::get<bool>(v_) ? 1u : 0u;
    case Type::Double: {
        double d = std::get<double>(v_);
        // The cut is toward zero, so -0.5 still gives 0 while -1.0 is refused. The upper bound is
        // 2^64, the first double past the range.
        if (!std::isfinite(d) || d <= -1.0 || d >= 18446744073709551616.0) return std::nullopt;
        return uint64_t(d);
    }
    default: return std::nullopt;
    }
}

// Integers beyond 2^53 may be rounded, as a double cannot hold each of them exactly.
std::optional<double> Value::asDouble() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Type::Int: return double(std::get<int64_t>(v_));
    case Type::UInt: return double(std::get<uint64_t>(v_));
    case Type::Double: return std::get<double>(v_);
    default: return std::nullopt;
    }
}

std::optional<std::string> Value::asString() const {
    if (type() == Type::String) return std::get<std::string>(v_);
    return std::nullopt;
}

// The pointer is borrowed from this value, and is null for any other type.
const Array* Value::asArray() const {
    if (type() == Type::Array) return std::get<std::shared_ptr<Array>>(v_).get();
    return nullptr;
}

const Dict* Value::asDict() const {
    if (type() == Type::Dict) return std::get<std::shared_ptr<Dict>>(v_).get();
    return nullptr;
}

// The fallback steps in whenever the conversion gives nothing: for a wrong type, and for intOr
// also for a number out of range.
std::string Value::stringOr(const std::string& fallback) const { return asString().value_or(fallback); }
int64_t Value::intOr(int64_t fallback) const { return asInt().value_or(fallback); }
double Value::doubleOr(double fallback) const { return asDouble().value_or(fallback); }
bool Value::boolOr(bool fallback) const { return asBool().value_or(fallback); }

std::string formatDouble(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Writes the shortest digits that read back as the same double, whatever the locale: 0.1 gives
    // "0.1" and 1.0 gives "1". to_chars adds no terminator, so res.ptr marks the end.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

// Text for display, not for parsing back: a string on its own has no quotes and a boolean is 1 or
// 0, but inside a container both take their JSON form.
std::string Value::description() const {
    switch (type()) {
    case Type::Null: return "(null)";
    case Type::Bool: return std::get<bool>(v_) ? "1" : "0";
    case Type::Int: return std::to_string(std::get<int64_t>(v_));
    case Type::UInt: return std::to_string(std::get<uint64_t>(v_));
    case Type::Double: return formatDouble(std::get<double>(v_));
    case Type::String: return replacingInvalidUtf8(std::get<std::string>(v_));
    case Type::Array:
    // The replace handler substitutes invalid UTF-8; the default one would throw.
    case Type::Dict: return toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return {};
}

// Numbers compare by value across their types, so 1 equals 1.0. NaN equals nothing, itself
// included.
bool Value::operator==(const Value& other) const {
    if (isNumber() && other.isNumber()) {
        if (type() == Type::Double || other.type() == Type::Double) return *asDouble() == *other.asDouble();
        if (type() == other.type()) return v_ == other.v_;
        // One signed, one unsigned: equal only when both are the same non-negative number.
        auto a = asUInt(), b = other.asUInt();
        // A negative number has no unsigned form, so -1 differs from every unsigned value, whereas
        // a signed 5 equals an unsigned 5.
        return a && b && *a == *b;
    }
    if (type() != other.type()) return false;
    // Containers are compared by content; comparing v_ would compare the shared pointers, and two
    // equal arrays built separately would differ.
    if (isArray()) return *asArray() == *other.asArray();
    if (isDict()) return *asDict() == *other.asDict();
    return v_ == other.v_;
}

nlohmann::ordered_json Value::toJson() const {
    switch (type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return std::get<bool>(v_);
    case Type::Int: return std::get<int64_t>(v_);
    case Type::UInt: return std::get<uint64_t>(v_);
    case Type::Double: return std::get<double>(v_);
    case Type::String: return std::get<std::string>(v_);
    case Type::Array: {
        nlohmann::ordered_json j = nlohmann::ordered_json::array();
        for (const auto& v : *asArray()) j.push_back(v.toJson());
        return j;
    }
    case Type::Dict: return asDict()->toJson();
    }
    return nullptr;
}

// Uses the strict dump, so one invalid string anywhere inside leaves the whole value without a
// text, whereas description substitutes the bad bytes.
std::optional<std::string> Value::toJsonText() const {
    try {
        return toJson().dump();
    } catch (const nlohmann::ordered_json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

namespace {

// Keeps the parser's split of integers: 5 arrives as unsigned and -5 as signed. Null and binary
// nodes both become a null Value.
template <class J>
Value scalarOf(const J& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value(j.template get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.template get<double>());
    case nlohmann::json::value_t::string: return Value(j.template get<std::string>());
    default: return Value();
    }
}

// Containers being built, innermost last: each gets its finished children in order.
struct Builder {
    // object decides which of array and dict is filled; the other stays empty.
    struct Frame {
        bool object = false;
        Array array;
        Dict dict;
        std::string key;  // the key the next child of an object goes under
    };
    std::vector<Frame> frames;
    // Set once a value is added with no container open, that is, when the outermost value is
    // complete.
    std::optional<Value> root;

    // A repeated key in an object goes through Dict::set, so the last value wins.
    void add(Value v) {
        if (frames.empty()) {
            root = std::move(v);
            return;
        }
        Frame& f = frames.back();
        if (f.object)
            f.dict.set(f.key, std::move(v));
        else
            f.array.push_back(std::move(v));
    }
    void open(bool object) {
        frames.emplace_back();
        frames.back().object = object;
    }
    // The frame must be popped before add runs, since add puts the value into the innermost open
    // frame, which has to be the parent. For {"a":[1]} the first close stores the array under "a"
    // and the second makes the object the root.
    void close() {
        Frame f = std::move(frames.back());
        frames.pop_back();
        add(f.object ? Value(std::move(f.dict)) : Value(std::move(f.array)));
    }
};

// Walks the tree with a stack of cursors in place of recursion, so deep nesting costs heap and not
// call stack. Cursors and builder frames are pushed and popped in pairs.
template <class J>
Value convert(const J& root) {
    if (!root.is_structured()) return scalarOf(root);
    Builder b;
    struct Cursor {
        const J* node;
        typename J::const_iterator it;
    };
    std::vector<Cursor> cursors;
    auto enter = [&](const J& node) {
        b.open(node.is_object());
        cursors.push_back({&node, node.cbegin()});
    };
    enter(root);
    while (!cursors.empty()) {
        Cursor& c = cursors.back();
        if (c.it == c.node->cend()) {
            cursors.pop_back();
            b.close();
            continue;
        }
        const J& child = *c.it;
        // The key is stored while the parent is still the innermost frame. If the child is a
        // container, its close picks the key up from there later.
        if (c.node->is_object()) b.frames.back().key = c.it.key();
        // Advanced before entering the child, so that the walk resumes at the next sibling.
        ++c.it;
        if (child.is_structured())
            enter(child);  // c is not used after this: the vector may move
        else
            b.add(scalarOf(child));
    }
    return std::move(*b.root);
}

// Builds the value as the parser reads, refusing nesting beyond the limit.
struct SaxBuilder : nlohmann::json_sax<nlohmann::json> {
    Builder b;
    size_t maxDepth;
    explicit SaxBuilder(size_t depth) : maxDepth(depth) {}

    // These handlers return true to let the parser go on; false stops it and makes the parse fail.
    bool null() override { return b.add(Value()), true; }
    bool boolean(bool v) override { return b.add(Value(v)), true; }
    bool number_integer(number_integer_t v) override { return b.add(Value(int64_t(v))), true; }
    bool number_unsigned(number_unsigned_t v) override { return b.add(Value(uint64_t(v))), true; }
    bool number_float(number_float_t v, const string_t&) override { return b.add(Value(double(v))), true; }
    bool string(string_t& v) override { return b.add(Value(std::move(v))), true; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // Counts the containers already open. With a limit of 2, [[1]] passes and the third
        // bracket of [[[1]]] is refused before a frame is made for it.
        if (b.frames.size() >= maxDepth) return false;
        b.open(true);
        return true;
    }
    bool key(string_t& k) override {
        b.frames.back().key = std::move(k);
        return true;
    }
    bool end_object() override { return b.close(), true; }
    bool start_array(std::size_t) override {
        if (b.frames.size() >= maxDepth) return false;
        b.open(false);
        return true;
    }
    bool end_array() override { return b.close(), true; }
    // Returning false makes sax_parse report failure through its result.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

Value Value::fromJson(const nlohmann::json& j) { return convert(j); }
Value Value::fromJson(const nlohmann::ordered_json& j) { return convert(j); }

// Gives nullopt for malformed, empty or too deeply nested text. The text "null" is a success and
// gives a null Value, so the two cases stay distinct.
std::optional<Value> Value::parseJson(std::string_view text, size_t maxDepth) {
    SaxBuilder sax(maxDepth);
    bool ok = false;
    try {
        // The parser insists on the end of the text after the value, so "1 2" fails.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
    } catch (const nlohmann::json::exception&) { ok = false; }
    if (!ok || !sax.b.frames.empty() || !sax.b.root) return std::nullopt;
    return std::move(*sax.b.root);
}

namespace {

// The length of the UTF-8 sequence at s[i], 0 when it is not one (overlong forms,
// surrogates and code points past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t n;
    // The bounds for the second byte; some lead bytes narrow them, which rules out the malformed
    // ranges without decoding the code point.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // E0 followed by less than A0 would be overlong; ED followed by more than 9F would be a
        // surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // F0 followed by less than 90 would be overlong; F4 followed by more than 8F would pass
        // U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid, and this check keeps the reads below
    // in bounds.
    if (i + n > s.size()) return 0;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return n;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replacingInvalidUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            // U+FFFD in UTF-8. One is written per bad byte: E2 82 41 gives two of them and then
            // "A", since the scan moves on by one byte and tries again.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace korvel
