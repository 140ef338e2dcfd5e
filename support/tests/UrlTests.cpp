/*
 * Pins down the URL helpers with tables of input and expected result: splitUrl breaks a text into
 * components or yields nothing, percentDecode undoes escapes or yields nothing, and percentEncode
 * writes them. Where a component can be absent as well as present but empty, the expectation is an
 * optional. The tables run in loops that put the input into the failure message, so a new case is
 * just a new row.
 */
#include "support/Url.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;
using Port = std::optional<unsigned short>;

// One expected split, filled by position, so the field order and the rows must change together.
// The host is a plain string because hasAuthority already tells whether there is one:
// "about:blank" has no authority, host "" and path "blank".
struct SplitCase {
    const char* text;
    const char* scheme;
    bool hasAuthority;
    Opt user;
    Opt password;
    const char* host;
    Port port;
    const char* path;
    Opt query;
    Opt fragment;
};

TEST(SplitUrl, ReportsEachComponentAndWhetherItIsPresent) {
    const SplitCase cases[] = {
        {"http://127.0.0.1:8080/api/health", "http", true, nullopt, nullopt, "127.0.0.1", 8080,
         "/api/health", nullopt, nullopt},
        {"HTTPS://Example.COM", "https", true, nullopt, nullopt, "example.com", nullopt, "",
         nullopt, nullopt},
        {"http://localhost/", "http", true, nullopt, nullopt, "localhost", nullopt, "/", nullopt,
         nullopt},
        // Empty query and fragment are present; absent ones are not.
        {"http://h/p?", "http", true, nullopt, nullopt, "h", nullopt, "/p", "", nullopt},
        {"http://h/p#", "http", true, nullopt, nullopt, "h", nullopt, "/p", nullopt, ""},
        {"http://h?a=1&b=%2F#top", "http", true, nullopt, nullopt, "h", nullopt, "", "a=1&b=%2F",
         "top"},
        {"http://h/p#f?notquery", "http", true, nullopt, nullopt, "h", nullopt, "/p", nullopt,
         "f?notquery"},
        // User information: present-but-empty differs from absent.
        {"http://user:pw@h:1/", "http", true, "user", "pw", "h", 1, "/", nullopt, nullopt},
        {"http://user@h", "http", true, "user", nullopt, "h", nullopt, "", nullopt, nullopt},
        {"http://user:@h", "http", true, "user", "", "h", nullopt, "", nullopt, nullopt},
        {"http://@h", "http", true, "", nullopt, "h", nullopt, "", nullopt, nullopt},
        {"http://:pw@h", "http", true, "", "pw", "h", nullopt, "", nullopt, nullopt},
        // The host is what follows the last "@".
        {"http://good.example@evil.example/", "http", true, "good.example", nullopt, "evil.example",
         nullopt, "/", nullopt, nullopt},
        {"http://a@b@c/", "http", true, "a@b", nullopt, "c", nullopt, "/", nullopt, nullopt},
        // "@" or ":" after the authority belong to the path.
        {"http://h/x@y:z", "http", true, nullopt, nullopt, "h", nullopt, "/x@y:z", nullopt,
         nullopt},
        // IPv6 literals keep their brackets.
        {"http://[::1]:9000/x", "http", true, nullopt, nullopt, "[::1]", 9000, "/x", nullopt,
         nullopt},
        {"http://[FE80::1]", "http", true, nullopt, nullopt, "[fe80::1]", nullopt, "", nullopt,
         nullopt},
        // Ports: leading zeros, the bounds.
        {"http://h:0", "http", true, nullopt, nullopt, "h", 0, "", nullopt, nullopt},
        {"http://h:65535", "http", true, nullopt, nullopt, "h", 65535, "", nullopt, nullopt},
        {"http://h:0080", "http", true, nullopt, nullopt, "h", 80, "", nullopt, nullopt},
        // Escapes and dot segments stay as written.
        {"http://h/a/../b%2F", "http", true, nullopt, nullopt, "h", nullopt, "/a/../b%2F", nullopt,
         nullopt},
        // Without an authority.
        {"mailto:someone@example.com", "mailto", false, nullopt, nullopt, "", nullopt,
         "someone@example.com", nullopt, nullopt},
        {"about:blank", "about", false, nullopt, nullopt, "", nullopt, "blank", nullopt, nullopt},
        {"tovren:/open?x=1", "tovren", false, nullopt, nullopt, "", nullopt, "/open", "x=1",
         nullopt},
        {"x-a.b+c:", "x-a.b+c", false, nullopt, nullopt, "", nullopt, "", nullopt, nullopt},
        {"tovren://auth/callback?code=abc", "tovren", true, nullopt, nullopt, "auth", nullopt,
         "/callback", "code=abc", nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parts = splitUrl(c.text);
        // Must be an ASSERT: the lines below dereference the optional, which is undefined when it
        // is empty. A failure here leaves the test, so later rows do not run.
        ASSERT_TRUE(parts.has_value());
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->hasAuthority, c.hasAuthority);
        EXPECT_EQ(parts->user, c.user);
        EXPECT_EQ(parts->password, c.password);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->path, c.path);
        EXPECT_EQ(parts->query, c.query);
        EXPECT_EQ(parts->fragment, c.fragment);
    }
}

