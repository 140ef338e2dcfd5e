/*
 * Checks that a reply passes with status and body unchanged if the body is JSON, or empty with
 * status 204, and otherwise becomes a 502 with a fixed JSON error.
 */
#include "guards/ProxyJSON.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(ProxyJSONTest, PassesJsonAndEmpty204Only) {
    const std::string invalid = "{\"error\":\"invalid engine response\"}";
    // Bare values such as null and 17 count as JSON, not just objects and arrays, and error
    // statuses such as 404 are kept.
    struct Case {
        int status;
        std::string body;
        int expectedStatus;
        std::string expectedBody;
    } cases[] = {
        {204, "", 204, ""},
        {200, "", 502, invalid},
        {500, "", 502, invalid},
        {200, "{\"a\":1}", 200, "{\"a\":1}"},
        {404, "{\"error\":\"no\"}", 404, "{\"error\":\"no\"}"},
        {200, "\"word\"", 200, "\"word\""},
        {200, "null", 200, "null"},
        {200, "17", 200, "17"},
        {200, "<html>hi</html>", 502, invalid},
        {200, "{\"a\":", 502, invalid},
        {204, "{}", 204, "{}"},
        {201, "[1, 2]", 201, "[1, 2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        auto [status, body] = ProxyJSON::response(c.status, c.body);
        EXPECT_EQ(status, c.expectedStatus);
        EXPECT_EQ(body, c.expectedBody);
    }
}

}  // namespace
}  // namespace tovren
