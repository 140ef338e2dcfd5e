/*
 * Builds the help and version texts as finished strings that end in a newline, reading no state
 * and printing nothing, so that a caller can write them out unchanged.
 */
#include "shell/CommandLineHelp.h"

namespace tovren::CommandLineHelp {

// The manual page's options (shell/packaging/tovren.1.in), in its order; the
// manual page's test holds the two lists to each other.
std::string options() {
    // The adjacent literals join into one string, so a line without its own \n runs into the next.
    // Descriptions start after 24 characters: two spaces, the 20 of the longest option names
    // (--calendar-selfcheck, --qa-weather-offline) and two more spaces. A longer option name means
    // moving the whole column.
    return "Usage: tovren [tovren://link ...]\n"
           "       tovren --calendar-selfcheck | --sky-selfcheck\n"
           "       tovren --help | --version\n"
           "Starts Tovren, or brings the running copy's window forward and hands it\n"
           "the tovren:// links.\n"
           "\n"
           "Options:\n"
           "  --calendar-selfcheck  check the calendar mirror against the session's\n"
           "                        calendar store, then end (status 0, or 5)\n"
           "  --sky-selfcheck       fetch a forecast from the weather service, then end\n"
           "                        (status 0, 2, 3 or 4)\n"
           "  -h, --help            print these options, then end\n"
           "  --version             print the version, then end\n"
           "\n"
           "Test runs, for automated tests:\n"
           "  --qa-isolated         a test run in the folder TOVREN_DATA_DIR names, on the\n"
           "                        ports TOVREN_PORT and TOVREN_AGENT_PORT name\n"
           "  --qa-calendar         mirror into a calendar of the test run's own\n"
           "  --qa-weather-offline  the weather's forecasts fail\n"
           "  --qa-resume           run again in the folder of an earlier test run\n"
           "  --qa-blocker          block, with the blocking state in the test folder\n"
           "  --qa-keychain         keep the partner session in the Secret Service\n"
           "  --qa-partner-links    take tovren:// links\n"
           "\n"
           "An option Tovren does not know is refused (status 2); other arguments\n"
           "that are not tovren:// links are ignored. The manual page, tovren(1),\n"
           "says more.\n";
}

// The std::string comes first because + cannot join two string literals. With TOVREN_VERSION
// defined as "1.2.0" the result is "tovren 1.2.0" and a newline.
std::string version() { return std::string("tovren ") + TOVREN_VERSION + "\n"; }

}  // namespace tovren::CommandLineHelp
