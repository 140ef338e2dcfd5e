#include "shell/LaunchRegistrations.h"

namespace tovren {

std::vector<PlannedRegistration> planRegistrations(const LaunchFacts& facts) {
    // A copy that runs against another copy's server, or against a
    // development address, registers nothing.
    if (facts.ownership != ServerOwnership::own) return {};
    std::vector<PlannedRegistration> plan = {
        {PageBridgeSlot::audio, "tovrenAudio", false},
        {PageBridgeSlot::focus, "tovrenFocus", false},
        {PageBridgeSlot::focusWindow, "tovrenFocusWindow", false},
    };
    if (facts.partnerSession == LaunchFacts::PartnerSession::none) {
        plan.push_back({PageBridgeSlot::partnerCleanupScript, {}, false});
    }
    plan.push_back({PageBridgeSlot::pageSecretScript, {}, false});
    plan.push_back({PageBridgeSlot::sky, "tovrenSky", true});
    if (facts.port == installedServerPort)
        plan.push_back({PageBridgeSlot::external, "tovrenExternal", false});
    if (facts.bundleCanNotify) plan.push_back({PageBridgeSlot::notify, "tovrenNotify", true});
    if (facts.blockerAllowed) plan.push_back({PageBridgeSlot::blocker, "tovrenBlocker", true});
    plan.push_back({PageBridgeSlot::native, "tovrenNative", true});
    const bool calendar = (facts.isolated && facts.qaCalendar) || facts.development ||
                          (!facts.isolated && facts.appURL == installedServerOrigin);
    if (calendar) plan.push_back({PageBridgeSlot::calendar, "tovrenCalendar", true});
    return plan;
}

std::string_view senderRefusal(PageBridgeSlot slot) {
    switch (slot) {
        case PageBridgeSlot::sky:
        case PageBridgeSlot::notify:
        case PageBridgeSlot::calendar:
            return "invalid";
        default:
            return "forbidden";
    }
}

}  // namespace tovren
