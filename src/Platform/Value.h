#pragma once
// One currency for user info, stage context, log details and JSON:
// a dynamically typed value and an insertion-ordered dictionary of them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvel {

class Value;

// Insertion-ordered dictionary. Keys are unique; setting an existing key keeps its place.
// Lookups go through a hash index, so building a dictionary of n keys takes O(n).
class Dict {
public:
    using Entry = std::pair<std::string, Value>;
    Dict() = default;
    Dict(std::initializer_list<Entry> entries);

    bool empty() const;
    size_t size() const;
    bool containsKey(const std::string& key) const;
    const Value* find(const std::string& key) const;
    Value* find(const std::string& key);
    // The value of key, or a null value when absent.
    const Value& operator[](const std::string& key) const;
    void set(const std::string& key, Value value);
    bool remove(const std::string& key);
    // Adds every entry of other, replacing values of keys already present.
    void merge(const Dict& other);
    std::vector<std::string> keys() const;
    std::vector<Value> values() const;

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool operator==(const Dict& other) const;

    // A JSON object with the keys in insertion order.
    nlohmann::ordered_json toJson() const;
    static Dict fromJson(const nlohmann::json& j);  // non-objects give an empty Dict
    static Dict fromJson(const nlohmann::ordered_json& j);

private:
    friend class Value;
    void reindex();
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;  // key -> position in entries_
};

using Array = std::vector<Value>;

class Value {
public:
    using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<Array>,
                                 std::shared_ptr<Dict>>;
    enum class Type { Null, Bool, Int, UInt, Double, String, Array, Dict };

    Value() = default;
    // Nested arrays and dictionaries are released with a loop, never by recursion, so a
    // value of any depth can be destroyed.
    ~Value();
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t(i)) {}
    Value(long i) : v_(int64_t(i)) {}
    Value(long long i) : v_(int64_t(i)) {}
    Value(unsigned i) : v_(int64_t(i)) {}
    Value(unsigned long i) : v_(uint64_t(i)) {}
    Value(unsigned long long i) : v_(uint64_t(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
    Value(Dict d) : v_(std::make_shared<Dict>(std::move(d))) {}

    Type type() const { return Type(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isString() const { return type() == Type::String; }
    bool isNumber() const { return type() == Type::Int || type() == Type::UInt || type() == Type::Double; }
    bool isArray() const { return type() == Type::Array; }
    bool isDict() const { return type() == Type::Dict; }

    // Typed reads; nullopt when the value is of another type. Numbers convert among
    // themselves only when the number fits the wanted type (asInt of 2^64-1 is nullopt,
    // asUInt of -1 is nullopt, a double must be finite and in range).
    std::optional<bool> asBool() const;
    std::optional<int64_t> asInt() const;
    std::optional<uint64_t> asUInt() const;
    std::optional<double> asDouble() const;
    std::optional<std::string> asString() const;
    const Array* asArray() const;
    const Dict* asDict() const;

    // Convenience reads with a fallback.
    std::string stringOr(const std::string& fallback = {}) const;
    int64_t intOr(int64_t fallback = 0) const;
    double doubleOr(double fallback = 0) const;
    bool boolOr(bool fallback = false) const;

    // The text of the value as a log or a format prints it: a text as it is, a number as its
    // plain decimal text (locale-independent), a flag as 1 or 0, null as "(null)", arrays and
    // dictionaries as compact JSON in insertion order. Bytes that are not UTF-8 are replaced by
    // U+FFFD; it never throws.
    std::string description() const;

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

    // JSON with dictionary keys in insertion order.
    nlohmann::ordered_json toJson() const;
    // Compact JSON text, keys in insertion order; none when a text (key or value) is not
    // valid UTF-8, which JSON cannot carry.
    std::optional<std::string> toJsonText() const;
    // Iterative: any depth converts without deepening the stack.
    static Value fromJson(const nlohmann::json& j);
    static Value fromJson(const nlohmann::ordered_json& j);

    // Parses JSON text straight into a value (no intermediate document). None when the text
    // is not JSON, holds text that is not UTF-8, or nests arrays and objects deeper than
    // maxDepth.
    static constexpr size_t kMaxJsonDepth = 512;
    // The largest JSON text from outside (a service reply, the update feed, the preference
    // file) that is read at all; larger ones are refused before parsing.
    static constexpr size_t kMaxJsonBytes = size_t(8) << 20;
    static std::optional<Value> parseJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);

    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

// Defined here, where Value is complete (clang requires it for the vector's element).
inline bool Dict::empty() const { return entries_.empty(); }
inline size_t Dict::size() const { return entries_.size(); }

// Shortest round-trip decimal text of a double, never in the user's locale.
std::string formatDouble(double d);

bool isValidUtf8(std::string_view text);
// text with every byte sequence that is not UTF-8 replaced by U+FFFD; valid text comes back unchanged.
std::string replacingInvalidUtf8(std::string_view text);

}  // namespace korvel
