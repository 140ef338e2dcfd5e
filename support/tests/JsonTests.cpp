/*
 * Tests the JSON reader, the writers and the typed accessors together. The reader is strict: it
 * takes one whole text, valid UTF-8 and at most 512 levels of nesting. The writers keep to the
 * same limits, compact answering with an empty value and pretty, prettyInto and prettyAppend by
 * throwing JsonWriteError. Written text is checked in three ways: against literals, by parsing it
 * back, and against nlohmann's own output with the solidus escaped. The last makes nlohmann the
 * reference for number and string formatting, so the writers must agree with it byte for byte.
 */
#include "support/Json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(JsonParse, AcceptsAndRefusesWholeTexts) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The rows without a remark follow the JSON grammar as well: a text of blanks holds no value,
    // strings need double quotes, and a number may not start with a superfluous zero.
    const Case cases[] = {
        {"{}", true},
        {" [1, 2.5, true, null, \"x\"] \n", true},
        {"\"a\\/b\"", true},
        {"\"\xC3\xA9\"", true},
        {"\"\\ud83d\\ude00\"", true},  // escaped surrogate pair
        {"", false},
        {"   ", false},
        {"1 2", false},   // a second value
        {"{} x", false},  // trailing garbage
        {"{}}", false},
        {"/* c */ 1", false},  // comments
        {"1 // c", false},
        {"{\"a\":1,}", false},  // trailing comma
        {"{'a':1}", false},
        {"\"\xFF\"", false},          // invalid UTF-8 in a string
        {"\"\xC0\xAF\"", false},      // overlong form
        {"\"\xED\xA0\x80\"", false},  // encoded surrogate
        {"\"\\ud800\"", false},       // lone surrogate escape
        {"NaN", false},
        {"1e400", false},  // overflows a double
        {"01", false},
        {"\"a\nb\"", false},  // raw control character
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
    // Far beyond the limit the answer must still be a plain refusal; a reader that recursed once
    // per bracket without a limit could run out of stack here.
    EXPECT_FALSE(json::parse(nested(200000)).has_value());
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(json::parse("[\"" + std::string(1000, '[') + "\\\"{\"]").has_value());
}

// The writers refuse what the reader would refuse, so a stored document can
// always be read back; at the limit, what is written reads back equal.
TEST(JsonWrite, NestingBeyondWhatTheReaderAcceptsIsNotWritten) {
    auto deep = [](std::size_t levels) {
        // Objects and arrays alternate around the number, so both kinds count toward the depth.
        // deep(3) runs i = 0, 1, 2 and gives {"k":[{"k":1}]}, three levels around a value that
        // adds none itself.
        Json value = 1;
        for (std::size_t i = 0; i < levels; ++i)
            value = (i % 2) ? Json::array({value}) : Json{{"k", value}};
        return value;
    };
    // The limit itself and the level below it must pass. Since i starts at 0, 511 ends with an
    // object outermost and 512 with an array, so both kinds are tried there.
    for (std::size_t levels : {std::size_t{511}, std::size_t{512}}) {
        const Json value = deep(levels);
        EXPECT_EQ(json::nestingDepth(value), levels);
        const auto compact = json::compact(value);
        ASSERT_TRUE(compact.has_value()) << levels;
        EXPECT_EQ(json::parse(*compact), value) << levels;
        EXPECT_EQ(json::parse(json::pretty(value)), value) << levels;
    }
    const Json tooDeep = deep(513);
    EXPECT_EQ(json::nestingDepth(tooDeep), 513u);
    EXPECT_FALSE(json::compact(tooDeep).has_value());
    EXPECT_THROW(json::pretty(tooDeep), json::JsonWriteError);
    std::string out = "kept?";
    EXPECT_THROW(json::prettyInto(tooDeep, out), json::JsonWriteError);
    // The depth is counted per branch, not summed over siblings.
    EXPECT_TRUE(json::compact(Json::array({deep(511), deep(511)})).has_value());
    EXPECT_EQ(json::nestingDepth(Json("text")), 0u);
}

TEST(JsonParse, LaterDuplicateKeyWins) {
    auto value = json::parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Json({{"a", 2}}));
}

TEST(JsonParse, ParseObjectRefusesOtherValues) {
    EXPECT_TRUE(json::parseObject(R"({"a":[]})"));
    EXPECT_FALSE(json::parseObject("[]"));
    // A string that contains the text of an object is still a string; it is not parsed a second
    // time.
    EXPECT_FALSE(json::parseObject("\"{}\""));
    EXPECT_FALSE(json::parseObject("null"));
    EXPECT_FALSE(json::parseObject("{"));
}

