/*
 * Checks the route matcher in its two slash modes, first for the yes or no answer and then for the
 * values that placeholders capture. In exact mode each slash counts; in segment mode empty
 * segments are skipped, so doubled and trailing slashes make no difference.
 */
#include "server/http/RoutePattern.h"

#include <gtest/gtest.h>

#include <string>

namespace tovren {
namespace {

// A "*" may take nothing or run across slashes, while "{run}" needs exactly one non-empty segment.
// For /api/ray/x/turns/y/z/consent the stars take "/x" and "y/z"; /api/ray/turns/consent fails
// because no slash is left in front of "consent" once "/turns/" is matched.
TEST(RoutePattern, ExactPatterns) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    } cases[] = {
        {"/api/health", "/api/health", true},
        {"/api/health", "/api/health/", false},
        {"/api/mail*", "/api/mail", true},
        {"/api/mail*", "/api/mailbox/x", true},
        {"/api/mail*", "/api/mai", false},
        {"/api/runs/{run}/cancel", "/api/runs/abc/cancel", true},
        {"/api/runs/{run}/cancel", "/api/runs//cancel", false},
        {"/api/runs/{run}/cancel", "/api/runs/a/b/cancel", false},
        // "*" tries every split, so a later literal can still match.
        {"/api/ray*/turns/*/consent", "/api/ray/x/turns/y/z/consent", true},
        {"/api/ray*/turns/*/consent", "/api/ray/turns//consent", true},
        {"/api/ray*/turns/*/consent", "/api/ray/turns/consent", false},
        {"/api/workspace/*/thread/owner", "/api/workspace//thread/owner", true},
        {"/api/workspace/*/thread/owner", "/api/workspace/thread/owner", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchesRoutePattern(c.pattern, c.path), c.matches)
            << c.pattern << " ~ " << c.path;
    }
}

TEST(RoutePattern, SegmentPatternsSkipEmptySegments) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    } cases[] = {
        {"/api/workspace/{ws}", "//api//workspace/w/", true},
        {"/api/workspace/{ws}", "/api/workspace/", false},
        {"/api/workspace/{ws}", "/api/workspace/w/tasks", false},
        {"/api/workspace/{ws}/agent-hosts/*", "/api/workspace/w/agent-hosts", true},
        {"/api/workspace/{ws}/agent-hosts/*", "/api/workspace/w/agent-hosts/h/x", true},
        {"/api/workspace/{ws}/agent-hosts/*", "/api/workspace/w/agent-hostsx", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchesRoutePattern(c.pattern, c.path, Slashes::segments), c.matches)
            << c.pattern << " ~ " << c.path;
    }
}

TEST(RoutePattern, CapturesAreNamedAndFailedTriesLeaveNone) {
    RouteMatch match;
    ASSERT_TRUE(matchRoutePattern("/api/workspace/{ws}/tasks/{task}/comments",
                                  "/api/workspace/local/tasks/t-1/comments", Slashes::exact,
                                  match));
    EXPECT_EQ(match["ws"], "local");
    EXPECT_EQ(match["task"], "t-1");
    // A name the pattern does not contain reads as an empty string.
    EXPECT_EQ(match["other"], "");

    // The first split of "*" captures "a" and fails later; the capture of the
    // split that matches is the one kept.
    RouteMatch split;
    // The split that succeeds gives "/a" to the star, leaving "/b/end" for the rest of the
    // pattern.
    ASSERT_TRUE(matchRoutePattern("/x*/{id}/end", "/x/a/b/end", Slashes::exact, split));
    EXPECT_EQ(split["id"], "b");

    RouteMatch segments;
    ASSERT_TRUE(
        matchRoutePattern("/api/recaps/{id}", "/api//recaps/r1/", Slashes::segments, segments));
    EXPECT_EQ(segments["id"], "r1");
}

}  // namespace
}  // namespace tovren
