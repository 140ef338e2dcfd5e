/*
 * Tests how AgentdStatus turns the port variable's text into a number and how it keeps and logs a
 * reason. The port cases hand the text over directly, so the process environment stays untouched.
 */
#include "agent/AgentdStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/Log.h"

namespace tovren {
namespace {

TEST(AgentdStatusPort, ReadsTheVariableOrFallsBack) {
    struct Case {
        const char* value;  // nullptr: unset
        unsigned short port;
    } cases[] = {
        {nullptr, 55181},  {"", 55181},      {"55191", 55191}, {"+55191", 55191},
        {"0", 55181},      {"70000", 55181}, {"abc", 55181},   {" 55191", 55181},
        {"55191 ", 55181}, {"65535", 65535}, {"-1", 55181},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // A null value becomes nullopt, so an unset variable and an empty one are separate cases,
        // both expecting 55181.
        const auto variable = c.value ? std::optional<std::string>(c.value) : std::nullopt;
        EXPECT_EQ(AgentdStatus::portFrom(variable), c.port);
    }
}

TEST(AgentdStatusReason, StoredUnderTheLockAndLogged) {
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    AgentdStatus status;
    EXPECT_EQ(status.reason(), std::nullopt);
    status.report(std::string("node not found"));
    EXPECT_EQ(status.reason(), "node not found");
    status.report(std::nullopt);
    EXPECT_EQ(status.reason(), std::nullopt);
    // The sink refers to the local `lines`, so it is taken out before the ASSERT below, which can
    // return early.
    setLogSink({});
    ASSERT_EQ(lines.size(), 1u) << "clearing the reason writes nothing";
    EXPECT_EQ(lines[0], "[tovren] agentd: node not found");
}

TEST(AgentdStatusReason, EachStatusKeepsItsOwnReason) {
    AgentdStatus first;
    AgentdStatus second;
    first.report(std::string("node not found"));
    EXPECT_EQ(second.reason(), std::nullopt);
    // A reader on another thread sees either value whole, never a torn one.
    std::thread writer([&] {
        // Odd rounds store "b" and even rounds clear it, so those are the two states the reader
        // may see.
        for (int i = 0; i < 1000; ++i)
            second.report(i % 2 ? std::optional<std::string>("b") : std::nullopt);
    });
    for (int i = 0; i < 1000; ++i) {
        const auto seen = second.reason();
        EXPECT_TRUE(!seen || *seen == "b");
    }
    // The thread uses `second` by reference, so it must end before the test's locals go.
    writer.join();
}

}  // namespace
}  // namespace tovren
