#pragma once
// One row of the table of page bridges and user scripts a launch may
// register, and the launch's facts its condition reads. The shell and each
// subsystem hand their rows over through the build (tovren_register BRIDGES
// in their build files); the shell's table (shell/LaunchRegistrations.h)
// holds them all in the order of their places.
#include <memory>
#include <string>
#include <string_view>

#include "support/LocalPorts.h"
#include "support/ServerOwnership.h"

namespace tovren {

class PageBridgeHost;
class PageMessageHandler;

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

// A row's own word for itself, unique in the table ("sky", "calendar"):
// tests name a row by it.
using PageBridgeSlot = std::string_view;

// Makes a bridge for this launch, in the subsystem that owns it, over the
// page's host.
using PageBridgeFactory = std::shared_ptr<PageMessageHandler> (*)(PageBridgeHost&);

struct PageBridgeRow {
    // The order of registration: rows register by increasing place, and no
    // two rows share one.
    int place = 0;
    PageBridgeSlot slot;
    std::string_view name;  // the script-message name; empty for a user script
    bool replies = false;
    // The error a bridge with reply answers to a sender that is not the
    // application's main frame: each bridge keeps the word its page code knows.
    std::string_view refusal = "forbidden";
    // Whether a launch that owns the server registers the row; null: always.
    bool (*registers)(const LaunchFacts&) = nullptr;
    // Null for a user script, which the delegate writes itself, and for the
    // shell's own rows, whose factories the shell keeps.
    PageBridgeFactory make = nullptr;
    bool operator==(const PageBridgeRow&) const = default;
};

}  // namespace tovren
