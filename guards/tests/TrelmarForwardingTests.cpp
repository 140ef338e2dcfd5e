/*
 * Checks the two header filters of TrelmarDoor: what a forwarded request keeps, and which version
 * headers of a response are passed back. Both are called as plain functions on hand-made values,
 * with no network involved.
 */
#include "guards/TrelmarDoor.h"

#include <gtest/gtest.h>

#include "support/HttpClient.h"

namespace tovren {
namespace {

TEST(TrelmarForwarding, RequestLosesThePageHeadersAndTakesTheContentType) {
    HttpRequest request;
    // Mixed and lower case stand side by side because header names must be matched without regard
    // to case.
    request.headers = {{"Origin", "http://127.0.0.1:55180"},
                       {"X-Tovren-Page-Secret", "secret"},
                       {"x-tovren-sidecar", "x"},
                       {"Content-Type", "text/plain"},
                       {"x-kept", "1"}};
    auto forwarded = TrelmarDoor::forwardedRequest(request, std::string("application/json"));
    // Lists are compared in order: kept headers come first and the new content type is appended,
    // replacing the old one. Without a new type the request's own stays.
    EXPECT_EQ(forwarded.headers, (std::vector<std::pair<std::string, std::string>>{
                                     {"x-kept", "1"}, {"content-type", "application/json"}}));
    auto without = TrelmarDoor::forwardedRequest(request, std::nullopt);
    EXPECT_EQ(without.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "text/plain"}, {"x-kept", "1"}}));
}

TEST(TrelmarForwarding, VersionHeadersAreWholeIntegers) {
    // A value passes if it is an optional sign and digits that fit a signed 64-bit integer, with
    // nothing after them. It is copied as text, so "+7" keeps its plus.
    struct Case {
        std::string value;
        bool copied;
    } cases[] = {{"7", true},
                 {"-2", true},
                 {"+7", true},
                 {"0", true},
                 {"1.5", false},
                 {"7 ", false},
                 {"abc", false},
                 {"", false},
                 {"+", false},
                 {"-", false},
                 {"9223372036854775807", true},
                 {"9223372036854775808", false},
                 {"-9223372036854775808", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        HttpResponse response;
        response.headers["x-tovren-trelmar-gen"] = c.value;
        auto found = TrelmarDoor::versionHeaders(response);
        if (c.copied) {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0],
                      (std::pair<std::string, std::string>{"X-Tovren-Trelmar-Gen", c.value}));
        } else {
            EXPECT_TRUE(found.empty());
        }
    }
    HttpResponse both;
    // Given here with rev first, but the result must have Gen first.
    both.headers = {{"x-tovren-trelmar-rev", "3"}, {"x-tovren-trelmar-gen", "4"}};
    auto found = TrelmarDoor::versionHeaders(both);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, "X-Tovren-Trelmar-Gen");
    EXPECT_EQ(found[1].first, "X-Tovren-Trelmar-Rev");
}

}  // namespace
}  // namespace tovren
