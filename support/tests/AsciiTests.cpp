/*
 * Pins down the ASCII helpers and the header lookup with fixed expectations. The character classes
 * are compared with plain range checks over all 256 byte values, while folding, comparison and
 * trimming use chosen strings, including UTF-8 ones that must come through unchanged. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/Ascii.h"
#include "support/HttpHeaders.h"

namespace tovren {
namespace {

// Every byte, against the classes the protocols define.
TEST(Ascii, ClassesCoverExactlyTheirBytes) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        const bool digit = i >= '0' && i <= '9';
        const bool upper = i >= 'A' && i <= 'Z';
        const bool lower = i >= 'a' && i <= 'z';
        SCOPED_TRACE(i);
        EXPECT_EQ(ascii::isDigit(c), digit);
        EXPECT_EQ(ascii::isUpper(c), upper);
        EXPECT_EQ(ascii::isLower(c), lower);
        EXPECT_EQ(ascii::isAlpha(c), upper || lower);
        EXPECT_EQ(ascii::isAlphanumeric(c), digit || upper || lower);
        EXPECT_EQ(ascii::isHexDigit(c), digit || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F'));
        EXPECT_EQ(ascii::isLowerHexDigit(c), digit || (i >= 'a' && i <= 'f'));
        // Upper and lower case lie 32 apart: 'A' is 65 and 'a' is 97.
        EXPECT_EQ(ascii::toLower(c), upper ? static_cast<char>(i + 32) : c);
        EXPECT_EQ(ascii::toUpper(c), lower ? static_cast<char>(i - 32) : c);
    }
    EXPECT_EQ(ascii::hexValue('0'), 0);
    EXPECT_EQ(ascii::hexValue('9'), 9);
    EXPECT_EQ(ascii::hexValue('a'), 10);
    EXPECT_EQ(ascii::hexValue('F'), 15);
    // 'g' comes right after 'f' and '/' right before '0', so these two catch a range that is one
    // too wide.
    EXPECT_EQ(ascii::hexValue('g'), -1);
    EXPECT_EQ(ascii::hexValue('/'), -1);
}

TEST(Ascii, FoldingLeavesOtherBytesAlone) {
    // "É" in UTF-8 and the Kelvin sign keep their bytes: only A-Z fold.
    EXPECT_EQ(ascii::lowercased("Host: \xC3\x89X.Example"), "host: \xC3\x89x.example");
    EXPECT_EQ(ascii::uppercased("get \xE2\x84\xAA"), "GET \xE2\x84\xAA");
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // "@" and "`" also differ by 32, so a comparison that merely ignored that bit would call them
    // equal. The Kelvin sign matches "k" only under Unicode folding.
    for (const Case& c :
         {Case{"Content-Type", "content-type", true}, Case{"", "", true},
          Case{"expect", "EXPECT", true}, Case{"expect", "expects", false},
          Case{"k", "\xE2\x84\xAA", false}, Case{"a-b", "a_b", false}, Case{"@", "`", false}}) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(ascii::equalsIgnoringCase(c.a, c.b), c.equal);
    }
    EXPECT_TRUE(ascii::isAscii(""));
    // The explicit length keeps the zero byte in the string; without it the text would end after
    // 0x7F.
    EXPECT_TRUE(ascii::isAscii(std::string("a\x7F\0", 3)));
    EXPECT_FALSE(ascii::isAscii("caf\xC3\xA9"));
}

TEST(Ascii, TrimsTheirSetAtBothEndsOnly) {
    struct Case {
        std::string_view text, spacesAndTabs, whitespace;
    };
    // Trimming stops at the first byte outside the set: in "\t a \r\n" the space before "\r"
    // survives trimSpacesAndTabs. The no-break space literals are split because "a" would
    // otherwise be read as another hex digit of the escape.
    const Case cases[] = {
        {"", "", ""},
        {" \t ", "", ""},
        {"\r\n", "\r\n", ""},
        {" a b\t", "a b", "a b"},
        {"\t a \r\n", "a \r\n", "a"},
        {"\r\n a\t", "\r\n a", "a"},
        {"a", "a", "a"},
        // Other white space (vertical tab, form feed, no-break space) stays.
        {"\va\f", "\va\f", "\va\f"},
        {"\xc2\xa0" "a", "\xc2\xa0" "a", "\xc2\xa0" "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii::trimSpacesAndTabs(c.text), c.spacesAndTabs) << '"' << c.text << '"';
        EXPECT_EQ(ascii::trimWhitespace(c.text), c.whitespace) << '"' << c.text << '"';
    }
}

TEST(HttpHeaders, LooksUpTheStoredLowerCaseName) {
    // The lookup does not fold the name it is given, so "Host" finds nothing. A header stored with
    // an empty value gives "", not nullopt.
    const std::map<std::string, std::string> headers = {{"host", "127.0.0.1:1"}, {"x-empty", ""}};
    EXPECT_EQ(headerValue(headers, "host"), "127.0.0.1:1");
    EXPECT_EQ(headerValue(headers, "x-empty"), "");
    EXPECT_EQ(headerValue(headers, "origin"), std::nullopt);
    EXPECT_EQ(headerValue(headers, "Host"), std::nullopt);
}

}  // namespace
}  // namespace tovren
