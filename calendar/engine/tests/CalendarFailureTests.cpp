/*
 * Pins the text code of each listed CalendarFailure case and checks that failures compare and hash
 * by case, and that one can be thrown and caught as a std::exception.
 */
#include "calendar/engine/CalendarFailure.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(CalendarFailure, EachCaseHasItsCode) {
    const std::pair<CalendarFailure::Case, std::string_view> rows[] = {
        {CalendarFailure::invalid, "invalid"},
        {CalendarFailure::noAccess, "no-access"},
        {CalendarFailure::staleEpoch, "stale-epoch"},
        {CalendarFailure::stale, "stale"},
        {CalendarFailure::staleSettings, "stale-settings"},
        {CalendarFailure::writeOff, "write-off"},
        {CalendarFailure::needsWrite, "needs-write"},
        {CalendarFailure::problem, "problem"},
        {CalendarFailure::previousPending, "previous-pending"},
        {CalendarFailure::staleGuard, "stale-guard"},
        {CalendarFailure::busy, "busy"},
    };
    // Needs a hash that agrees with equality; 11 entries at the end mean that no two cases compare
    // equal.
    std::unordered_set<CalendarFailure> distinct;
    for (const auto& [value, code] : rows) {
        CalendarFailure failure(value);
        EXPECT_EQ(failure.code(), code);
        // A string_view need not end in a null character, so it is copied into a string for the C
        // comparison.
        EXPECT_STREQ(failure.what(), std::string(code).c_str());
        distinct.insert(failure);
    }
    EXPECT_EQ(distinct.size(), 11u);
    EXPECT_EQ(CalendarFailure(CalendarFailure::previousPending).code().size(), 16u);
}

TEST(CalendarFailure, ComparesByCaseAndIsThrownAsAnError) {
    EXPECT_EQ(CalendarFailure(CalendarFailure::busy), CalendarFailure(CalendarFailure::busy));
    EXPECT_NE(CalendarFailure(CalendarFailure::invalid),
              CalendarFailure(CalendarFailure::noAccess));
    // Catching the base type shows that handlers which know nothing of CalendarFailure still get
    // the code through what().
    try {
        throw CalendarFailure(CalendarFailure::staleGuard);
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "stale-guard");
    }
}

}  // namespace
}  // namespace tovren
