/*
 * Runs a table of sender, page and trusted-origin combinations through CalendarTrust::allows and
 * compares each verdict with the one in its row. A request passes when it comes from the main
 * frame, its origin equals the trusted origin as text, and the loaded page lies under that same
 * origin. The trusted origin itself must also have the expected form, so agreement between the
 * three texts is not enough.
 */
#include "calendar/engine/CalendarTrust.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(CalendarTrust, OriginIsTheDefaultLoopbackServer) {
    EXPECT_EQ(CalendarTrust::origin, "http://127.0.0.1:55180");
}

TEST(CalendarTrust, AllowsOnlyTheOwnPageInTheMainFrame) {
    // Spelled out here instead of read from CalendarTrust::origin, so a changed constant fails the
    // test above and does not silently shift this table.
    constexpr std::string_view trusted = "http://127.0.0.1:55180";
    struct Row {
        const char* name;
        bool mainFrame;
        std::string_view securityOrigin;
        // No value stands for a web view that has loaded nothing, which is refused even if the
        // sender's origin matches.
        std::optional<std::string_view> webViewUrl;
        // A parameter because the port may differ between runs: 61000 is accepted, while
        // localhost, https or a missing port is refused although sender and page agree with it.
        std::string_view trustedOrigin;
        bool allowed;
    };
    const Row rows[] = {
        {"own page", true, trusted, "http://127.0.0.1:55180/", trusted, true},
        {"own page with path, query and fragment", true, trusted,
         "http://127.0.0.1:55180/plan/today?x=1#top", trusted, true},
        {"own origin without a path", true, trusted, "http://127.0.0.1:55180", trusted, true},
        {"sub-frame", false, trusted, "http://127.0.0.1:55180/", trusted, false},
        {"page under localhost", true, trusted, "http://localhost:55180/", trusted, false},
        {"page on another port", true, trusted, "http://127.0.0.1:55181/", trusted, false},
        {"page over https", true, trusted, "https://127.0.0.1:55180/", trusted, false},
        {"page without a port", true, trusted, "http://127.0.0.1/", trusted, false},
        {"page with the scheme in capitals", true, trusted, "HTTP://127.0.0.1:55180/", trusted,
         false},
        {"page that is not a URL", true, trusted, "not a url", trusted, false},
        {"nothing loaded", true, trusted, std::nullopt, trusted, false},
        {"sender origin with a trailing slash", true, "http://127.0.0.1:55180/",
         "http://127.0.0.1:55180/", trusted, false},
        {"sender of another origin", true, "http://127.0.0.1:55181", "http://127.0.0.1:55180/",
         trusted, false},
        {"trusted origin without a port", true, "http://127.0.0.1", "http://127.0.0.1/",
         "http://127.0.0.1", false},
        {"trusted origin on localhost", true, "http://localhost:5180", "http://localhost:5180/",
         "http://localhost:5180", false},
        {"trusted origin over https", true, "https://127.0.0.1:55180", "https://127.0.0.1:55180/",
         "https://127.0.0.1:55180", false},
        {"a test run's private port", true, "http://127.0.0.1:61000", "http://127.0.0.1:61000/app",
         "http://127.0.0.1:61000", true},
        // Before a reply or a poke the host passes the trusted origin as the
        // sender, so the web view's address decides.
        {"reply after navigating away", true, trusted, "https://example.com/", trusted, false},
    };
    for (const auto& row : rows) {
        // Adds the row's name to a failure message, since all rows share one expectation.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CalendarTrust::allows(row.mainFrame, row.securityOrigin, row.webViewUrl,
                                        row.trustedOrigin),
                  row.allowed);
    }
}

}  // namespace
}  // namespace tovren
