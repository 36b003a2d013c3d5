/*
 * Exercises the variant Value, its insertion-ordered Dict and the UTF-8 check they rely on. Values
 * are built from literals, from nlohmann trees and from JSON text, then read back through typed
 * accessors, as strict JSON text or as a lenient description. Two limits shape the cases: text has
 * a maximum nesting depth, while values already in memory may be far deeper and must not recurse.
 * Strict output yields nothing for invalid UTF-8, whereas the description replaces the bad bytes.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "Platform/Value.h"

using namespace korvel;

TEST(Value, DictKeepsInsertionOrderAndReplacesInPlace) {
    Dict d{{"b", 1}, {"a", "x"}};
    d.set("c", 2.5);
    // Replacing keeps the first position, so "b" still leads although it was written last.
    d.set("b", 7);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(d["b"].intOr(), 7);
    // Reading an absent key yields null and inserts nothing: the dump below has no "missing".
    EXPECT_TRUE(d["missing"].isNull());
    EXPECT_EQ(d.toJson().dump(), R"({"b":7,"a":"x","c":2.5})");
    EXPECT_EQ(d.toJson().dump(), Value(d).toJsonText());
}

TEST(Value, DescriptionIsLocaleFreeDecimalText) {
    struct Case {
        Value v;
        const char* text;
    } cases[] = {
        {Value(10.01), "10.01"},
        {Value(3), "3"},
        {Value(uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {Value(true), "1"},
        {Value("a b"), "a b"},
        {Value(), "(null)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.description(), c.text);
}

TEST(Value, JsonRoundTripKeepsTypes) {
    auto j = nlohmann::json::parse(
        R"({"n":null,"i":-3,"u":18446744073709551615,"d":1.5,"s":"t","a":[1,"2"],"o":{"k":true}})");
    Value v = Value::fromJson(j);
    // A plain nlohmann::json sorts its keys and ordered_json compares them in order, so the
    // expected side is parsed from j.dump() and not from the literal.
    EXPECT_EQ(v.toJson(), nlohmann::ordered_json::parse(j.dump()));
    EXPECT_TRUE(v.asDict()->find("n")->isNull());
    // This number needs the full unsigned range; a detour through double would round it up to
    // 2^64.
    EXPECT_EQ(*(*v.asDict())["u"].asUInt(), 18446744073709551615ull);
}

TEST(Value, ParsedJsonKeepsKeyOrderAndTypes) {
    const char* text = R"({"z":1,"a":[true,null,-2,18446744073709551615,0.5],"m":{"y":"t","b":{}}})";
    auto v = Value::parseJson(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->asDict()->keys(), (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(v->toJsonText(), text);
    EXPECT_EQ(Value::fromJson(nlohmann::ordered_json::parse(text)).toJsonText(), text);
}

TEST(Value, NestingIsLimitedAndDeepValuesDoNotUseTheStack) {
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(Value::parseJson(nested(Value::kMaxJsonDepth)));
    EXPECT_FALSE(Value::parseJson(nested(Value::kMaxJsonDepth + 1)));
    // Unclosed brackets are invalid at any length; what matters is that the parser returns instead
    // of exhausting the stack.
    EXPECT_FALSE(Value::parseJson(std::string(100000, '[')));
    EXPECT_FALSE(Value::parseJson(std::string(100000, '{')));

    // A document of any depth converts, and a value of any depth is destroyed, without recursion.
    constexpr int kDeep = 200000;
    {
        nlohmann::json j = nlohmann::json::array();
        // Each round wraps the previous array in a new one, so kDeep one-element arrays end up
        // around an empty one. The walk below stops at that empty array with depth 200000.
        for (int i = 0; i < kDeep; ++i) j = nlohmann::json::array({std::move(j)});
        Value v = Value::fromJson(j);
        const Value* inner = &v;
        int depth = 0;
        while (inner->asArray() && !inner->asArray()->empty()) {
            inner = &inner->asArray()->front();
            ++depth;
        }
        EXPECT_EQ(depth, kDeep);
    }
    {
        Value v;
        // Each round adds a dictionary and an array, so v ends 400000 containers deep and is
        // destroyed at the closing brace.
        for (int i = 0; i < kDeep; ++i) v = Value(Dict{{"k", Value(Array{std::move(v)})}});
    }
}

TEST(Value, RefusesOrReplacesTextThatIsNotUtf8) {
    const std::string bad = "pw\xFF\xFE";
    Dict d{{"password", bad}, {"nested", Dict{{bad, 1}}}};
    EXPECT_FALSE(Value(d).toJsonText());
    // Here only a nested key is bad, so keys must be checked as well as string values.
    EXPECT_FALSE(Value(Dict{{"k", Dict{{bad, 1}}}}).toJsonText());
    EXPECT_NO_THROW(Value(d).description());
    // Each invalid byte becomes its own U+FFFD (EF BF BD), so two bad bytes give two replacements.
    EXPECT_EQ(Value(bad).description(), "pw\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(Value(Array{bad}).description(), "[\"pw\xEF\xBF\xBD\xEF\xBF\xBD\"]");
    EXPECT_FALSE(Value::parseJson("\"a\xC3\x28\""));

    // The refused texts are, in order, an overlong form, a surrogate (U+D800), a code point above
    // U+10FFFF, a sequence cut short and a stray continuation byte.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"plain", true},         {"\xC3\xA9t\xC3\xA9", true}, {"\xF0\x9F\x8F\x80", true}, {"\xC0\xAF", false},
        {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},        {"\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
}

TEST(Value, NumberConversionsAreRangeChecked) {
    const uint64_t max = UINT64_MAX;
    // Both pairs share the same 64 bits, so equality has to consider the sign and not just the bit
    // pattern.
    EXPECT_FALSE(Value(-1) == Value(max));
    EXPECT_FALSE(Value(int64_t(INT64_MIN)) == Value(uint64_t(1) << 63));
    EXPECT_TRUE(Value(5) == Value(uint64_t(5)));
    // Doubles are truncated toward zero before the range counts: -0.5 becomes 0 and fits both
    // types, -1.0 fits only the signed one. 2^63 is one past INT64_MAX, yet double(INT64_MAX)
    // rounds to exactly 2^63, so a "not greater than" check against it would wrongly accept the
    // value.
    struct Case {
        Value v;
        std::optional<int64_t> asInt;
        std::optional<uint64_t> asUInt;
    } cases[] = {
        {Value(max), std::nullopt, max},
        {Value(uint64_t(INT64_MAX)), INT64_MAX, uint64_t(INT64_MAX)},
        {Value(-1), -1, std::nullopt},
        {Value(-0.5), 0, 0},
        {Value(-1.0), -1, std::nullopt},
        {Value(9223372036854775808.0), std::nullopt, uint64_t(1) << 63},
        {Value(-9223372036854775808.0), INT64_MIN, std::nullopt},
        {Value(18446744073709551616.0), std::nullopt, std::nullopt},
        {Value(std::nan("")), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.asInt(), c.asInt) << c.v.description();
        EXPECT_EQ(c.v.asUInt(), c.asUInt) << c.v.description();
    }
    EXPECT_EQ(Value(max).intOr(7), 7);
}

TEST(Value, LargeDictionariesFindEveryKeyAfterChanges) {
    Dict d;
    for (int i = 0; i < 1000; ++i) d.set("k" + std::to_string(i), i);
    d.set("k5", -5);  // in place
    // Removing the first key shifts each later entry by one place, so a lookup that remembered old
    // positions would now return a neighbour.
    EXPECT_TRUE(d.remove("k0"));
    EXPECT_FALSE(d.remove("k0"));
    EXPECT_EQ(d.size(), 999u);
    EXPECT_EQ(d.keys().front(), "k1");
    EXPECT_EQ(d["k5"].intOr(), -5);
    for (int i = 1; i < 1000; i += 37) EXPECT_EQ(d["k" + std::to_string(i)].intOr(), i == 5 ? -5 : i);
    EXPECT_FALSE(d.containsKey("k0"));
    while (d.size() > 3) d.remove(d.keys().back());
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(d["k3"].intOr(), 3);
}
