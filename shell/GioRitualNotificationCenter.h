#pragma once
// Ritual notifications through GIO: sent to the freedesktop notification
// service with the desktop's new-message sound (GTK's notification service
// where no such service answers), always under the one desktop identity (the
// program name), whatever port the copy runs on; a click activates the application's "open-ritual"
// action with the notification's route. The desktop has no per-application permission
// prompt: notifications count as granted while the session has a
// notification service, running or one the bus starts on demand, and as
// denied without one.
#include <memory>

#include "shell/RitualNotificationBridge.h"

typedef struct _GApplication GApplication;
typedef struct _GDBusConnection GDBusConnection;

namespace tovren {

// `bus`: the bus asked about the notification service; none: the session bus.
std::shared_ptr<RitualNotificationCenter> makeGioRitualNotificationCenter(
    GApplication* application, GDBusConnection* bus = nullptr);

// The action a notification's click activates, with the route as its text
// parameter ("app." + this name).
inline constexpr const char* ritualOpenAction = "open-ritual";

// The sound theme's name of the sound each notification asks for.
inline constexpr const char* notificationSound = "message-new-instant";

}  // namespace tovren
