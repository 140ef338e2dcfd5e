/*
 * Checks that HTTP dates are read in one fixed layout, by comparing the parsed instant with its
 * ISO 8601 text.
 */
#include "support/HttpDate.h"

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(HttpDate, ReadsTheFixedFormOnly) {
    auto parsed = parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(iso8601::format(*parsed), "1994-11-06T08:49:37Z");
    EXPECT_EQ(iso8601::format(*parseHttpDate("Thu, 29 Feb 2024 23:59:59 UTC")),
              "2024-02-29T23:59:59Z");
    // Among the refusals are a zone other than GMT or UTC, a lower-case month, a one-digit day and
    // hour 24.
    for (const char* text :
         {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
          "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 06 nov 1994 08:49:37 GMT",
          "Sun, 6 Nov 1994 08:49:37 GMT", "Fri, 29 Feb 2023 00:00:00 GMT",
          "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ", "120", ""})
        EXPECT_FALSE(parseHttpDate(text)) << text;
}

}  // namespace
}  // namespace tovren
