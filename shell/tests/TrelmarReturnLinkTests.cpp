/*
 * Checks that a return link is accepted only in its exact form, and that pageURL writes an
 * accepted link in one plain form whichever accepted spelling it came from.
 */
#include <gtest/gtest.h>

#include "shell/TrelmarReturnLink.h"

namespace tovren {
namespace {

TEST(TrelmarReturnLink, ParsesOnlyExactReturnLinks) {
    // 62 letters and two signs make 64 characters, the longest link accepted; one more is refused.
    // A leading "book_" is not counted, so 69 characters pass with it.
    const std::string allowed64 = std::string(62, 'a') + "_-";
    // Case is ignored in the scheme but not in the host. Escapes are not decoded: "ab%41" is
    // refused, not read as "abA". Only the first "book_" is a prefix, so "book_book_x" leaves
    // "book_x", while "book_" alone leaves nothing and is refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"tovren://trelmar?link=abc_DEF-123", "abc_DEF-123"},
        {"tovren://trelmar/?link=book_Xy9", "book_Xy9"},
        {"TOVREN://trelmar?link=abc", "abc"},
        {"Tovren://trelmar?link=abc", "abc"},
        {"tovren://TRELMAR?link=abc", std::nullopt},
        {"tovren://Trelmar?link=abc", std::nullopt},
        {"tovren://trelmar?link=book_", std::nullopt},
        {"tovren://trelmar?link=", std::nullopt},
        {"tovren://trelmar?link=abc&x=1", std::nullopt},
        {"tovren://trelmar?link=a=b", std::nullopt},
        {"tovren://trelmar?link=abc#top", std::nullopt},
        {"tovren://trelmar?link=abc#", std::nullopt},
        {"tovren://trelmar:99?link=abc", std::nullopt},
        {"tovren://trelmar:?link=abc", std::nullopt},
        {"tovren://user@trelmar?link=abc", std::nullopt},
        {"tovren://user:pw@trelmar?link=abc", std::nullopt},
        {"tovren://trelmar/x?link=abc", std::nullopt},
        {"tovren://trelmar//?link=abc", std::nullopt},
        {"tovren://trelmar", std::nullopt},
        {"tovren://trelmar?", std::nullopt},
        {"tovren://trelmar?Link=abc", std::nullopt},
        {"tovren://trelmar?x=1&link=abc", std::nullopt},
        {"tovren:trelmar?link=abc", std::nullopt},
        {"tovrens://trelmar?link=abc", std::nullopt},
        {"https://trelmar?link=abc", std::nullopt},
        {"tovren://trelmar?link=ab%41", std::nullopt},
        {"tovren://trelmar?link=ab+c", std::nullopt},
        {"tovren://trelmar?link=ab.c", std::nullopt},
        {"tovren://trelmar?link=book_book_x", "book_book_x"},
        {"tovren://trelmar?link=" + allowed64, allowed64},
        {"tovren://trelmar?link=book_" + allowed64, "book_" + allowed64},
        {"tovren://trelmar?link=" + allowed64 + "b", std::nullopt},
        {"tovren://trelmar?link=book_" + allowed64 + "b", std::nullopt},
        {"tovren://trelmar?link=\xC3\xA9t\xC3\xA9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, link] : cases) {
        const auto parsed = TrelmarReturnLink::parse(url);
        // The link is compared with its prefix still on, as parse keeps it.
        EXPECT_EQ(parsed ? std::optional<std::string>(parsed->link) : std::nullopt, link) << url;
    }
}

TEST(TrelmarReturnLink, PageFormAndEquality) {
    const auto link = TrelmarReturnLink::parse("TOVREN://trelmar/?link=book_Xy9");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->pageURL(), "tovren://trelmar?link=book_Xy9");
    // Equality ignores how the URL was spelled: scheme case and the slash before the query are
    // gone by now.
    EXPECT_EQ(*link, *TrelmarReturnLink::parse("tovren://trelmar?link=book_Xy9"));
    // The prefix is part of the value, so the same characters without it are another link.
    EXPECT_NE(*link, *TrelmarReturnLink::parse("tovren://trelmar?link=Xy9"));
}

}  // namespace
}  // namespace tovren
