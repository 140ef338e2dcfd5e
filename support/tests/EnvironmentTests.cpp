/*
 * Checks port parsing, reading of environment variables and the recorded command line. The last
 * two work on state shared by the whole process, so the tests unset their variable and put the
 * saved arguments back.
 */
#include "support/Environment.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace tovren {
namespace {

TEST(ParsePort, WholeDecimalPortsOnly) {
    using Port = std::optional<unsigned short>;
    // 65535 is the largest port and 65536 the first refused. The twenty-digit number must fail as
    // an overflow, not wrap round to some port.
    const std::pair<const char*, Port> cases[] = {
        {"8080", 8080},   {"+8080", 8080},
        {"65535", 65535}, {"1", 1},
        {"", {}},         {"+", {}},
        {"0", {}},        {"65536", {}},
        {"80a", {}},      {" 8080", {}},
        {"8080 ", {}},    {"-1", {}},
        {"++1", {}},      {"99999999999999999999", {}},
        {"0x50", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parsePort(text), expected) << '"' << text << '"';
    }
    // The view includes the zero byte; a parser that stopped there would wrongly read 80.
    EXPECT_EQ(parsePort(std::string_view("80\0", 3)), Port{});
}

TEST(EnvironmentValue, SetEmptyAndUnset) {
    ASSERT_EQ(::setenv("TOVREN_SUPPORT_TEST_VAR", "a=b", 1), 0);
    EXPECT_EQ(environmentValue("TOVREN_SUPPORT_TEST_VAR"), std::optional<std::string>("a=b"));
    // The value itself contains '=', so the pair is right only if the entry is split at the first
    // one.
    const auto pairs = environmentPairs();
    EXPECT_NE(std::find(pairs.begin(), pairs.end(),
                        std::pair<std::string, std::string>("TOVREN_SUPPORT_TEST_VAR", "a=b")),
              pairs.end());

    ASSERT_EQ(::setenv("TOVREN_SUPPORT_TEST_VAR", "", 1), 0);
    EXPECT_EQ(environmentValue("TOVREN_SUPPORT_TEST_VAR"), std::optional<std::string>(""));

    // Unset must give nullopt, unlike the empty value just before.
    ASSERT_EQ(::unsetenv("TOVREN_SUPPORT_TEST_VAR"), 0);
    EXPECT_EQ(environmentValue("TOVREN_SUPPORT_TEST_VAR"), std::nullopt);
}

TEST(CommandLine, RecordsAndFindsExactFlags) {
    const auto saved = CommandLine::arguments();
    char program[] = "/opt/Tovren.app/Contents/MacOS/Tovren";
    char flag[] = "--qa";
    char value[] = "--port=8080";
    char* argv[] = {program, flag, value, nullptr};
    CommandLine::set(3, argv);
    EXPECT_EQ(CommandLine::arguments(), (std::vector<std::string>{program, "--qa", "--port=8080"}));
    EXPECT_TRUE(CommandLine::contains("--qa"));
    // Flags are compared whole, so "--port" does not match "--port=8080".
    EXPECT_FALSE(CommandLine::contains("--port"));
    EXPECT_FALSE(CommandLine::contains("--QA"));

    CommandLine::set(std::vector<std::string>{"tovren"});
    EXPECT_FALSE(CommandLine::contains("--qa"));
    CommandLine::set(saved);
}

}  // namespace
}  // namespace tovren
