#pragma once
// The command-line flags of start-up: exact, case-sensitive, whole arguments
// anywhere on the command line, in any order.
#include <string>
#include <vector>

namespace tovren {

struct LaunchFlags {
    bool isolated = false;           // --qa-isolated: a test run
    bool agentd = false;             // --qa-agentd
    bool mcp = false;                // --qa-mcp
    bool health = false;             // --qa-health
    bool calendar = false;           // --qa-calendar
    bool weatherOffline = false;     // --qa-weather-offline
    bool resume = false;             // --qa-resume
    bool keychain = false;           // --qa-keychain (read by the delegate)
    bool blocker = false;            // --qa-blocker (read by the delegate)
    bool partnerLinks = false;       // --qa-partner-links (read by the delegate)
    bool skySelfcheck = false;       // --sky-selfcheck
    bool calendarSelfcheck = false;  // --calendar-selfcheck
    bool renamedLoginOn = false;     // --tovren-renamed-login-on

    // argv[0] is not a flag and is skipped.
    static LaunchFlags from(const std::vector<std::string>& arguments);

    bool operator==(const LaunchFlags&) const = default;
};

}  // namespace tovren
