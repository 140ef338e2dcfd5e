#include "settings/LaunchFlags.h"

#include <string_view>
#include <utility>

namespace tovren {

LaunchFlags LaunchFlags::from(const std::vector<std::string>& arguments) {
    LaunchFlags flags;
    const std::pair<std::string_view, bool LaunchFlags::*> table[] = {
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
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        for (const auto& [name, field] : table) {
            if (arguments[i] == name) flags.*field = true;
        }
    }
    return flags;
}

}  // namespace tovren
