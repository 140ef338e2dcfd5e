#pragma once
// A client of a test's own bus (testkit::PrivateBus) that stands in for a
// service: its own connection, which may take the service's name.
#include <gio/gio.h>

#include <string>

#include "platform/GObjectPtr.h"

namespace tovren::test {

// A connection of its own to the bus at `address`; a test failure and null
// when it cannot be made.
GObjectPtr<GDBusConnection> connectToBus(const std::string& address);

// Takes `name` on the bus as its primary owner; a fatal test failure when
// the bus refuses.
void ownBusName(GDBusConnection* connection, const char* name);

}  // namespace tovren::test
