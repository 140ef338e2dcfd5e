#include "support/Json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(JsonParse, AcceptsAndRefusesWholeTexts) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"{}", true},
        {" [1, 2.5, true, null, \"x\"] \n", true},
        {"\"a\\/b\"", true},
        {"\"\xC3\xA9\"", true},
        {"\"\\ud83d\\ude00\"", true},  // escaped surrogate pair
        {"", false},
        {"   ", false},
        {"1 2", false},                 // a second value
        {"{} x", false},                // trailing garbage
        {"{}}", false},
        {"/* c */ 1", false},           // comments
        {"1 // c", false},
        {"{\"a\":1,}", false},          // trailing comma
        {"{'a':1}", false},
        {"\"\xFF\"", false},            // invalid UTF-8 in a string
        {"\"\xC0\xAF\"", false},        // overlong form
        {"\"\xED\xA0\x80\"", false},    // encoded surrogate
        {"\"\\ud800\"", false},         // lone surrogate escape
        {"NaN", false},
        {"1e400", false},               // overflows a double
        {"01", false},
        {"\"a\nb\"", false},            // raw control character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::parse(c.text).has_value(), c.accepted) << c.text;
    }
}

TEST(JsonParse, LimitsNestingDepth) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(json::parse(nested(512)).has_value());
    EXPECT_FALSE(json::parse(nested(513)).has_value());
    EXPECT_FALSE(json::parse(nested(200000)).has_value());
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(json::parse("[\"" + std::string(1000, '[') + "\\\"{\"]").has_value());
}

TEST(JsonParse, LaterDuplicateKeyWins) {
    auto value = json::parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Json({{"a", 2}}));
}

TEST(JsonParse, ParseObjectRefusesOtherValues) {
    EXPECT_TRUE(json::parseObject(R"({"a":[]})"));
    EXPECT_FALSE(json::parseObject("[]"));
    EXPECT_FALSE(json::parseObject("\"{}\""));
    EXPECT_FALSE(json::parseObject("null"));
    EXPECT_FALSE(json::parseObject("{"));
}

TEST(JsonWrite, CompactSortsKeysAndEscapesSolidus) {
    Json value = {{"z", "a/b"}, {"a", {1, true, nullptr, 1.5}}, {"m/n", Json::object()}};
    EXPECT_EQ(json::compact(value), std::optional<std::string>(
                                        R"({"a":[1,true,null,1.5],"m\/n":{},"z":"a\/b"})"));
    // The escaped form reads back as the same value.
    auto back = json::parse(*json::compact(value));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
}

TEST(JsonWrite, CompactEscapesControlAndKeepsUtf8) {
    Json value = "tab\t\"q\" \xC3\xA9 \x01";
    EXPECT_EQ(json::compact(value),
              std::optional<std::string>("\"tab\\t\\\"q\\\" \xC3\xA9 \\u0001\""));
}

TEST(JsonWrite, PrettyIndentsTwoSpacesSorted) {
    Json value = {{"b", "/"}, {"a", {1, 2}}};
    EXPECT_EQ(json::pretty(value), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"\\/\"\n}");
}

TEST(JsonWrite, RefusesValuesWithoutJsonText) {
    const Json values[] = {
        Json("bad \xFF byte"),
        Json({{"k", Json::array({"\xC3"})}}),
        Json(std::nan("")),
        Json({{"k", std::numeric_limits<double>::infinity()}}),
    };
    for (const auto& value : values) {
        EXPECT_FALSE(json::compact(value).has_value());
        EXPECT_THROW(json::pretty(value), json::JsonWriteError);
    }
}

TEST(JsonRead, StrictReadersKeepKindsApart) {
    using I = std::optional<std::int64_t>;
    using D = std::optional<double>;
    using B = std::optional<bool>;
    struct Case {
        const char* text;
        B asBool;
        D asNumber;
        I asInt64;
        I asIntegral;
    };
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {"true", true, {}, {}, {}},
        {"false", false, {}, {}, {}},
        {"1", {}, 1.0, 1, 1},
        {"0", {}, 0.0, 0, 0},
        {"-5", {}, -5.0, -5, -5},
        {"1.0", {}, 1.0, {}, 1},
        {"-0.0", {}, -0.0, {}, 0},
        {"1e3", {}, 1000.0, {}, 1000},
        {"1.5", {}, 1.5, {}, {}},
        {"9223372036854775807", {}, 9223372036854775807.0, int64Max, int64Max},
        {"-9223372036854775808", {}, -9223372036854775808.0, int64Min, int64Min},
        {"9223372036854775808", {}, 9223372036854775808.0, {}, {}},    // fits uint64 only
        {"18446744073709551615", {}, 18446744073709551615.0, {}, {}},
        {"9.3e18", {}, 9.3e18, {}, {}},
        {"-9.3e18", {}, -9.3e18, {}, {}},
        {"1e300", {}, 1e300, {}, {}},
        {"\"1\"", {}, {}, {}, {}},
        {"null", {}, {}, {}, {}},
        {"[1]", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(json::asBool(*value), c.asBool) << c.text;
        EXPECT_EQ(json::asNumber(*value), c.asNumber) << c.text;
        EXPECT_EQ(json::asInt64(*value), c.asInt64) << c.text;
        EXPECT_EQ(json::asIntegral(*value), c.asIntegral) << c.text;
    }
}

TEST(JsonRead, StringsAndMembers) {
    auto value = json::parse(R"({"s":"text","n":1,"o":{"s":"inner"}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(json::asString(*json::member(*value, "s")), std::optional<std::string>("text"));
    EXPECT_FALSE(json::asString(*json::member(*value, "n")));
    EXPECT_EQ(json::member(*value, "missing"), nullptr);
    EXPECT_EQ(json::member(*json::member(*value, "s"), "s"), nullptr);  // not an object
    EXPECT_EQ(json::member(Json::array({1}), "0"), nullptr);
    const Json* inner = json::member(*json::member(*value, "o"), "s");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(*inner, "inner");
}

}  // namespace
}  // namespace tovren
