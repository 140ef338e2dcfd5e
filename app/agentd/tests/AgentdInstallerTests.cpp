/*
 * Tests the daemon's port and the unavailability reason through AgentdInstaller's static
 * functions. Both rest on process-wide state, the environment and one stored reason, so each test
 * puts back what it changed.
 */
#include "app/agentd/AgentdInstaller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/Log.h"

namespace tovren {
namespace {

TEST(AgentdInstallerPort, ReadsTheVariableOrFallsBack) {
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
        // The variable is set or removed anew for each case, because port() reads the environment
        // at every call.
        if (c.value)
            setenv("TOVREN_AGENT_PORT", c.value, 1);
        else
            unsetenv("TOVREN_AGENT_PORT");
        EXPECT_EQ(AgentdInstaller::port(), c.port);
    }
    unsetenv("TOVREN_AGENT_PORT");
}

TEST(AgentdInstallerReason, StoredUnderTheLockAndLogged) {
    std::vector<std::string> lines;
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    AgentdInstaller::report(std::string("node not found"));
    EXPECT_EQ(AgentdInstaller::reason(), "node not found");
    // Clearing is checked here and also keeps the static reason from outliving this test.
    AgentdInstaller::report(std::nullopt);
    EXPECT_EQ(AgentdInstaller::reason(), std::nullopt);
    // Taken out before the ASSERT can return, since the sink refers to the local `lines`.
    setLogSink({});
    ASSERT_EQ(lines.size(), 1u) << "clearing the reason writes nothing";
    EXPECT_EQ(lines[0], "[tovren] agentd: node not found");
}

}  // namespace
}  // namespace tovren
