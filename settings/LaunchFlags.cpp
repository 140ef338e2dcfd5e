/*
 * Turns the command line into a set of bools and finds the first option it does not know. Both
 * functions walk one table that pairs a spelling with the member it sets, so a row added there is
 * at once parsed and accepted as known. They share no other state, and either can be called
 * without the other.
 */
#include "settings/LaunchFlags.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace tovren {

namespace {

using Flag = std::pair<std::string_view, bool LaunchFlags::*>;

// Two rows may name the same member, as --help and -h do.
constexpr Flag kFlags[] = {
    {"--qa-isolated", &LaunchFlags::isolated},
    {"--qa-agentd", &LaunchFlags::agentd},
    {"--qa-mcp", &LaunchFlags::mcp},
    {"--qa-health", &LaunchFlags::health},
    {"--qa-calendar", &LaunchFlags::calendar},
    {"--qa-weather-offline", &LaunchFlags::weatherOffline},
    {"--qa-resume", &LaunchFlags::resume},
    {"--qa-keychain", &LaunchFlags::keychain},
    {"--qa-blocker", &LaunchFlags::blocker},
    {"--qa-partner-links", &LaunchFlags::partnerLinks},
    {"--sky-selfcheck", &LaunchFlags::skySelfcheck},
    {"--calendar-selfcheck", &LaunchFlags::calendarSelfcheck},
    {"--tovren-renamed-login-on", &LaunchFlags::renamedLoginOn},
    {"--help", &LaunchFlags::help},
    {"-h", &LaunchFlags::help},
    {"--version", &LaunchFlags::version},
};

}  // namespace

LaunchFlags LaunchFlags::from(const std::vector<std::string>& arguments) {
    LaunchFlags flags;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // An argument without a match changes nothing, and a repeated flag sets true again;
        // neither is an error here.
        for (const auto& [name, field] : kFlags) {
            if (arguments[i] == name) flags.*field = true;
        }
    }
    return flags;
}

std::optional<std::string> LaunchFlags::unknownOption(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone hyphen is no option; links and file paths never begin with
        // one.
        if (argument.size() < 2 || argument.front() != '-') continue;
        // Names are compared whole: --qa-health=1 equals no row, so it is returned as unknown.
        const bool known = std::any_of(std::begin(kFlags), std::end(kFlags),
                                       [&](const Flag& flag) { return argument == flag.first; });
        if (!known) return argument;
    }
    return std::nullopt;
}

}  // namespace tovren