TEST(JsonWrite, CompactSortsKeysAndEscapesSolidus) {
    // The members are given out of order to show the sorting, and the solidus stands in a key as
    // well as in a value because both are escaped.
    Json value = {{"z", "a/b"}, {"a", {1, true, nullptr, 1.5}}, {"m/n", Json::object()}};
    EXPECT_EQ(json::compact(value),
              std::optional<std::string>(R"({"a":[1,true,null,1.5],"m\/n":{},"z":"a\/b"})"));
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

TEST(JsonWrite, PrettyIntoReplacesWhatTheStringHeld) {
    const Json value = {{"b", "/"}, {"a", {1, 2}}};
    // The string starts empty, shorter than the result and far longer than it. In the last case a
    // leftover tail would show up in the comparison.
    for (std::string out : {std::string(), std::string("x"), std::string(10000, 'x')}) {
        json::prettyInto(value, out);
        EXPECT_EQ(out, json::pretty(value));
    }
    std::string out = "old";
    EXPECT_THROW(json::prettyInto(Json::array({"fine", "\xFF"}), out), json::JsonWriteError);
}

// A value appended at its nesting level reads exactly as it does inside the
// pretty text of the whole; the nesting limit counts the enclosing levels.
TEST(JsonWrite, PrettyAppendWritesAValueAsItStandsInsideItsParents) {
    const Json values[] = {Json::object(), Json::array(), Json("a/b"), Json(-0.0),
                           Json{{"z", {1, {{"y", "\xC3\xA9"}}}}, {"a", Json::object()}}};
    for (const Json& value : values) {
        std::string out = "prefix";
        // Level 2 matches the place inside the object and the array built below. The first line of
        // the value gets no indentation, since the caller has already written it; later lines are
        // indented from four spaces on. That is why the expected text adds the line break and four
        // spaces itself, and substr(6) skips the six letters of "prefix".
        json::prettyAppend(value, 2, out);
        const std::string whole = json::pretty(Json{{"k", Json::array({value})}});
        EXPECT_EQ("{\n  \"k\": [\n    " + out.substr(6) + "\n  ]\n}", whole) << whole;
        EXPECT_EQ(out.substr(0, 6), "prefix");
    }
    Json deep = 1;
    // The value has 510 levels of its own. Appended at level 2 it reaches 512, the limit; at level
    // 3 it would reach 513 and is refused.
    for (int i = 0; i < 510; ++i) deep = Json::array({deep});
    std::string out = "kept";
    EXPECT_NO_THROW(json::prettyAppend(deep, 2, out));
    out = "kept";
    EXPECT_THROW(json::prettyAppend(deep, 3, out), json::JsonWriteError);
    // A refusal for depth leaves the string as it was, so the caller's earlier text survives.
    EXPECT_EQ(out, "kept");
}

TEST(JsonWrite, RefusesValuesWithoutJsonText) {
    // JSON has no text for NaN or infinity. nlohmann's dump writes null for them, which would read
    // back as a different value, so these rows expect a refusal and cannot be compared with the
    // reference text.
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

// nlohmann's own text with "/" written "\/": what both writers must produce.
std::string referenceText(const Json& value, int indent) {
    // An indent of -1 gives the compact form. The third argument keeps UTF-8 as it is instead of
    // escaping it to ASCII, and the strict handler throws on ill-formed bytes.
    std::string text = value.dump(indent, ' ', false, Json::error_handler_t::strict);
    std::string escaped;
    for (char c : text) {
        // In JSON text a solidus can occur only inside a string or key, so replacing it everywhere
        // in the finished text is correct.
        if (c == '/') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

TEST(JsonWrite, MatchesNlohmannTextWithSolidusEscaped) {
    std::string controls;
    // The loop starts at 0, so the string holds a NUL byte. It must travel as std::string, because
    // a C string would end there.
    for (char c = 0; c < 0x20; ++c) {
        controls += c;
    }
    // The numbers cover the integer limits, negative zero, the smallest and largest doubles and
    // the change to exponent notation. Binary values have no JSON kind of their own; nlohmann
    // writes them as an object with bytes and subtype, and the writers have to do the same.
    const Json values[] = {
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::uint64_t>::max(),
        0.0,
        -0.0,
        1.0,
        -1.5,
        0.1,
        1e15,
        1e16,
        1e300,
        1e-7,
        -2.5e-5,
        123456789012345680000.0,
        5e-324,
        std::numeric_limits<double>::max(),
        1700000000000.25,
        true,
        false,
        nullptr,
        "",
        "plain",
        controls,
        "\x7F \"q\" \\ / // </script>",
        // UTF-8 at the edges of each sequence length and around the surrogates.
        "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF",
        "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
        // Escapes and multi-byte characters on and across eight-byte steps.
        "01234567/abcdefg\"hijklmno\\pqrstu\xC3\xA9vwxyzABCDEFG\xE2\x82\xACHIJ\nKLMNOPQ\x1F",
        Json::array(),
        Json::object(),
        Json::array({Json::array(), Json::object(), Json::array({1})}),
        {{"z/y", {{"b", Json::array({1, "a/b", 2.5})}, {"a", Json::object()}}}, {"\t", nullptr}},
        Json::binary({1, 2, 255}),
        Json::binary({}, 7),
        Json::array({Json::binary({3})}),
    };
    for (const Json& value : values) {
        // The failure label is pure ASCII and uses the replacing handler, so producing it neither
        // throws nor puts raw control bytes into the test output.
        const std::string shown = value.dump(-1, ' ', true, Json::error_handler_t::replace);
        EXPECT_EQ(json::compact(value), std::optional<std::string>(referenceText(value, -1)))
            << shown;
        EXPECT_EQ(json::pretty(value), referenceText(value, 2)) << shown;
    }
    Json deep = 1;
    // Forty levels make the indentation of pretty reach 80 spaces, and each level has a sibling
    // after its nested value, so the writer must return to the right indentation on the way out.
    for (int level = 0; level < 40; ++level) {
        deep = level % 2 ? Json::array({deep, level}) : Json{{"k", deep}, {"n", level}};
    }
    EXPECT_EQ(json::compact(deep), std::optional<std::string>(referenceText(deep, -1)));
    EXPECT_EQ(json::pretty(deep), referenceText(deep, 2));
}

TEST(JsonWrite, RefusesIllFormedUtf8InStringsAndKeys) {
    // The last two rows put the bad byte in the remainder after whole eight-byte steps: 20 good
    // bytes and \xFF make 21, which is two steps and five bytes.
    const char* const texts[] = {
        "\x80",  // stray continuation byte
        "a\xBF",
        "\xC0\x80",  // overlong forms
        "\xC1\xBF",
        "\xE0\x9F\xBF",
        "\xF0\x8F\xBF\xBF",
        "\xED\xA0\x80",  // encoded surrogates
        "\xED\xBF\xBF",
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",
        "\xFE",
        "\xFF",
        "\xC3(",  // lead byte without its continuation
        "\xE2\x82(",
        "\xC3",  // text ends inside a sequence
        "ok \xE2\x82",
        "\xF0\x9F\x98",
        "0123456789abcdefghij\xFF",  // past the eight-byte steps
        "0123456789abcdefghi\xC3",
    };
    for (const char* text : texts) {
        // The reference writer refuses them too.
        EXPECT_THROW(Json(text).dump(-1, ' ', false, Json::error_handler_t::strict),
                     Json::exception)
            << text;
        // The text is tried alone, as an array element after a good one, and as a key, since a key
        // must be checked like a value.
        for (const Json& value : {Json(text), Json::array({"fine", text}), Json{{text, 1}}}) {
            EXPECT_FALSE(json::compact(value).has_value()) << text;
            EXPECT_THROW(json::pretty(value), json::JsonWriteError) << text;
        }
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
    // asInt64 goes by how the number is written and refuses 1.0 and 1e3, while asIntegral takes
    // them because their value is whole. Both give an empty value beyond 64 bits signed. asNumber
    // may round: 9223372036854775807 becomes the same double as 9223372036854775808. The integer
    // readers must still return it exactly, so they cannot go through a double.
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
        {"9223372036854775808", {}, 9223372036854775808.0, {}, {}},  // fits uint64 only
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
        // A failed parse has to end the test here, because the accessors below dereference the
        // value.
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
    // member returns null for an absent key, so its result is dereferenced directly only for keys
    // known to be in the text above.
    EXPECT_EQ(json::asString(*json::member(*value, "s")), std::optional<std::string>("text"));
    EXPECT_FALSE(json::asString(*json::member(*value, "n")));
    EXPECT_EQ(json::member(*value, "missing"), nullptr);
    EXPECT_EQ(json::member(*json::member(*value, "s"), "s"), nullptr);  // not an object
    // An array is not searched by position: the key "0" finds nothing even though element 0
    // exists.
    EXPECT_EQ(json::member(Json::array({1}), "0"), nullptr);
    const Json* inner = json::member(*json::member(*value, "o"), "s");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(*inner, "inner");
}

}  // namespace
}  // namespace tovren
