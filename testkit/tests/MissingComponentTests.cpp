/*
 * Runs the skip macro under several values of the CI variable and checks the kind and text of the
 * one result it reports. Each round sets the variable for its own scope and catches the macro's
 * result in a fake reporter, so a skip or failure provoked on purpose is not counted as this
 * test's own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testkit/MissingComponent.h"
#include "testkit/ScopedVariable.h"

namespace tovren::testkit {
namespace {

using ::testing::HasSubstr;
using ::testing::TestPartResult;

// A function of its own, so that a return inside the macro leaves only this function and the
// checks after the call still run.
void needsAFrobnicator() { TOVREN_SKIP_MISSING("the frobnicator is not installed"); }

// A missing component skips the test on a developer's machine and fails it
// under CI, naming what is missing either way.
TEST(MissingComponent, SkipsOutsideCIAndFailsUnderIt) {
    struct Case {
        std::optional<std::string> ci;
        TestPartResult::Type outcome;
    };
    // A variable set to "false" is expected to skip just as an unset one does: being set is not
    // enough.
    for (const Case& c : {Case{std::nullopt, TestPartResult::kSkip},
                          Case{"", TestPartResult::kSkip}, Case{"false", TestPartResult::kSkip},
                          Case{"true", TestPartResult::kFatalFailure}}) {
        SCOPED_TRACE(c.ci.value_or("(unset)"));
        ScopedVariable ci("CI", c.ci);
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            needsAFrobnicator();
        }
        // Stops on a wrong count, because asking an empty array for result 0 aborts the program.
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.GetTestPartResult(0).type(), c.outcome);
        EXPECT_THAT(results.GetTestPartResult(0).message(),
                    HasSubstr("the frobnicator is not installed"));
    }
}

}  // namespace
}  // namespace tovren::testkit
