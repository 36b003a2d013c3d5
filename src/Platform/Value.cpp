#include "Platform/Value.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace korvel {

Dict::Dict(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
}

bool Dict::containsKey(const std::string& key) const { return find(key) != nullptr; }

const Value* Dict::find(const std::string& key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value* Dict::find(const std::string& key) {
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

const Value& Dict::operator[](const std::string& key) const {
    static const Value null;
    const Value* v = find(key);
    return v ? *v : null;
}

void Dict::set(const std::string& key, Value value) {
    if (Value* v = find(key)) {
        *v = std::move(value);
        return;
    }
    entries_.emplace_back(key, std::move(value));
}

bool Dict::remove(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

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

bool Dict::operator==(const Dict& other) const {
    if (entries_.size() != other.entries_.size()) return false;
    for (const auto& e : entries_) {
        const Value* v = other.find(e.first);
        if (!v || !(*v == e.second)) return false;
    }
    return true;
}

nlohmann::json Dict::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& e : entries_) j[e.first] = e.second.toJson();
    return j;
}

Dict Dict::fromJson(const nlohmann::json& j) {
    Dict d;
    if (!j.is_object()) return d;
    for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), Value::fromJson(it.value()));
    return d;
}

std::optional<bool> Value::asBool() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Int: return std::get<int64_t>(v_) != 0;
    case Type::UInt: return std::get<uint64_t>(v_) != 0;
    case Type::Double: return std::get<double>(v_) != 0;
    default: return std::nullopt;
    }
}

std::optional<int64_t> Value::asInt() const {
    switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Int: return std::get<int64_t>(v_);
    case Type::UInt: return int64_t(std::get<uint64_t>(v_));
    case Type::Double: {
        double d = std::get<double>(v_);
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
        return int64_t(d);
    }
    default: return std::nullopt;
    }
}

std::optional<uint64_t> Value::asUInt() const {
    switch (type()) {
    case Type::UInt: return std::get<uint64_t>(v_);
    case Type::Int: return uint64_t(std::get<int64_t>(v_));
    case Type::Bool: return std::get<bool>(v_) ? 1u : 0u;
    case Type::Double: {
        double d = std::get<double>(v_);
        if (!std::isfinite(d) || d < 0 || d >= 1.8e19) return std::nullopt;
        return uint64_t(d);
    }
    default: return std::nullopt;
    }
}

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

const Array* Value::asArray() const {
    if (type() == Type::Array) return std::get<std::shared_ptr<Array>>(v_).get();
    return nullptr;
}

const Dict* Value::asDict() const {
    if (type() == Type::Dict) return std::get<std::shared_ptr<Dict>>(v_).get();
    return nullptr;
}

std::string Value::stringOr(const std::string& fallback) const { return asString().value_or(fallback); }
int64_t Value::intOr(int64_t fallback) const { return asInt().value_or(fallback); }
double Value::doubleOr(double fallback) const { return asDouble().value_or(fallback); }
bool Value::boolOr(bool fallback) const { return asBool().value_or(fallback); }

std::string formatDouble(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

std::string Value::description() const {
    switch (type()) {
    case Type::Null: return "(null)";
    case Type::Bool: return std::get<bool>(v_) ? "1" : "0";
    case Type::Int: return std::to_string(std::get<int64_t>(v_));
    case Type::UInt: return std::to_string(std::get<uint64_t>(v_));
    case Type::Double: return formatDouble(std::get<double>(v_));
    case Type::String: return std::get<std::string>(v_);
    case Type::Array:
    case Type::Dict: return toJson().dump();
    }
    return {};
}

bool Value::operator==(const Value& other) const {
    if (isNumber() && other.isNumber()) {
        if (type() == Type::Double || other.type() == Type::Double) return *asDouble() == *other.asDouble();
        if (type() == other.type()) return v_ == other.v_;
        auto a = asInt(), b = other.asInt();
        auto ua = asUInt(), ub = other.asUInt();
        return *a == *b && *ua == *ub && (*a >= 0) == (*b >= 0);
    }
    if (type() != other.type()) return false;
    if (isArray()) return *asArray() == *other.asArray();
    if (isDict()) return *asDict() == *other.asDict();
    return v_ == other.v_;
}

nlohmann::json Value::toJson() const {
    switch (type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return std::get<bool>(v_);
    case Type::Int: return std::get<int64_t>(v_);
    case Type::UInt: return std::get<uint64_t>(v_);
    case Type::Double: return std::get<double>(v_);
    case Type::String: return std::get<std::string>(v_);
    case Type::Array: {
        nlohmann::json j = nlohmann::json::array();
        for (const auto& v : *asArray()) j.push_back(v.toJson());
        return j;
    }
    case Type::Dict: return asDict()->toJson();
    }
    return nullptr;
}

Value Value::fromJson(const nlohmann::json& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
        Array a;
        for (const auto& e : j) a.push_back(fromJson(e));
        return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: return Value(Dict::fromJson(j));
    default: return Value();
    }
}

}  // namespace korvel
