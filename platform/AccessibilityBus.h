#pragma once
// The desktop's accessibility bus (AT-SPI): where assistive technologies
// and the applications they read meet.
#include <string>
#include <variant>

typedef struct _GDBusConnection GDBusConnection;

namespace tovren::AccessibilityBus {

// A new private connection to the bus, at AT_SPI_BUS_ADDRESS when that is
// set, else where the session bus's launcher ("org.a11y.Bus") says; or why
// there is none. The caller owns the connection (g_object_unref).
std::variant<GDBusConnection*, std::string> connect();

}  // namespace tovren::AccessibilityBus
