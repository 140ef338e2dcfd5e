#pragma once
// Ritual notifications through GIO: a GNotification sent by the application,
// whose click activates the application's "open-ritual" action with the
// notification's route. The desktop has no per-application permission
// prompt: notifications count as granted while the session has a
// notification service, running or one the bus starts on demand, and as
// denied without one.
#include <memory>

#include "app/shell/RitualNotificationBridge.h"

typedef struct _GApplication GApplication;
typedef struct _GDBusConnection GDBusConnection;

namespace tovren {

// `bus`: the bus asked about the notification service; none: the session bus.
std::shared_ptr<RitualNotificationCenter> makeGioRitualNotificationCenter(
    GApplication* application, GDBusConnection* bus = nullptr);

// The action a notification's click activates, with the route as its text
// parameter ("app." + this name).
inline constexpr const char* ritualOpenAction = "open-ritual";

}  // namespace tovren
