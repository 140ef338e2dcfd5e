#include "support/Text.h"

#include <gtest/gtest.h>

namespace tovren::text {
namespace {

TEST(CharacterCount, CountsGraphemeClusters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},  // CR LF is one
        {"\n\r", 2},
        {"\xC3\xA9", 1},                          // precomposed e acute
        {"e\xCC\x81", 1},                         // e + combining acute
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up, skin tone
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
         "\xE2\x80\x8D\xF0\x9F\x91\xA6",
         1},                                                                      // ZWJ family
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},  // two flags
        {"\xF0\x9F\x87\xAB", 1},          // lone regional indicator
        {"\xE1\x84\x80\xE1\x85\xA1", 1},  // Hangul jamo L + V
        {"\xE6\x97\xA5\xE6\x9C\xAC", 2},
        // Each byte of ill-formed input is a character of its own.
        {"\xFF", 1},
        {"a\xFF"
         "b",
         3},
        {"\xE2\x80", 2},  // truncated sequence
        {"\xC3\xA9\xFF\xC3\xA9", 3},
        {"e\xFF\xCC\x81", 3},  // the bad byte splits the cluster
    };
    for (const auto& c : cases) {
        EXPECT_EQ(characterCount(c.text), c.count) << c.text;
    }
}

TEST(Trim, ThreeSets) {
    struct Case {
        std::string text;
        std::string spacesAndTabs;
        std::string lineBreaks;
        std::string both;
    };
    const std::string nbsp = "\xC2\xA0";
    const std::string ideographic = "\xE3\x80\x80";
    const std::string lineSeparator = "\xE2\x80\xA8";
    const std::string paragraphSeparator = "\xE2\x80\xA9";
    const std::string nel = "\xC2\x85";
    const std::string zeroWidth = "\xE2\x80\x8B";  // a format character, not a space
    const Case cases[] = {
        {"", "", "", ""},
        {"plain", "plain", "plain", "plain"},
        {" \ta b\t ", "a b", " \ta b\t ", "a b"},
        {nbsp + "x" + ideographic, "x", nbsp + "x" + ideographic, "x"},
        {"\r\nx\n", "\r\nx\n", "x", "x"},
        {lineSeparator + "x" + paragraphSeparator, lineSeparator + "x" + paragraphSeparator, "x",
         "x"},
        {nel + "\x0B\x0Cx", nel + "\x0B\x0Cx", "x", "x"},
        {" \n" + nbsp + "x\n ", "\n" + nbsp + "x\n", " \n" + nbsp + "x\n ", "x"},
        {" \t\n\r ", "\n\r", " \t\n\r ", ""},
        {zeroWidth + "x", zeroWidth + "x", zeroWidth + "x", zeroWidth + "x"},
        // Trimming stops at ill-formed bytes, including a stray continuation.
        {" \xFF ", "\xFF", " \xFF ", "\xFF"},
        {" \xA0 ", "\xA0", " \xA0 ", "\xA0"},
        // U+2000 (a space) followed by a stray byte: only the front goes.
        {" \xE2\x80\x80\xA0", "\xA0", " \xE2\x80\x80\xA0", "\xA0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimSpacesAndTabs(c.text), c.spacesAndTabs) << c.text;
        EXPECT_EQ(trimLineBreaks(c.text), c.lineBreaks) << c.text;
        EXPECT_EQ(trimWhitespaceAndLineBreaks(c.text), c.both) << c.text;
    }
}

TEST(CanonicalEquivalence, ComparesNfcForms) {
    const std::string precomposed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    EXPECT_TRUE(canonicallyEqual(precomposed, decomposed));
    EXPECT_TRUE(canonicallyEqual("\xC3\x85", "\xE2\x84\xAB"));  // A ring vs Angstrom sign
    EXPECT_FALSE(canonicallyEqual(precomposed, "cafe"));
    EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));  // compatibility only
    EXPECT_TRUE(canonicallyEqual("\xFF", "\xFF"));
    EXPECT_FALSE(canonicallyEqual("\xFF", "\xFE"));

    EXPECT_EQ(nfc(decomposed), std::optional<std::string>(precomposed));
    EXPECT_EQ(nfc("plain"), std::optional<std::string>("plain"));
    EXPECT_EQ(nfc("a\xFF"), std::nullopt);
}

TEST(Utf8Validity, RefusesIllFormedSequences) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"abc", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xEF\xBF\xBE", true},      // a noncharacter is still well formed
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {std::string("a\0b", 3), true},
        {"\xFF", false},
        {"\x80", false},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"\xC3\xA9\xC3", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(isValidUtf8(text), valid) << text;
    }
}

}  // namespace
}  // namespace tovren::text
