#pragma once
// The command-line flags of start-up: exact, case-sensitive, whole arguments
// anywhere on the command line, in any order. Any other argument that is
// written as an option (a hyphen and more) is none of them; the rest (the
// links and files the desktop passes) are no flags.
#include <optional>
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
    bool help = false;               // --help, -h
    bool version = false;            // --version

    // argv[0] is not a flag and is skipped.
    static LaunchFlags from(const std::vector<std::string>& arguments);
    // The first argument written as an option that is none of the flags;
    // none when there is none.
    static std::optional<std::string> unknownOption(const std::vector<std::string>& arguments);

    bool operator==(const LaunchFlags&) const = default;
};

}  // namespace tovren
