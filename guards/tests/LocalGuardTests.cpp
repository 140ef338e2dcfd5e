/*
 * Runs tables of requests through the guards that decide who may call the local server. Each row
 * holds the pieces a guard looks at, such as host, origin, fetch site and secret, next to the
 * expected verdict, and a mismatch prints which row failed. No guard object is built: each call
 * gets what it judges as arguments. The guards differ in strictness, and what one trims or ignores
 * another refuses, so a row cannot move to another table without a new look at its verdict. The
 * last test covers the comparison of secrets by itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "guards/LocalRequestGuard.h"
#include "guards/MailRequestGuard.h"
#include "guards/PageDoor.h"
#include "guards/RayPageGuard.h"
#include "guards/TrelmarDoor.h"

namespace tovren {
namespace {

using Text = std::optional<std::string_view>;
// The cases spell 55180 out in their hosts and origins, so a change of this constant means
// changing those strings too.
constexpr unsigned short port = 55180;
constexpr std::string_view secret = "s3cret";

TEST(LocalRequestGuard, Host) {
    // The host is compared without regard to case and after trimming spaces and tabs, but the port
    // must be there as exact text: 055180 is the same number as 55180 and is still refused. An
    // absent host fails just like an empty one.
    const std::vector<std::pair<Text, bool>> cases = {
        {"127.0.0.1:55180", true},     {"localhost:55180", true},   {"LOCALHOST:55180", true},
        {" \t127.0.0.1:55180 ", true}, {std::nullopt, false},       {"", false},
        {"127.0.0.1", false},          {"127.0.0.1:55181", false},  {"[::1]:55180", false},
        {"example.com:55180", false},  {"127.0.0.1:055180", false},
    };
    for (const auto& [host, allowed] : cases) {
        EXPECT_EQ(LocalRequestGuard::hostAllowed(host, port), allowed) << host.value_or("(none)");
    }
}

TEST(LocalRequestGuard, Origin) {
    // An absent or blank origin passes here, in contrast to an absent host. Outer blanks are
    // trimmed, but case counts: LOCALHOST is accepted as a host above and refused inside an
    // origin.
    const std::vector<std::pair<Text, bool>> cases = {
        {std::nullopt, true},
        {"", true},
        {"   ", true},
        {"http://127.0.0.1:55180", true},
        {"http://localhost:55180", true},
        {" http://localhost:55180\t", true},
        {"HTTP://127.0.0.1:55180", false},
        {"http://LOCALHOST:55180", false},
        {"https://127.0.0.1:55180", false},
        {"null", false},
        {"http://127.0.0.1:55181", false},
        {"http://127.0.0.1", false},
    };
    for (const auto& [origin, allowed] : cases) {
        EXPECT_EQ(LocalRequestGuard::originAllowed(origin, port), allowed)
            << origin.value_or("(none)");
    }
}

TEST(LocalRequestGuard, PageSecret) {
    struct Case {
        const char* name;
        // Empty braces in a row mean that the header is absent, which is not the same as an empty
        // string: an absent origin passes below and an empty one does not.
        Text host, origin, fetchSite, supplied;
        std::string_view expected;
        bool allowed;
    };
    // Narrower than the two checks above: localhost fails both as host and as origin. A fetch site
    // may be absent, but when it is there, same-origin passes and even none is refused. Two empty
    // secrets are equal as text and still refused, so a missing expected secret does not let a
    // page in.
    const std::vector<Case> cases = {
        {"all good, nothing optional", "127.0.0.1:55180", {}, {}, "s3cret", secret, true},
        {"all good, every header", "127.0.0.1:55180", "http://127.0.0.1:55180", "same-origin",
         "s3cret", secret, true},
        {"host trimmed and folded", " 127.0.0.1:55180 ", {}, {}, "s3cret", secret, true},
        {"localhost host", "localhost:55180", {}, {}, "s3cret", secret, false},
        {"no host", {}, {}, {}, "s3cret", secret, false},
        {"localhost origin",
         "127.0.0.1:55180",
         "http://localhost:55180",
         {},
         "s3cret",
         secret,
         false},
        {"empty origin", "127.0.0.1:55180", "", {}, "s3cret", secret, false},
        {"cross-site", "127.0.0.1:55180", {}, "cross-site", "s3cret", secret, false},
        {"fetch site none", "127.0.0.1:55180", {}, "none", "s3cret", secret, false},
        {"no secret", "127.0.0.1:55180", {}, {}, {}, secret, false},
        {"wrong secret", "127.0.0.1:55180", {}, {}, "s3creT", secret, false},
        {"longer secret", "127.0.0.1:55180", {}, {}, "s3cret!", secret, false},
        {"both empty", "127.0.0.1:55180", {}, {}, "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalRequestGuard::pageSecretAllowed(c.host, c.origin, c.fetchSite, c.supplied,
                                                       c.expected, port),
                  c.allowed)
            << c.name;
    }
}

TEST(MailRequestGuard, Allows) {
    struct Case {
        const char* name;
        bool owned;
        unsigned short port;
        Text host, origin, fetchSite, secret;
        std::string_view expected;
        bool allowed;
    };
    // The port is tested apart from the host: 55190 with a matching host header is refused because
    // the last argument of the call is 55180. The host must match exactly, without the trimming
    // that pageSecretAllowed does. An empty origin or fetch site passes like an absent one,
    // although pageSecretAllowed refuses an empty origin.
    const std::vector<Case> cases = {
        {"page of the owner", true, 55180, "127.0.0.1:55180", {}, {}, "s3cret", secret, true},
        {"every header", true, 55180, "127.0.0.1:55180", "http://127.0.0.1:55180", "same-origin",
         "s3cret", secret, true},
        {"blank origin and fetch site", true, 55180, "127.0.0.1:55180", "", "", "s3cret", secret,
         true},
        {"not the owner", false, 55180, "127.0.0.1:55180", {}, {}, "s3cret", secret, false},
        {"another port", true, 55190, "127.0.0.1:55190", {}, {}, "s3cret", secret, false},
        {"host not exact", true, 55180, "LOCALHOST:55180", {}, {}, "s3cret", secret, false},
        {"host with spaces", true, 55180, " 127.0.0.1:55180", {}, {}, "s3cret", secret, false},
        {"no secret", true, 55180, "127.0.0.1:55180", {}, {}, {}, secret, false},
        {"no expected secret", true, 55180, "127.0.0.1:55180", {}, {}, "", "", false},
        {"foreign origin",
         true,
         55180,
         "127.0.0.1:55180",
         "http://localhost:55180",
         {},
         "s3cret",
         secret,
         false},
        {"cross-site", true, 55180, "127.0.0.1:55180", {}, "same-site", "s3cret", secret, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MailRequestGuard::allows(c.owned, c.port, c.host, c.origin, c.fetchSite, c.secret,
                                           c.expected, 55180),
                  c.allowed)
            << c.name;
    }
}

TEST(TrelmarDoor, Allows) {
    struct Case {
        const char* name;
        std::string_view path;
        bool owns;
        Text provided;
        std::string_view expected;
        bool allowed;
    };
    // The path has to be /api/trelmar itself or go on with a slash, so /api/trelmarx fails
    // although it starts with the same text.
    const std::vector<Case> cases = {
        {"root", "/api/trelmar", true, "s3cret", secret, true},
        {"beneath", "/api/trelmar/links/1", true, "s3cret", secret, true},
        {"look-alike path", "/api/trelmarx", true, "s3cret", secret, false},
        {"not the owner", "/api/trelmar", false, "s3cret", secret, false},
        {"no secret", "/api/trelmar", true, {}, secret, false},
        {"wrong secret", "/api/trelmar", true, "s3crex", secret, false},
        {"empty expected", "/api/trelmar", true, "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrelmarDoor::allows(c.path, c.owns, c.provided, c.expected), c.allowed) << c.name;
    }
}

TEST(RayPageGuard, Allowed) {
    // The smallest accepted set of headers: the cases that take away either one are refused.
    const std::map<std::string, std::string> good = {{"host", "127.0.0.1:55180"},
                                                     {"x-tovren-page", "s3cret"}};
    // Copies good before changing it, so no case affects another. Assigning by key replaces a
    // header that is there, such as host, and adds one that is not, such as origin.
    auto with = [&](std::string name, std::string value) {
        auto headers = good;
        headers[std::move(name)] = std::move(value);
        return headers;
    };
    // Removing a header is a different case from setting it to an empty value: a request without
    // an origin passes, one with an empty origin fails.
    auto without = [&](const std::string& name) {
        auto headers = good;
        headers.erase(name);
        return headers;
    };
    struct Case {
        const char* name;
        ServerOwnership ownership;
        std::string_view method, path;
        std::map<std::string, std::string> headers;
        std::string_view secret;
        bool allowed;
    };
    // Good headers are not enough: the copy must own the server, and the method must be in the
    // accepted set, which holds GET but neither HEAD nor the lower-case get. The path counts as
    // well. A consent beneath a turn is refused, while /api/ray/a/consent passes, so the turns
    // part makes the difference.
    const std::vector<Case> cases = {
        {"page of the owner", ServerOwnership::own, "POST", "/api/ray/turns", good, secret, true},
        {"every method of the set", ServerOwnership::own, "PATCH", "/api/ray/x", good, secret,
         true},
        {"same-origin page", ServerOwnership::own, "GET", "/api/ray",
         with("sec-fetch-site", "same-origin"), secret, true},
        {"own origin", ServerOwnership::own, "DELETE", "/api/ray",
         with("origin", "http://127.0.0.1:55180"), secret, true},
        {"foreign copy", ServerOwnership::foreign, "GET", "/api/ray", good, secret, false},
        {"failed copy", ServerOwnership::failed, "GET", "/api/ray", good, secret, false},
        {"no expected secret", ServerOwnership::own, "GET", "/api/ray", with("x-tovren-page", ""),
         "", false},
        {"localhost host", ServerOwnership::own, "GET", "/api/ray", with("host", "localhost:55180"),
         secret, false},
        {"no host", ServerOwnership::own, "GET", "/api/ray", without("host"), secret, false},
        {"empty origin", ServerOwnership::own, "GET", "/api/ray", with("origin", ""), secret,
         false},
        {"cross-site", ServerOwnership::own, "GET", "/api/ray",
         with("sec-fetch-site", "cross-site"), secret, false},
        {"turn consent", ServerOwnership::own, "POST", "/api/ray/a/turns/b/consent", good, secret,
         false},
        {"consent outside turns", ServerOwnership::own, "POST", "/api/ray/a/consent", good, secret,
         true},
        {"HEAD", ServerOwnership::own, "HEAD", "/api/ray", good, secret, false},
        {"OPTIONS", ServerOwnership::own, "OPTIONS", "/api/ray", good, secret, false},
        {"lower-case method", ServerOwnership::own, "get", "/api/ray", good, secret, false},
        {"no page secret", ServerOwnership::own, "GET", "/api/ray", without("x-tovren-page"),
         secret, false},
        {"wrong page secret", ServerOwnership::own, "GET", "/api/ray",
         with("x-tovren-page", "s3cre"), secret, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RayPageGuard::allowed(c.ownership, c.method, c.path, c.headers, c.secret, 55180),
                  c.allowed)
            << c.name;
    }
}

TEST(PageDoor, SecretsEqual) {
    // An empty secret on both sides is no match: a page without a secret
    // never passes a door whose secret is missing too.
    EXPECT_FALSE(secretsEqual("", ""));
    EXPECT_FALSE(secretsEqual(std::nullopt, ""));
    EXPECT_TRUE(secretsEqual("abc", "abc"));
    // A common beginning is no match, whichever side is the longer one.
    EXPECT_FALSE(secretsEqual("abc", "abcd"));
    EXPECT_FALSE(secretsEqual("abcd", "abc"));
    EXPECT_FALSE(secretsEqual("abc", "abd"));
    EXPECT_FALSE(secretsEqual("", "a"));
    // The explicit length of 3 keeps the zero byte and the letter after it in the view. A
    // comparison that stopped at the zero byte would see just the a on both sides and report a
    // match.
    EXPECT_FALSE(secretsEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace tovren
