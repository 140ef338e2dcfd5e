/*
 * Pins down the text form of a mark: identifiers go in, a link comes out, and parsing that link
 * gives the same identifiers back. The tests build links from plain and from awkward identifiers,
 * then feed the parser hand-written links that are either tolerated variants or must be refused.
 * The last one covers kind names and equality, which the other tests lean on when they compare
 * whole marks.
 */
#include "calendar/engine/Mark.h"

#include <set>

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(Mark, BuildsAndParsesPlainIdentifiers) {
    std::string timebox = Mark::timebox("D", "T", "S");
    EXPECT_EQ(timebox, "tovren://timebox/D/T/S");
    // The extra parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces.
    EXPECT_EQ(Mark::parse(timebox), (Mark{Mark::Kind::timebox, "D", "T", "S"}));

    std::string focus = Mark::focus("D", "F");
    EXPECT_EQ(focus, "tovren://focus/D/F");
    auto parsed = Mark::parse(focus);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->kind, Mark::Kind::focus);
    EXPECT_EQ(parsed->deviceId, "D");
    EXPECT_EQ(parsed->taskId, "F");
    EXPECT_EQ(parsed->sessionUid, std::nullopt);

    // A device identifier as the engine makes it stays readable in the link.
    EXPECT_EQ(Mark::timebox("0F8FAD5B-D9CB-469F-A165-70867728950E", "task_1", "s.2~x"),
              "tovren://timebox/0F8FAD5B-D9CB-469F-A165-70867728950E/task_1/s.2~x");
}

TEST(Mark, AwkwardIdentifiersRoundTripAndStayDistinct) {
    // These hold URL separators, percent signs, dot segments, control characters and non-ASCII
    // text. "%2F" has to come back as those three characters and not as "/", so a literal percent
    // sign must itself be escaped.
    const std::string awkward[] = {
        "a/b",       "/",           "//",  "a?b",         "a#b",       "100%",
        "%2F",       "%",           "a b", " ",           "a+b",       "a:b@c",
        "x;y=z",     "..",          ".",   "caf\xC3\xA9", "e\xCC\x81", "\xF0\x9F\x91\x8D",
        "tab\there", "line\nbreak",
    };
    // Twenty tasks with three sessions and one focus link apiece give 80 links. A set drops
    // duplicates, so its size falls below the count as soon as two inputs share a link.
    std::set<std::string> links;
    std::size_t built = 0;
    for (const auto& task : awkward) {
        for (const auto& session : {std::string("S"), std::string("s/1"), std::string("?")}) {
            SCOPED_TRACE("task [" + task + "] session [" + session + "]");
            std::string link = Mark::timebox("D/1", task, session);
            auto mark = Mark::parse(link);
            ASSERT_TRUE(mark.has_value()) << link;
            EXPECT_EQ(mark->kind, Mark::Kind::timebox);
            EXPECT_EQ(mark->deviceId, "D/1");
            EXPECT_EQ(mark->taskId, task);
            EXPECT_EQ(mark->sessionUid, session);
            links.insert(link);
            ++built;
        }
        SCOPED_TRACE("focus [" + task + "]");
        std::string focus = Mark::focus("D", task);
        auto mark = Mark::parse(focus);
        ASSERT_TRUE(mark.has_value()) << focus;
        EXPECT_EQ(mark->taskId, task);
        links.insert(focus);
        ++built;
    }
    // Joining without escaping would make ("a/b", "S") and ("a", "b/S")
    // share a link; every triple here has its own.
    EXPECT_EQ(links.size(), built);
    EXPECT_NE(Mark::timebox("D", "a/b", "S"), Mark::timebox("D", "a", "b/S"));
}

// Links are read as a URL's path components: a trailing or doubled "/"
// adds no identifier, so it never shifts the others or reads as an empty
// device.
TEST(Mark, EmptyPathPiecesAreNotIdentifiers) {
    struct Case {
        std::string_view link;
        std::optional<Mark> mark;
    };
    const Mark timebox{Mark::Kind::timebox, "D", "T", "S"};
    const Mark focus{Mark::Kind::focus, "D", "F", std::nullopt};
    const Case cases[] = {
        {"tovren://timebox/D/T/S/", timebox},    {"tovren://timebox/D//T/S", timebox},
        {"tovren://timebox//D/T/S//", timebox},  {"tovren://focus/D/F/", focus},
        {"tovren://timebox//T/S", std::nullopt}, {"tovren://timebox/D/T//", std::nullopt},
        {"tovren://focus//F", std::nullopt},     {"tovren://timebox/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.link));
        const auto mark = Mark::parse(c.link);
        // Stops the test on a mismatch, which is what makes it valid to dereference c.mark below.
        ASSERT_EQ(mark.has_value(), c.mark.has_value());
        if (mark) {
            EXPECT_EQ(mark->deviceId, c.mark->deviceId);
            EXPECT_EQ(*mark, *c.mark);
        }
    }
}

TEST(Mark, RefusesLinksThatAreNotMarks) {
    // The rows are optional so that having no link can be tested apart from an empty one. Scheme
    // and kind are matched with case, and the number of identifiers must fit the kind exactly.
    const std::optional<std::string_view> rows[] = {
        std::nullopt,
        "tovren://timebox/D/T",
        "tovren://timebox/D/T/S/X",
        "tovren://focus/D/F/X",
        "tovren://focus/D",
        "tovren://timebox/D/a/b/S",  // an unescaped "/" in an identifier
        "file://timebox/D/T/S",
        "tovren://meeting/D/T/S",
        "TOVREN://timebox/D/T/S",
        "tovren://Timebox/D/T/S",
        "tovren:timebox/D/T/S",
        "tovren://timebox",
        "tovren://timebox/D/T/100%",  // a malformed escape
        "",
        "not a url",
    };
    for (const auto& link : rows) {
        SCOPED_TRACE(link ? std::string(*link) : "(none)");
        EXPECT_EQ(Mark::parse(link), std::nullopt);
    }
}

TEST(Mark, KindsAndEquality) {
    EXPECT_EQ(Mark::rawValue(Mark::Kind::timebox), "timebox");
    EXPECT_EQ(Mark::rawValue(Mark::Kind::focus), "focus");
    EXPECT_EQ(Mark::kindFromRaw("focus"), Mark::Kind::focus);
    EXPECT_EQ(Mark::kindFromRaw("Focus"), std::nullopt);

    Mark a{Mark::Kind::timebox, "D", "T", "S"};
    EXPECT_NE(a, (Mark{Mark::Kind::timebox, "D", "T", std::nullopt}));
    EXPECT_NE(a, (Mark{Mark::Kind::focus, "D", "T", "S"}));
    // Leaving out the session is the same as giving none.
    EXPECT_EQ((Mark{Mark::Kind::focus, "D", "F"}),
              (Mark{Mark::Kind::focus, "D", "F", std::nullopt}));
    // Canonically equivalent identifiers are equal.
    EXPECT_EQ((Mark{Mark::Kind::timebox, "D", "caf\xC3\xA9", "S"}),
              (Mark{Mark::Kind::timebox, "D", "cafe\xCC\x81", "S"}));
}

}  // namespace
}  // namespace tovren
