#pragma once
// The page bridges and user scripts a launch may register: one table, a row
// each, in the order of registration. The shell's own rows are here; every
// other part hands over its rows through the build (PageBridgeRow). Launch
// planning walks the table with the launch's facts, the router takes each
// bridge's name, reply and refusal word from its row, and the tests read it
// rather than listing bridges again.
#include <span>
#include <vector>

#include "guards/PageBridgeRow.h"
#include "shell/ShellBridgeHost.h"

namespace tovren {

// The user scripts the delegate writes itself.
inline constexpr PageBridgeSlot partnerCleanupScriptSlot = "partnerCleanupScript";
inline constexpr PageBridgeSlot pageSecretScriptSlot = "pageSecretScript";

// Every row, in the order of registration.
std::span<const PageBridgeRow> pageBridgeTable();

// The factory of the shell's own row in this slot, whose table row has none;
// null for any other slot.
ShellBridgeFactory shellBridgeFactory(PageBridgeSlot slot);

// The rows this launch registers, in order. A copy that runs against another
// copy's server, or against a development address, registers nothing.
std::vector<PageBridgeRow> planRegistrations(const LaunchFacts& facts);

}  // namespace tovren
