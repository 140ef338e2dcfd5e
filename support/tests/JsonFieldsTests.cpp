/*
 * Tests two ways of reading fields from a JSON document. The required and optional readers throw
 * JsonFieldError when a value has the wrong kind, and errorOf turns that exception into text so
 * that the exact message can be compared. The lenient lookups never throw here: they take the
 * pointer from json::member, which may be null, and answer false, null or an empty value for what
 * does not fit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/Json.h"
#include "support/JsonFields.h"

namespace tovren {
namespace {

// The text must be valid JSON, because the result is dereferenced without a check. The Json is
// returned by value and so outlives the parse result.
Json parsed(const char* text) { return *json::parse(text); }

// The message names the key, so that a refused document says where.
std::string errorOf(const std::function<void()>& read) {
    // Only JsonFieldError is turned into text; another exception type escapes and fails the test.
    // The fallback text equals none of the expected messages, so a read that wrongly succeeds is
    // reported as a mismatch.
    try {
        read();
    } catch (const JsonFieldError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(JsonFields, RequiredAndOptionalKeys) {
    const Json record =
        parsed(R"({"s":"x","i":3,"f":3.0,"h":1.5,"b":true,"n":null,"l":["a","b"],"m":{"k":"v"}})");
    EXPECT_EQ(json::requiredString(record, "s"), "x");
    EXPECT_EQ(json::requiredInteger(record, "i"), 3);
    // The number 3.0 counts as an integer because it has no fractional part; 1.5 under "h" is
    // refused further down.
    EXPECT_EQ(json::requiredInteger(record, "f"), 3);
    EXPECT_EQ(json::requiredNumber(record, "h"), 1.5);
    EXPECT_TRUE(json::requiredBoolean(record, "b"));
    EXPECT_EQ(json::requiredStrings(record, "l"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(json::optionalStringMap(record, "m"),
              (std::map<std::string, std::string>{{"k", "v"}}));

    // Missing and null are both absent for an optional key.
    EXPECT_EQ(json::optionalString(record, "n"), std::nullopt);
    EXPECT_EQ(json::optionalString(record, "gone"), std::nullopt);
    EXPECT_EQ(json::optionalInteger(record, "n"), std::nullopt);
    EXPECT_EQ(json::optionalBoolean(record, "gone"), std::nullopt);
    EXPECT_EQ(json::optionalNumber(record, "gone"), std::nullopt);
    EXPECT_EQ(json::optionalStrings(record, "n"), std::nullopt);
    // The generic lookup hides null as well, so callers that get a pointer need not test for a
    // JSON null.
    EXPECT_EQ(json::optional(record, "n"), nullptr);
    EXPECT_EQ(json::optionalInteger(record, "i"), 3);

    struct Case {
        std::function<void()> read;
        const char* message;
    };
    // For a required key null counts as missing, not as a wrong kind. Errors inside a container
    // name the container's key and no position: the 1 in ["a",1] is reported as "l" is not a
    // string. Looking up a key in something that is not an object, such as [1], also reports it as
    // missing.
    const Case cases[] = {
        {[&] { json::requiredString(record, "n"); }, R"("n" is missing)"},
        {[&] { json::requiredString(record, "gone"); }, R"("gone" is missing)"},
        {[&] { json::requiredString(record, "i"); }, R"("i" is not a string)"},
        {[&] { json::optionalString(record, "b"); }, R"("b" is not a string)"},
        {[&] { json::requiredInteger(record, "h"); }, R"("h" is not a 64-bit integer)"},
        {[&] { json::requiredInteger(record, "b"); }, R"("b" is not a 64-bit integer)"},
        {[&] { json::requiredNumber(record, "b"); }, R"("b" is not a number)"},
        {[&] { json::requiredBoolean(record, "i"); }, R"("i" is not a boolean)"},
        {[&] { json::requiredStrings(record, "s"); }, R"("s" is not an array)"},
        {[&] { json::requiredStrings(parsed(R"({"l":["a",1]})"), "l"); }, R"("l" is not a string)"},
        {[&] { json::optionalStringMap(record, "l"); }, R"("l" is not an object)"},
        {[&] { json::optionalStringMap(parsed(R"({"m":{"k":2}})"), "m"); },
         R"("m" is not a string)"},
        {[&] { json::required(parsed("[1]"), "s"); }, R"("s" is missing)"},
        {[&] { json::object(parsed("[]"), "root"); }, R"("root" is not an object)"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.read), c.message);
}

TEST(JsonFields, LenientLookups) {
    const Json record = parsed(R"({"t":true,"f":false,"one":1,"s":"claude","o":{},"a":[]})");
    EXPECT_TRUE(json::isTrue(json::member(record, "t")));
    EXPECT_FALSE(json::isTrue(json::member(record, "f")));
    EXPECT_FALSE(json::isTrue(json::member(record, "one")));  // a number is not a boolean
    EXPECT_FALSE(json::isTrue(nullptr));
    EXPECT_TRUE(json::isObject(json::member(record, "o")));
    EXPECT_FALSE(json::isObject(json::member(record, "a")));
    EXPECT_TRUE(json::isArray(json::member(record, "a")));
    EXPECT_FALSE(json::isArray(nullptr));
    EXPECT_TRUE(json::isNumber(json::member(record, "one")));
    EXPECT_FALSE(json::isNumber(json::member(record, "t")));
    // This has to stop the test on failure, since the next line dereferences the pointer.
    ASSERT_NE(json::stringOf(json::member(record, "s")), nullptr);
    EXPECT_EQ(*json::stringOf(json::member(record, "s")), "claude");
    EXPECT_EQ(json::stringOf(json::member(record, "one")), nullptr);
    EXPECT_TRUE(json::isString(json::member(record, "s"), "claude"));
    EXPECT_FALSE(json::isString(json::member(record, "s"), "codex"));
    // An absent value does not equal the empty string.
    EXPECT_FALSE(json::isString(nullptr, ""));

    EXPECT_TRUE(json::isArrayOfObjects(parsed(R"([{},{"a":1}])")));
    // An empty array passes because no element breaks the rule, but an empty object is refused.
    EXPECT_TRUE(json::isArrayOfObjects(parsed("[]")));
    EXPECT_FALSE(json::isArrayOfObjects(parsed(R"([{},1])")));
    EXPECT_FALSE(json::isArrayOfObjects(parsed("{}")));
    EXPECT_TRUE(json::isArrayOfStrings(parsed(R"(["a",""])")));
    EXPECT_FALSE(json::isArrayOfStrings(parsed(R"(["a",null])")));
}

TEST(JsonFields, TruncatedIntegerKeepsTo64Bits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // The cut goes toward zero: -12.9 gives -12, where a floor would give -13. 9223372036854775808
    // is one above the 64-bit maximum and 9.3e18 lies beyond it too; both give an empty value
    // instead of a wrapped or clamped one.
    for (const Case& c : {Case{"12", 12}, Case{"-7", -7}, Case{"12.9", 12}, Case{"-12.9", -12},
                          Case{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                          Case{"9223372036854775808", std::nullopt}, Case{"9.3e18", std::nullopt},
                          Case{"-9.3e18", std::nullopt}, Case{"true", std::nullopt},
                          Case{"\"1\"", std::nullopt}, Case{"null", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        const Json value = parsed(c.text);
        EXPECT_EQ(json::truncatedInteger(&value), c.expected);
    }
    EXPECT_EQ(json::truncatedInteger(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tovren
