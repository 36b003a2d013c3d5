#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Value.h"

using namespace korvel;

TEST(Value, DictKeepsInsertionOrderAndReplacesInPlace) {
    Dict d{{"b", 1}, {"a", "x"}};
    d.set("c", 2.5);
    d.set("b", 7);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(d["b"].intOr(), 7);
    EXPECT_TRUE(d["missing"].isNull());
    EXPECT_EQ(d.toJson().dump(), R"({"a":"x","b":7,"c":2.5})");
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
    EXPECT_EQ(v.toJson(), j);
    EXPECT_TRUE(v.asDict()->find("n")->isNull());
    EXPECT_EQ(*(*v.asDict())["u"].asUInt(), 18446744073709551615ull);
}