// Scheme and host come in two forms, lower case for comparing and the spelling of the input for
// whoever must reproduce it.
TEST(SplitUrl, KeepsSchemeAndHostAsWritten) {
    auto parts = splitUrl("HTTPS://Example.COM:443/x");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->schemeAsWritten, "HTTPS");
    EXPECT_EQ(parts->host, "example.com");
    EXPECT_EQ(parts->hostAsWritten, "Example.COM");
    auto v6 = splitUrl("http://u@[::1]:80/");
    ASSERT_TRUE(v6);
    // The written host leaves out user information and port but keeps the brackets of an IPv6
    // literal.
    EXPECT_EQ(v6->hostAsWritten, "[::1]");
}

TEST(SplitUrl, RejectsTextThatIsNotAUrl) {
    // One bad part refuses the whole text; there is no partial split. The port rows guard against
    // wrapping: cut to 16 bits, -1 would pass as 65535 and 65536 as 0, and the twenty-digit number
    // does not even fit 64 bits.
    const char* cases[] = {
        "",
        "no-scheme",
        "/relative/path",
        ":missing",
        "1http://h",  // a scheme starts with a letter
        "ht_tp://h",  // "_" is not a scheme character
        "http://",    // authority without a host
        "http:///path",
        "http://user@/",
        "http://:80/",
        "http://h:",  // a written port must be a number
        "http://h:port",
        "http://h:-1",
        "http://h:65536",
        "http://h:99999999999999999999",
        "http://h:1:2",
        "http://[::1",  // unclosed IPv6 literal
        "http://[::1]x/",
        "http://h/a b",  // spaces and control characters anywhere
        "http://h/\t",
        "http://h/\x7f",
        " http://h/",
        "http://h/?q=\n",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(splitUrl(text).has_value()) << '"' << text << '"';
    }
}

// Two things must hold: each "%" is followed by two hex digits of either case, and the decoded
// bytes are valid UTF-8. "%C3" meets the first but not the second, so it is refused, while
// "%C3%A9" decodes.
TEST(PercentDecode, DecodesEscapesAndRejectsMalformedOnes) {
    struct Case {
        const char* text;
        // nullopt means refused. Empty input is a success that decodes to an empty string.
        Opt decoded;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"%2f%2F", "//"},
        {"a+b", "a+b"},  // "+" is not a space here
        {"%25", "%"},
        {"%2525", "%25"},  // decoded once only
        {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%", nullopt},
        {"abc%", nullopt},
        {"%4", nullopt},
        {"%4x", nullopt},
        {"%zz", nullopt},
        {"%%41", nullopt},
        {"%C3", nullopt},  // truncated UTF-8 sequence
        {"%FF", nullopt},
        {"%C0%AF", nullopt},     // overlong encoding of "/"
        {"%ED%A0%80", nullopt},  // a surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentDecode(c.text), c.decoded) << '"' << c.text << '"';
    }
}

// Encoding goes byte by byte, not by character, and writes upper-case hex digits: the two bytes of
// "é" become "%C3%A9".
TEST(PercentEncode, EscapesAllButUnreservedAndAllowedBytes) {
    using namespace std::string_literals;
    struct Case {
        // A std::string, unlike the other fields, because one row holds a NUL byte. The s suffix
        // on that literal keeps both bytes; a plain C string would end before the first.
        std::string text;
        // Bytes left as they are in addition to the unreserved ones. With "/" the text "a b/c?d"
        // keeps its slash, but the space and "?" are still escaped.
        const char* allowed;
        const char* encoded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"AZaz09-._~", "", "AZaz09-._~"},
        {"a b/c?d", "", "a%20b%2Fc%3Fd"},
        {"a b/c?d", "/", "a%20b/c%3Fd"},
        {"\xC3\xA9", "", "%C3%A9"},
        {"%", "", "%25"},
        {"\0\x7f"s, "", "%00%7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncode(c.text, c.allowed), c.encoded) << '"' << c.text << '"';
    }
}

// The text has to be valid UTF-8 to come back, since the decoder refuses anything else. Its
// literal "%" checks that the encoder escapes its own escape character; left bare before a space,
// it would be refused as malformed.
TEST(PercentEncode, RoundTripsThroughDecode) {
    const std::string text = "na\xC3\xAFve caf\xC3\xA9 / 100% + \xF0\x9F\x98\x80";
    EXPECT_EQ(percentDecode(percentEncode(text)), text);
}

}  // namespace
}  // namespace tovren
