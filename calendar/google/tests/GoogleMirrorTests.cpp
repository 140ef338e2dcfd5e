/*
 * Pins down the pure rules for mirroring tasks into Google Calendar: when and how long to wait
 * before a retry, how to read the error reason from an answer, and how event ids are made and
 * checked. The current time and the random number are passed in as arguments, so the expected
 * delays are exact.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/google/GoogleMirror.h"
#include "support/Json.h"

namespace tovren::google {
namespace {

using GoogleMirror::retryDelayMs;

TEST(GoogleMirror, BackOffFollowsTheRetryNumberAndJitter) {
    struct Case {
        double random;
        std::int64_t expected[3];
    };
    // The values fit 1000 ms times 5 for each further retry, scaled by 0.8 + 0.4 * random. With
    // 0.99999 the first delay is 1199.996 ms, which must be rounded to 1200, not cut to 1199.
    for (const Case& c : {Case{0.0, {800, 4000, 20000}}, Case{0.5, {1000, 5000, 25000}},
                          Case{0.99999, {1200, 6000, 30000}}}) {
        for (int status : {429, 500, 503, 599})
            for (int retry = 1; retry <= 3; ++retry)
                EXPECT_EQ(retryDelayMs(retry, status, std::nullopt, std::nullopt, c.random, 0),
                          c.expected[retry - 1])
                    << status << " retry " << retry << " random " << c.random;
    }
    // No HTTP answer at all is retried like a server error.
    EXPECT_EQ(retryDelayMs(1, std::nullopt, std::nullopt, std::nullopt, 0, 0), 800);
}

TEST(GoogleMirror, RefusesWhatIsNotWorthRetrying) {
    // Retries are numbered 1 to 3; the numbers on either side get no delay.
    for (int retry : {0, 4}) EXPECT_EQ(retryDelayMs(retry, 503, {}, {}, 0, 0), std::nullopt);
    for (int status : {400, 401, 404, 409, 600, 302})
        EXPECT_EQ(retryDelayMs(1, status, {}, {}, 0, 0), std::nullopt) << status;
    // A 403 is retried just for the two rate-limit reasons below, and their spelling is
    // case-sensitive.
    EXPECT_EQ(retryDelayMs(1, 403, std::nullopt, {}, 0, 0), std::nullopt);
    EXPECT_EQ(retryDelayMs(1, 403, std::string("forbidden"), {}, 0, 0), std::nullopt);
    EXPECT_EQ(retryDelayMs(1, 403, std::string("RateLimitExceeded"), {}, 0, 0), std::nullopt);
    EXPECT_EQ(retryDelayMs(1, 403, std::string("rateLimitExceeded"), {}, 0, 0), 800);
    EXPECT_EQ(retryDelayMs(2, 403, std::string("userRateLimitExceeded"), {}, 0, 0), 4000);
}

TEST(GoogleMirror, RetryAfterRaisesOrCancelsTheWait) {
    const double now = 784111777000.0;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* header;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"2", 2000},
        {"60", 60000},
        {"61", std::nullopt},
        {"  3\t", 3000},
        {"", 800},
        {"   ", 800},
        {"1.5", 800},
        {"-1", 800},
        {"tomorrow", 800},
        {"Sun, 06 Nov 1994 08:49:47 GMT", 10000},
        {"Sun, 06 Nov 1994 08:40:00 GMT", 800},  // in the past: plain back-off
        {"Sun, 06 Nov 1994 08:59:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47 PST", 800},
        {"Sun, 31 Nov 1994 08:49:47 GMT", 800},
    };
    // With retry 1 and random 0 the plain back-off is 800 ms, which also stands in for an
    // unreadable header. 08:49:47 lies 10 s after now and gives 10000; 08:59:37 lies 600 s ahead,
    // beyond the 60 s limit, and cancels the retry.
    for (const auto& c : cases)
        EXPECT_EQ(retryDelayMs(1, 503, {}, std::string(c.header), 0, now), c.expected) << c.header;
    // A date 7 s in the past is a wait of zero, not a missing value.
    EXPECT_EQ(GoogleMirror::retryAfterMs(std::string("Sun, 06 Nov 1994 08:49:30 GMT"), now), 0.0);
}

// Later entries are not searched for a reason, yet one that is not an object, such as the 3 below,
// voids the whole list.
TEST(GoogleMirror, ErrorReasonReadsOnlyTheFirstEntry) {
    struct Case {
        const char* body;
        std::optional<std::string> reason;
    } cases[] = {
        {R"({"error":{"errors":[{"reason":"rateLimitExceeded"},{"reason":"x"}]}})",
         "rateLimitExceeded"},
        {R"({"error":{"errors":[]}})", std::nullopt},
        {R"({"error":{"errors":[{"domain":"x"},{"reason":"rateLimitExceeded"}]}})", std::nullopt},
        {R"({"error":{"errors":[{"reason":"a"}, 3]}})", std::nullopt},
        {R"({"error":"rateLimitExceeded"})", std::nullopt},
        {R"({"error":{"errors":[{"reason":7}]}})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(GoogleMirror::errorReason(c.body), c.reason) << c.body;
}

TEST(GoogleMirror, EventIdsAreBase32HexOfTheTaskId) {
    // The 24 bits of "abc" split into 01100 00101 10001 00110 0011, padded to 00110, which are the
    // digits c5h66 after the prefix tv0.
    EXPECT_EQ(GoogleMirror::eventId("abc"), "tv0c5h66");
    EXPECT_EQ(GoogleMirror::eventId(""), std::nullopt);
    // 638 bytes are 5104 bits, or 1021 digits, and the prefix makes 1024. One byte more needs 1023
    // digits, 1026 in total, and is refused.
    const auto longest = GoogleMirror::eventId(std::string(638, 'x'));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 1024u);
    EXPECT_EQ(GoogleMirror::eventId(std::string(639, 'x')), std::nullopt);

    // A valid id is a string of 5 to 1024 characters from 0-9 and a-v in lower case, so "w" fails
    // and so does the number 12345.
    struct Case {
        Json value;
        bool valid;
    } cases[] = {
        {"tv0c5h66", true},
        {"01234", true},
        {"vvvvv", true},
        {"0123", false},
        {std::string(1024, 'a'), true},
        {std::string(1025, 'a'), false},
        {"tv0C5H66", false},
        {"abcdw", false},
        {"ab-cd", false},
        {12345, false},
        {Json::object(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GoogleMirror::validEventId(&c.value), c.valid) << c.value.dump();
    EXPECT_FALSE(GoogleMirror::validEventId(nullptr));
}

}  // namespace
}  // namespace tovren::google
