/*
 * Checks the validation of JSON commands that a page sends over a bridge. A command is judged
 * against a table of operations and their keys, and comes back as the operation's name with the
 * message. Single fields are then read through integer and string, which apply their own limits.
 * Each refusal is a PageBridgeInvalid exception, whose text is just "invalid".
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/PageBridgeValidation.h"

namespace tovren {
namespace {

// Maps each operation to its full set of keys. The set is exact: getState with an extra key fails,
// and so does show without at.
const PageBridgeValidation::Allowed kAllowed = {
    {"getState", {"v", "op"}},
    {"show", {"v", "op", "title", "at"}},
};

// Turns a refusal into false. Any other exception, such as a parse error from a mistyped case,
// escapes and fails the test instead of passing as a refusal.
bool valid(const std::string& text) {
    try {
        PageBridgeValidation::command(Json::parse(text), kAllowed);
        return true;
    } catch (const PageBridgeInvalid&) {
        return false;
    }
}

TEST(PageBridgeValidation, Commands) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"v":1,"op":"getState"})", true},
        {R"({"v":1.0,"op":"getState"})", true},
        {R"({"v":1,"op":"show","title":"Plan","at":5})", true},
        {R"([1,2])", false},
        {R"("text")", false},
        {R"(7)", false},
        {R"({"v":"1","op":"getState"})", false},
        {R"({"v":true,"op":"getState"})", false},
        {R"({"v":2,"op":"getState"})", false},
        {R"({"v":1.5,"op":"getState"})", false},
        {R"({"op":"getState"})", false},
        {R"({"v":1,"op":"unknown"})", false},
        {R"({"v":1,"op":3})", false},
        {R"({"v":1,"op":"getState","extra":1})", false},
        {R"({"v":1,"op":"show","title":"Plan"})", false},  // a missing key fails
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(valid(text), expected) << text;

    const auto [op, message] =
        PageBridgeValidation::command(Json::parse(R"({"v":1,"op":"getState"})"), kAllowed);
    EXPECT_EQ(op, "getState");
    EXPECT_EQ(message, Json::parse(R"({"v":1,"op":"getState"})"));
}

TEST(PageBridgeValidation, TextLimitCountsCharactersWhereverTheTextStands) {
    const auto show = [](const std::string& title, const std::string& op = "show") {
        Json message = {{"v", 1}, {"op", op}, {"title", title}, {"at", 1}};
        return message;
    };
    EXPECT_NO_THROW(PageBridgeValidation::command(show(std::string(100, 'x')), kAllowed));
    EXPECT_THROW(PageBridgeValidation::command(show(std::string(101, 'x')), kAllowed),
                 PageBridgeInvalid);
    // Each round adds two code points of four bytes that form one visible character. The text ends
    // up with 800 bytes and 200 code points but 100 characters, so it passes, and a single x more
    // makes 101.
    std::string emoji;
    for (int i = 0; i < 100; ++i)
        emoji += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, skin tone: one character
    EXPECT_NO_THROW(PageBridgeValidation::command(show(emoji), kAllowed));
    EXPECT_THROW(PageBridgeValidation::command(show(emoji + "x"), kAllowed), PageBridgeInvalid);
}

TEST(PageBridgeValidation, IntegersAndStrings) {
    // The large numbers surround the top of int64: big is INT64_MAX, bound is one more and is
    // still accepted but comes back as INT64_MAX, and over is two more and is refused.
    const Json message = Json::parse(
        R"({"zero":0,"one":1.0,"neg":-1,"half":1.5,"bool":true,"text":"1","big":9223372036854775807,)"
        R"("bound":9223372036854775808,"over":9223372036854775809,"huge":1e300,"empty":"","ok":"fine"})");
    EXPECT_EQ(PageBridgeValidation::integer(message, "zero"), 0);
    EXPECT_EQ(PageBridgeValidation::integer(message, "one"), 1);
    EXPECT_EQ(PageBridgeValidation::integer(message, "big"), INT64_MAX);
    EXPECT_EQ(PageBridgeValidation::integer(message, "bound"), INT64_MAX);
    for (const char* key : {"neg", "half", "bool", "text", "over", "huge", "missing"}) {
        EXPECT_THROW(PageBridgeValidation::integer(message, key), PageBridgeInvalid) << key;
    }
    EXPECT_EQ(PageBridgeValidation::string(message, "ok"), "fine");
    // An empty string is refused just like a missing key or a number.
    for (const char* key : {"empty", "zero", "missing"}) {
        EXPECT_THROW(PageBridgeValidation::string(message, key), PageBridgeInvalid) << key;
    }
    EXPECT_THROW(PageBridgeValidation::string(Json{{"t", std::string(101, 'y')}}, "t"),
                 PageBridgeInvalid);
    EXPECT_EQ(std::string(PageBridgeInvalid().what()), "invalid");
}

}  // namespace
}  // namespace tovren
