/*
 * Pins down how the navigation policy sorts addresses by comparing them with the app's own origin,
 * and what follows for page loads, new windows, downloads and the offline page. Further tests
 * cover the script that hands the page its secret, the string literals such a script needs, and
 * the check that a message came from the app's main frame. Most tests walk a table and print the
 * address on failure, so a broken row can be found.
 */
#include <gtest/gtest.h>

#include "guards/AppNavigationPolicy.h"

namespace tovren {
namespace {

using Policy = AppNavigationPolicy;
using Decision = AppNavigationPolicy::Decision;
using Url = std::optional<std::string>;

constexpr std::string_view kApp = "http://127.0.0.1:55180";
constexpr std::string_view kPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Calendars";

TEST(AppNavigationPolicy, Origins) {
    const std::vector<std::pair<std::string, Url>> origins = {
        {"http://127.0.0.1:55180/index.html", "http://127.0.0.1:55180"},
        {"HTTPS://Example.COM/path", "https://example.com:443"},
        {"http://host:80/", "http://host:80"},
        {"http://host/", "http://host:80"},
        {"file:///etc/passwd", std::nullopt},
        {"blob:http://127.0.0.1:55180/abc", std::nullopt},
        {"http:nohost", std::nullopt},
        {"about:blank", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, expected] : origins) EXPECT_EQ(Policy::origin(url), expected) << url;

    const std::vector<std::pair<std::string, Url>> locations = {
        {"http://127.0.0.1:55180/", "http://127.0.0.1:55180"},
        {"http://localhost:80/", "http://localhost"},
        {"https://h:443/", "https://h"},
        {"https://h:80/", "https://h:80"},
        {"HTTP://LOCALHOST:5180/x", "http://localhost:5180"},
        {"mailto:a@b", std::nullopt},
    };
    for (const auto& [url, expected] : locations)
        EXPECT_EQ(Policy::locationOrigin(url), expected) << url;

    // An explicit default port and none are the same origin.
    EXPECT_TRUE(Policy::isAppOrigin(std::string("http://127.0.0.1/"), "http://127.0.0.1:80"));
    EXPECT_FALSE(Policy::isAppOrigin(std::nullopt, kApp));
    // Hosts are compared as written, so localhost is not the app even though it usually leads to
    // the same machine.
    EXPECT_FALSE(Policy::isAppOrigin(std::string("http://localhost:55180/"), kApp));
}

// One address with the decisions expected in the main frame and for a new window. Sub-frames need
// no field, since the loop expects them to be allowed for every address.
struct NavigationCase {
    Url url;
    Decision mainFrame;
    Decision newWindow;
};

TEST(AppNavigationPolicy, DecisionTableByKindOfUrl) {
    const auto open = [](const char* url) { return Decision::openExternally(url); };
    const std::vector<NavigationCase> cases = {
        {std::nullopt, Decision::cancel(), Decision::cancel()},
        {"http://127.0.0.1:55180/planning", Decision::allow(), Decision::cancel()},
        {"about:blank", Decision::allow(), Decision::cancel()},
        {"about:srcdoc", Decision::allow(), Decision::cancel()},
        {"about:blank#top", Decision::cancel(), Decision::cancel()},
        {"https://example.com/", open("https://example.com/"), open("https://example.com/")},
        {"http://127.0.0.1:55181/", open("http://127.0.0.1:55181/"),
         open("http://127.0.0.1:55181/")},
        {"claude://open/x", open("claude://open/x"), open("claude://open/x")},
        {"CLAUDE://open", open("CLAUDE://open"), open("CLAUDE://open")},
        {"codex://task", open("codex://task"), open("codex://task")},
        {std::string(kPane), open(kPane.data()), open(kPane.data())},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Location",
         Decision::cancel(), Decision::cancel()},
        {"mailto:someone@example.com", Decision::cancel(), Decision::cancel()},
        {"file:///etc/passwd", Decision::cancel(), Decision::cancel()},
        {"data:text/html,hi", Decision::cancel(), Decision::cancel()},
        {"javascript:alert(1)", Decision::cancel(), Decision::cancel()},
        {"no scheme here", Decision::cancel(), Decision::cancel()},
        {"", Decision::cancel(), Decision::cancel()},
    };
    for (const auto& c : cases) {
        const std::string label = c.url.value_or("(none)");
        EXPECT_EQ(Policy::decide(c.url, kApp, true), c.mainFrame) << label;
        // The response is held to the same column as the navigation, so the two stages cannot
        // drift apart unnoticed.
        EXPECT_EQ(Policy::decideResponse(c.url, kApp, true), c.mainFrame) << label;
        EXPECT_EQ(Policy::decide(c.url, kApp, false), Decision::allow()) << label;
        EXPECT_EQ(Policy::decideResponse(c.url, kApp, false), Decision::allow()) << label;
        EXPECT_EQ(Policy::decideNewWindow(c.url, kApp), c.newWindow) << label;
    }
}

// A blob: address is judged by the origin written inside it: the app's own passes, while "null",
// another site or nothing at all is refused.
TEST(AppNavigationPolicy, Downloads) {
    const std::vector<std::pair<Url, bool>> cases = {
        {"http://127.0.0.1:55180/export.csv", true},
        {"blob:http://127.0.0.1:55180/7b1c2d3e-0000-4000-8000-000000000000", true},
        {"blob:null/7b1c2d3e", false},
        {"blob:https://example.com/7b1c", false},
        {"data:text/plain,hi", false},
        {"https://example.com/file.zip", false},
        {"blob:", false},
        {std::nullopt, false},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(Policy::mayDownload(url, kApp), expected) << url.value_or("(none)");
    }
}

// A code counts only together with its domain: 302 is a cancel under WebKitNetworkError but an
// ordinary failure under g-io-error-quark.
TEST(AppNavigationPolicy, OfflinePageForEveryFailureButCancels) {
    EXPECT_TRUE(Policy::showsOfflinePage("WebKitNetworkError", 300));  // transport: cannot connect
    EXPECT_TRUE(Policy::showsOfflinePage("WebKitNetworkError", 399));
    EXPECT_FALSE(Policy::showsOfflinePage("WebKitNetworkError", 302));  // cancelled
    EXPECT_FALSE(Policy::showsOfflinePage("WebKitPolicyError", 102));   // interrupted by a decision
    EXPECT_TRUE(Policy::showsOfflinePage("WebKitPolicyError", 101));
    EXPECT_TRUE(Policy::showsOfflinePage("g-io-error-quark", 302));
}

// No script is made without a secret or for an app address that has no web origin. Otherwise the
// script itself compares the origin at run time, so a page of another origin that runs it is not
// given the secret.
TEST(AppNavigationPolicy, PageSecretScript) {
    const std::string secret(64, 'a');
    EXPECT_EQ(Policy::pageSecretScript("", kApp), std::nullopt);
    EXPECT_EQ(Policy::pageSecretScript(secret, "file:///app/index.html"), std::nullopt);
    EXPECT_EQ(Policy::pageSecretScript(secret, kApp),
              "if (window.location.origin === \"http:\\/\\/127.0.0.1:55180\") { "
              "window.__TOVREN_PAGE_SECRET__ = \"" +
                  secret + "\"; window.__tovrenPage = \"" + secret + "\"; }");
    // A default port is left out, as window.location.origin spells it.
    const auto script = Policy::pageSecretScript(secret, "http://localhost:80/");
    // Stops the test here on failure, because the next line dereferences the script.
    ASSERT_TRUE(script);
    EXPECT_NE(script->find("=== \"http:\\/\\/localhost\")"), std::string::npos);
}

// The escaped slash keeps "</script>" from closing an inline script element. The lone byte 0xff is
// not valid UTF-8, so it has no literal at all.
TEST(AppNavigationPolicy, ScriptStringLiterals) {
    EXPECT_EQ(Policy::jsString("plain"), "\"plain\"");
    EXPECT_EQ(Policy::jsString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(Policy::jsString("</script>"), "\"<\\/script>\"");
    EXPECT_EQ(Policy::jsString("line\nbreak"), "\"line\\nbreak\"");
    EXPECT_EQ(Policy::jsString("\xff"), std::nullopt);
}

TEST(AppNavigationPolicy, AppMainFrame) {
    struct Case {
        PageFrame frame;
        std::string_view app;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{true, "http://127.0.0.1:55180"}, kApp, true},
        {{false, "http://127.0.0.1:55180"}, kApp, false},  // a sub-frame of the same origin
        {{true, "http://localhost:55180"}, kApp, false},
        {{true, "null"}, kApp, false},
        {{true, ""}, kApp, false},
        {{true, "http://127.0.0.1"}, "http://127.0.0.1:80", true},  // port 0 / default port
        {{true, "https://h"}, "https://h:443/x", true},
        {{true, "http://127.0.0.1:55180"}, "file:///x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAppMainFrame(c.frame, c.app), c.expected)
            << c.frame.isMainFrame << " " << c.frame.origin;
    }
}

}  // namespace
}  // namespace tovren
