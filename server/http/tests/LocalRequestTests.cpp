/*
 * Exercises parseRequest() and the header lookups of LocalRequest. Raw bytes go in, and the
 * outcome tells whether they form a whole request, need more bytes, are malformed or announce too
 * large a body; the request's fields are compared only for a whole request. One overload also
 * takes a scan position, which the caller passes back in with a longer buffer so that the search
 * for the end of the head resumes. The last test fills the header map by hand, so it covers the
 * lookups without the parser.
 */
#include <gtest/gtest.h>

#include "server/http/LocalRequest.h"

namespace tovren {
namespace {

using Outcome = RequestParse::Outcome;

TEST(LocalRequestParse, HeadsAndBodies) {
    struct Case {
        const char* name;
        std::string buffer;
        Outcome outcome;
        std::string method;
        std::string path;
        std::string body;
    };
    // Two rows below depend on this constant through literal lengths: 4194304 is announced with
    // exactly maxBody bytes behind it, and 4194305 must be refused, so a change of maxBody has to
    // change those rows too.
    const std::string big(LocalRequest::maxBody, 'b');
    // Rows with another outcome than request leave the last three fields empty. The binary row
    // passes its length, 10, because its text holds a zero byte that would otherwise end the
    // string.
    const std::vector<Case> cases = {
        {"two tokens, lower-case method kept as sent", "get /x?q=%41\r\n\r\n", Outcome::request,
         "get",
         "/x?q=%41", ""},
        {"version and extra tokens ignored", "PUT  /a  HTTP/1.1 extra\r\n\r\n", Outcome::request,
         "PUT", "/a", ""},
        {"body exactly as long as announced, the rest ignored",
         "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", Outcome::request, "POST", "/p",
         "abc"},
        {"plus sign", "POST /p HTTP/1.1\r\nContent-Length: +2\r\n\r\nxy", Outcome::request, "POST",
         "/p", "xy"},
        {"minus zero is zero", "POST /p HTTP/1.1\r\nContent-Length: -0\r\n\r\nxy", Outcome::request,
         "POST", "/p", ""},
        {"not a number counts as 0", "POST /p HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nxyz",
         Outcome::request, "POST", "/p", ""},
        {"chunked is not understood",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", Outcome::request, "POST",
         "/p", ""},
        {"the largest body", "POST /p HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + big,
         Outcome::request, "POST", "/p", big},
        {"one byte above the body limit is too large at once",
         "POST /p HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", Outcome::tooLarge, "", "", ""},
        {"a length no integer can hold is too large, not 0",
         "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n",
         Outcome::tooLarge, "", "", ""},
        {"a method named TOO_LARGE is an ordinary method", "too_Large /x HTTP/1.1\r\n\r\n",
         Outcome::request, "too_Large", "/x", ""},
        {"no blank line yet", "GET / HTTP/1.1\r\nHost: a\r\n", Outcome::incomplete, "", "", ""},
        {"bare line feeds never complete", "GET / HTTP/1.1\nHost: a\n\n", Outcome::incomplete, "",
         "", ""},
        {"body still short", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc",
         Outcome::incomplete, "", "", ""},
        {"largest body not yet whole", "POST /p HTTP/1.1\r\nContent-Length: 4194304\r\n\r\nab",
         Outcome::incomplete, "", "", ""},
        {"negative length", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Outcome::invalid, "",
         "", ""},
        {"absurd negative length",
         "POST /p HTTP/1.1\r\nContent-Length: -99999999999999999999999\r\n\r\n", Outcome::invalid,
         "", "", ""},
        {"one token", "GET\r\n\r\n", Outcome::invalid, "", "", ""},
        {"empty request line", "\r\n\r\n", Outcome::invalid, "", "", ""},
        {"binary request line", std::string("\xff\xfe\x00\x01 /\r\n\r\n", 10), Outcome::invalid, "",
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestParse parsed = parseRequest(c.buffer);
        ASSERT_EQ(parsed.outcome, c.outcome);
        if (c.outcome != Outcome::request) continue;
        EXPECT_EQ(parsed.request.method, c.method);
        EXPECT_EQ(parsed.request.path, c.path);
        EXPECT_EQ(parsed.request.body, c.body);
    }
}

TEST(LocalRequestParse, ResumedSearchFindsAnEndOfHeadSplitAcrossArrivals) {
    // The text is 50 bytes long and the end of its head fills offsets 44 to 47, so cuts at 45, 46
    // and 47 split it. The position left by the first call must not pass the start of a partial
    // match: at cut 46, counting the first CR LF as done would hide the end from the second call.
    const std::string text = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok";
    // Every way of cutting the text in two, and byte by byte.
    for (std::size_t cut = 1; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::size_t scanned = 0;
        RequestParse first = parseRequest(std::string_view(text).substr(0, cut), scanned);
        RequestParse whole = parseRequest(text, scanned);
        ASSERT_EQ(whole.outcome, Outcome::request);
        EXPECT_EQ(whole.request.path, "/a");
        EXPECT_EQ(whole.request.body, "ok");
        EXPECT_EQ(whole.consumed, text.size());
        // Content-Length is 2, so a prefix is a whole request only at cut 50; at 48 and 49 the
        // head is there but the body is short.
        if (first.outcome == Outcome::request) {
            EXPECT_EQ(cut, text.size());
        }
    }
    std::size_t scanned = 0;
    RequestParse last;
    for (std::size_t n = 1; n <= text.size(); ++n) {
        last = parseRequest(std::string_view(text).substr(0, n), scanned);
    }
    EXPECT_EQ(last.outcome, Outcome::request);
}

TEST(LocalRequestParse, HeaderLines) {
    const std::string buffer =
        "GET / HTTP/1.1\r\n"
        "Host:127.0.0.1:55180\r\n"
        "HOST \t:  127.0.0.1:55180  \t\r\n"
        "Origin: http://first\r\n"
        "origin: http://second\r\n"
        "X-No-Colon\r\n"
        "X-Nothing:\r\n"
        "X-Blank:   \r\n"
        "::x-lead:value:with:colons\r\n"
        "X-Double::v\r\n"
        " : no-name\r\n"
        "\r\n";
    const RequestParse parsed = parseRequest(buffer);
    ASSERT_EQ(parsed.outcome, Outcome::request);
    // Comparing the whole map also shows which lines leave no entry: the one without a colon, the
    // one with nothing after its colon, and the one with a blank name. Spaces after the colon are
    // enough to keep x-blank as an empty value. Names are lower-cased, the later origin wins, and
    // leading colons are skipped before x-lead, while the second colon of X-Double belongs to its
    // value.
    const std::map<std::string, std::string> expected = {
        {"host", "127.0.0.1:55180"},     {"origin", "http://second"}, {"x-blank", ""},
        {"x-lead", "value:with:colons"}, {"x-double", ":v"},
    };
    EXPECT_EQ(parsed.request.headers, expected);
}

TEST(LocalRequestParse, HeaderLookupTrimsAndDropsBlanks) {
    LocalRequest request;
    request.headers = {{"x-tovren-mutation", "\t m-1 \xc2\xa0"},  // NBSP is a space separator
                       {"x-tovren-run", " \t "},
                       {"x-other", "v"}};
    // A value is trimmed before it is judged, so one made only of blanks gives nullopt, just like
    // a missing header.
    EXPECT_EQ(request.mutationId(), std::optional<std::string>("m-1"));
    EXPECT_EQ(request.runId(), std::nullopt);
    EXPECT_EQ(request.header("x-other"), std::optional<std::string>("v"));
    EXPECT_EQ(request.header("x-missing"), std::nullopt);
}

}  // namespace
}  // namespace tovren
