#pragma once
// The page bridges and user scripts a launch may register: one table, a row
// each, in the order of registration. Launch planning walks it with the
// launch's facts, the router takes each bridge's name, reply and refusal word
// from its row, and the tests read it rather than listing bridges again.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/LocalPorts.h"
#include "support/ServerOwnership.h"

namespace tovren {

class AppDelegate;
class PageMessageHandler;

enum class PageBridgeSlot {
    audio,
    focus,
    focusWindow,
    partnerCleanupScript,  // user script
    pageSecretScript,      // user script
    sky,
    external,
    notify,
    blocker,
    native,
    calendar,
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

// Makes a bridge for this launch, in the subsystem that owns it.
using PageBridgeFactory = std::shared_ptr<PageMessageHandler> (*)(AppDelegate&);

struct PageBridgeRow {
    PageBridgeSlot slot;
    std::string_view name;  // the script-message name; empty for a user script
    bool replies = false;
    // The error a bridge with reply answers to a sender that is not the
    // application's main frame: each bridge keeps the word its page code knows.
    std::string_view refusal = "forbidden";
    // Whether a launch that owns the server registers the row; null: always.
    bool (*registers)(const LaunchFacts&) = nullptr;
    // Null for a user script, which the delegate writes itself.
    PageBridgeFactory make = nullptr;
    bool operator==(const PageBridgeRow&) const = default;
};

// Every row, in the order of registration.
std::span<const PageBridgeRow> pageBridgeTable();

// The rows this launch registers, in order. A copy that runs against another
// copy's server, or against a development address, registers nothing.
std::vector<PageBridgeRow> planRegistrations(const LaunchFacts& facts);

}  // namespace tovren
