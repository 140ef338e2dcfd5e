#pragma once
// Which page bridges and user scripts a launch registers, in which order, and
// under which conditions: the one place that decides it. The delegate walks
// the plan and makes each entry whose bridge exists in this build.
#include <string>
#include <string_view>
#include <vector>

#include "support/LocalPorts.h"
#include "support/ServerOwnership.h"

namespace tovren {

enum class PageBridgeSlot {
    audio,                 // "tovrenAudio", no reply
    focus,                 // "tovrenFocus", no reply
    focusWindow,           // "tovrenFocusWindow", no reply
    partnerCleanupScript,  // user script
    pageSecretScript,      // user script
    sky,                   // "tovrenSky", reply
    external,              // "tovrenExternal", no reply
    notify,                // "tovrenNotify", reply
    blocker,               // "tovrenBlocker", reply
    native,                // "tovrenNative", reply
    calendar,              // "tovrenCalendar", reply
};

struct PlannedRegistration {
    PageBridgeSlot slot;
    std::string_view name;  // empty for user scripts
    bool replies = false;
    bool operator==(const PlannedRegistration&) const = default;
};

struct LaunchFacts {
    ServerOwnership ownership = ServerOwnership::failed;
    bool isolated = false;
    bool development = false;
    bool qaCalendar = false;                    // --qa-calendar
    unsigned short port = installedServerPort;  // the local server's port
    std::string appURL;                         // the web address as loaded
    bool bundleCanNotify = false;               // the bundle may post notifications
    bool blockerAllowed = false;                // the blocker wiring's own conditions hold
    enum class PartnerSession { none, stored, unreadable };
    PartnerSession partnerSession = PartnerSession::none;
};

std::vector<PlannedRegistration> planRegistrations(const LaunchFacts& facts);

// The error a bridge with reply answers to a sender that is not the
// application's main frame: each bridge keeps the word its page code knows.
std::string_view senderRefusal(PageBridgeSlot slot);

}  // namespace tovren
